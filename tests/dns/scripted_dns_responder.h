// A DNS server of the tests' own making, for the answers dnsmasq will not give: TXT status
// answers, delays, silence, answers with a wrong id or question, and bytes that are not DNS
// at all. It listens on one UDP address (loopback, or an address inside a test's namespace),
// hands every query to a script and sends what the script returns, each reply after its own
// delay. Its wire code is written here from RFC 1035, not taken from the client, so that it
// checks the client rather than agreeing with it.
//
//   ScriptedDnsResponder dns("127.0.0.1", 0, [](const DnsQuery& q) {
//     return std::vector<DnsReply>{{DnsMessage::answer_to(q).txt("status=ok").bytes(),
//                                   std::chrono::milliseconds(50)}};
//   });
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vesk::test {

struct DnsQuery {
  std::vector<uint8_t> bytes;
  uint16_t id = 0;
  std::string name;  // dotted, as asked
  uint16_t type = 0;
  std::string source_address;
  uint16_t source_port = 0;
  std::chrono::steady_clock::time_point received_at;
};

struct DnsReply {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};

// A response to a query, built up record by record. Owner names default to a pointer to the
// question's name, as servers write them.
class DnsMessage {
 public:
  static DnsMessage answer_to(const DnsQuery& query);

  DnsMessage& a(const std::string& ipv4, const std::string& owner = "");
  DnsMessage& aaaa(const std::string& ipv6, const std::string& owner = "");
  DnsMessage& cname(const std::string& target, const std::string& owner = "");
  DnsMessage& txt(const std::string& text, const std::string& owner = "");
  // Any record, with its data as given.
  DnsMessage& record(uint16_t type, const std::vector<uint8_t>& rdata,
                     const std::string& owner = "", uint16_t rclass = 1);
  DnsMessage& rcode(int code);
  DnsMessage& id(uint16_t id);
  DnsMessage& not_a_response();  // clears the QR bit

  std::vector<uint8_t> bytes() const;

  // A name as length bytes and labels, ending in the zero byte.
  static std::vector<uint8_t> encode_name(const std::string& name);

 private:
  std::vector<uint8_t> header_;
  std::vector<uint8_t> question_;
  std::vector<uint8_t> answers_;
  uint16_t count_ = 0;
};

class ScriptedDnsResponder {
 public:
  using Script = std::function<std::vector<DnsReply>(const DnsQuery&)>;

  // Listens on address:port (port 0 picks one) in this process's network namespace, or inside
  // netns when one is given.
  ScriptedDnsResponder(const std::string& address, uint16_t port, Script script,
                       const Netns* netns = nullptr);
  ~ScriptedDnsResponder();
  ScriptedDnsResponder(const ScriptedDnsResponder&) = delete;
  ScriptedDnsResponder& operator=(const ScriptedDnsResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The address to query, port included.
  sockaddr_storage address() const { return address_; }

  void set_script(Script script);
  std::vector<DnsQuery> queries() const;
  size_t query_count() const;

 private:
  void serve();

  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_storage address_{};
  mutable std::mutex lock_;
  Script script_;                  // guarded by lock_
  std::vector<DnsQuery> queries_;  // guarded by lock_
  std::thread thread_;
};

}  // namespace vesk::test
