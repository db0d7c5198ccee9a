/*
 * Turns the address text into c-ares nodes, trying IPv4 and then IPv6 for each piece.
 */
#include "dns-servers.h"

#include <arpa/inet.h>

#include <string>

#include "rt_utils.h"

std::vector<ares_addr_node> create_dns_servers_list(std::string_view text, log_desc* log) {
  std::vector<ares_addr_node> nodes;
  for (const std::string& piece : vesk::rt::split(std::string(text), ",")) {
    // Zeroed, so the last node's next stays null and ends the list.
    ares_addr_node node{};
    if (inet_pton(AF_INET, piece.c_str(), &node.addr.addr4) == 1) {
      node.family = AF_INET;
    } else if (inet_pton(AF_INET6, piece.c_str(), &node.addr.addr6) == 1) {
      node.family = AF_INET6;
    } else {
      if (log != nullptr) {
        VLOG_E(log, "Failed to convert IP address: %s, continue to the next one", piece.c_str());
      }
      continue;
    }
    nodes.push_back(node);
  }
  // Linked only once the vector no longer grows.
  for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
  // The links point into the vector's storage, which a move keeps and a copy would not.
  return nodes;
}
