// A comma-separated list of DNS server addresses (IPv4 or IPv6) as the linked c-ares server
// nodes a resolver channel takes. The nodes live in the returned vector and are linked in text
// order; an empty vector stands for no list (the channel's own servers).
#pragma once

#include <ares.h>

#include <string_view>
#include <vector>

#include "vesk-log.h"

// Pieces that are no address are skipped; with a log module each is logged there.
std::vector<ares_addr_node> create_dns_servers_list(std::string_view text,
                                                    log_desc* log = nullptr);

// The head of the list, or null when it is empty.
inline ares_addr_node* dns_servers_head(std::vector<ares_addr_node>& nodes) {
  return nodes.empty() ? nullptr : nodes.data();
}
