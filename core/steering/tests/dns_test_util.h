// What the DNS engine tests share: addresses of responders, and a record of every callback the
// engine made, with the answers copied out as text while they were still valid.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scripted_dns_responder.h"
#include "vesk-dns-query.h"

namespace dns_test {

using Clock = std::chrono::steady_clock;
using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::DnsReply;
using vesk::test::ScriptedDnsResponder;

inline sockaddr_storage ipv4_address(const char* text, uint16_t port) {
  sockaddr_storage address{};
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, text, &in->sin_addr);
  return address;
}

inline std::string describe(const dns_parsed_rr& answer) {
  char text[INET6_ADDRSTRLEN] = "";
  switch (answer.type) {
    case DNS_TYPE_A:
      return std::string("A ") + inet_ntop(AF_INET, answer.ipv4, text, sizeof(text));
    case DNS_TYPE_AAAA:
      return std::string("AAAA ") + inet_ntop(AF_INET6, answer.ipv6, text, sizeof(text));
    case DNS_TYPE_CNAME: {
      std::string name;
      for (int i = 0; i < answer.cname.count; ++i) {
        if (i > 0) name += ".";
        name.append(answer.cname.labels[i].text, answer.cname.labels[i].length);
      }
      return "CNAME " + name;
    }
    default:
      return "TXT " + std::string(answer.txt.text, answer.txt.length);
  }
}

struct Report {
  int index = -1;
  bool with_server = false;
  int rtt = -1;
  bool with_answers = false;
  std::vector<std::string> answers;
  int calls = 0;
};

// The callbacks of one call, by server index. Callbacks run on the calling thread.
struct Reports {
  std::map<int, Report> by_index;
  int total = 0;

  static int record(int index, const sockaddr_storage* server, int rtt_ms,
                    const dns_parsed_rr* answers, int count, void* user_data, int /*fd*/) {
    auto* self = static_cast<Reports*>(user_data);
    Report& report = self->by_index[index];
    report.index = index;
    report.with_server = server != nullptr;
    report.rtt = rtt_ms;
    report.with_answers = answers != nullptr;
    report.answers.clear();
    for (int i = 0; answers != nullptr && i < count; ++i) {
      report.answers.push_back(describe(answers[i]));
    }
    report.calls++;
    self->total++;
    return 0;
  }
};

// A script that gives every query the same answers after a delay.
inline ScriptedDnsResponder::Script answering(
    std::function<DnsMessage(DnsMessage)> build,
    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return [build = std::move(build), delay](const DnsQuery& query) {
    return std::vector<DnsReply>{{build(DnsMessage::answer_to(query)).bytes(), delay}};
  };
}

inline ScriptedDnsResponder::Script silent() {
  return [](const DnsQuery&) { return std::vector<DnsReply>{}; };
}

inline long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace dns_test
