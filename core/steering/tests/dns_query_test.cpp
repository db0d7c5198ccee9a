#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "dns_responder.h"
#include "dns_test_util.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-pop-services.h"

namespace {

using namespace dns_test;
using std::chrono::milliseconds;
using vesk::test::LogCapture;
using vesk::test::Netns;

using Responders = std::vector<std::unique_ptr<ScriptedDnsResponder>>;

// One responder per script, each on a loopback address of its own port.
Responders responders(const std::vector<ScriptedDnsResponder::Script>& scripts) {
  Responders out;
  for (const auto& script : scripts) {
    out.push_back(std::make_unique<ScriptedDnsResponder>("127.0.0.1", 0, script));
  }
  return out;
}

std::vector<sockaddr_storage> addresses_of(const Responders& list) {
  std::vector<sockaddr_storage> out;
  for (const auto& responder : list) out.push_back(responder->address());
  return out;
}

int query(const std::vector<sockaddr_storage>& servers, Reports* reports, uint32_t timeout_sec = 1,
          const char* name = "pop.test", uint16_t type = DNS_TYPE_A,
          const ICancellation* cancellation = nullptr) {
  return vesk_dns_query_impl(servers.data(), static_cast<int>(servers.size()), name, type,
                             timeout_sec, Reports::record, false, nullptr, reports, cancellation);
}

TEST(DnsQuery, EachServerGetsItsAnswersAndRoundTripTime) {
  Responders list = responders({
      answering(
          [](DnsMessage m) { return m.cname("edge.pop.test").a("10.1.2.3", "edge.pop.test"); }),
      answering([](DnsMessage m) { return m.aaaa("fd00::53"); }, milliseconds(150)),
      answering([](DnsMessage m) { return m.txt("status=ok"); }, milliseconds(300)),
      silent(),
  });
  Reports reports;
  LogCapture log;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(query(addresses_of(list), &reports), 0);
  // The silent server holds the pass until the deadline, and gets no callback.
  EXPECT_GE(elapsed_ms(start), 950);
  EXPECT_LT(elapsed_ms(start), 1900);
  ASSERT_EQ(reports.by_index.size(), 3u);
  EXPECT_EQ(reports.by_index.count(3), 0u);

  const Report& chain = reports.by_index[0];
  EXPECT_TRUE(chain.with_server);
  EXPECT_EQ(chain.answers, (std::vector<std::string>{"CNAME edge.pop.test", "A 10.1.2.3"}));
  EXPECT_LT(chain.rtt, 150);
  EXPECT_EQ(reports.by_index[1].answers, (std::vector<std::string>{"AAAA fd00::53"}));
  EXPECT_GE(reports.by_index[1].rtt, 150);
  EXPECT_LT(reports.by_index[1].rtt, 450);
  EXPECT_EQ(reports.by_index[2].answers, (std::vector<std::string>{"TXT status=ok"}));
  EXPECT_GE(reports.by_index[2].rtt, 300);
  EXPECT_LT(reports.by_index[2].rtt, 600);
  EXPECT_TRUE(log.contains("querying [pop.test] timed out! got 3/4 responses"));

  // Each query asked for the name and type given, with an id of its own (not the index).
  std::set<uint16_t> ids;
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<DnsQuery> seen = list[i]->queries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "pop.test");
    EXPECT_EQ(seen[0].type, DNS_TYPE_A);
    ids.insert(seen[0].id);
  }
  EXPECT_NE(ids, (std::set<uint16_t>{0, 1, 2, 3}));
}

// Datagrams from the server's address that are not the answer to its query (another id, a
// query instead of an answer, another question) are dropped; the real answer still counts.
TEST(DnsQuery, OnlyTheAnswerToTheQueryIsTaken) {
  Responders list = responders({
      [](const DnsQuery& q) {
        DnsQuery other = q;
        other.bytes[12 + 1] = 'x';  // "xop.test"
        return std::vector<DnsReply>{
            {DnsMessage::answer_to(q).id(static_cast<uint16_t>(q.id ^ 1)).a("6.6.6.1").bytes()},
            {DnsMessage::answer_to(q).not_a_response().a("6.6.6.2").bytes()},
            {DnsMessage::answer_to(other).a("6.6.6.3").bytes()},
            {DnsMessage::answer_to(q).a("10.1.2.3").bytes(), milliseconds(200)},
        };
      },
      [](const DnsQuery& q) {
        return std::vector<DnsReply>{
            {DnsMessage::answer_to(q).id(static_cast<uint16_t>(q.id + 1)).a("6.6.6.4").bytes()}};
      },
  });
  Reports reports;
  LogCapture log;
  EXPECT_EQ(query(addresses_of(list), &reports), 0);
  ASSERT_EQ(reports.by_index.size(), 1u);
  EXPECT_EQ(reports.by_index[0].answers, (std::vector<std::string>{"A 10.1.2.3"}));
  EXPECT_GE(reports.by_index[0].rtt, 200);
  EXPECT_TRUE(log.contains("dropping a datagram from 127.0.0.1"));
}

// Every answer below reaches its callback (with its time, and no answers), and the pass ends as
// soon as all have come: nothing loops, nothing waits for more.
TEST(DnsQuery, MalformedAnswersEndTheirServerWithoutAnswers) {
  auto raw = [](uint16_t count, const std::vector<uint8_t>& tail) {
    return [count, tail](const DnsQuery& q) {
      std::vector<uint8_t> bytes = DnsMessage::answer_to(q).bytes();
      bytes[6] = static_cast<uint8_t>(count >> 8);
      bytes[7] = static_cast<uint8_t>(count);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      return std::vector<DnsReply>{{bytes}};
    };
  };
  // Header and question of "pop.test" take 26 bytes; a CNAME's data begins 12 bytes later.
  constexpr uint8_t kRdata = 38;
  struct Case {
    const char* what;
    ScriptedDnsResponder::Script script;
    bool answers_pointer;  // a structurally broken message still counts as a response
  } cases[] = {
      {"NXDOMAIN", answering([](DnsMessage m) { return m.rcode(3); }), false},
      {"server failure with answers",
       answering([](DnsMessage m) { return m.a("1.2.3.4").rcode(2); }), false},
      {"unsupported type", answering([](DnsMessage m) {
         return m.record(99, {1, 2, 3});
       }),
       false},
      {"TXT length past its data", answering([](DnsMessage m) {
         return m.record(16, {9, 'x'});
       }),
       false},
      {"CNAME looping through itself", answering([](DnsMessage m) {
         return m.record(5, {1, 'x', 0xC0, kRdata});
       }),
       false},
      {"CNAME pointing forward", answering([](DnsMessage m) {
         return m.record(5, {0xC0, 0xFF});
       }),
       false},
      {"more answers than sent", raw(5, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4}),
       true},
      {"rdata past the end", raw(1, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 9, 0, 40, 1, 2}), true},
  };
  std::vector<ScriptedDnsResponder::Script> scripts;
  for (const Case& c : cases) scripts.push_back(c.script);
  Responders list = responders(scripts);
  Reports reports;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(query(addresses_of(list), &reports, 5), 0);
  EXPECT_LT(elapsed_ms(start), 2000);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Report& report = reports.by_index[static_cast<int>(i)];
    EXPECT_EQ(report.calls, 1);
    EXPECT_TRUE(report.with_server);
    EXPECT_GE(report.rtt, 0);
    EXPECT_EQ(report.with_answers, cases[i].answers_pointer);
    EXPECT_TRUE(report.answers.empty());
  }
}

TEST(DnsQuery, WaitIsCutToASecondOnceMostServersAnswered) {
  ScriptedDnsResponder fast("127.0.0.1", 0,
                            answering([](DnsMessage m) { return m.a("10.0.0.1"); }));
  ScriptedDnsResponder dead("127.0.0.1", 0, silent());
  std::vector<sockaddr_storage> servers(7, fast.address());
  servers.insert(servers.end(), 3, dead.address());
  Reports reports;
  LogCapture log;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(query(servers, &reports, 5), 0);
  EXPECT_GE(elapsed_ms(start), 900);
  EXPECT_LT(elapsed_ms(start), 2500);
  EXPECT_EQ(reports.total, 7);
  EXPECT_TRUE(log.contains("only 3 pending responses out of 10, reduce timeout"));
}

TEST(DnsQuery, OnlyTheFirstFiftyServersAreQueried) {
  ScriptedDnsResponder server("127.0.0.1", 0,
                              answering([](DnsMessage m) { return m.a("10.0.0.1"); }));
  std::vector<sockaddr_storage> servers(51, server.address());
  Reports reports;
  LogCapture log;
  EXPECT_EQ(query(servers, &reports), 0);
  EXPECT_TRUE(log.contains("num_addrs > MAX_QUERIES !!! sending only MAX_QUERIES requests"));
  EXPECT_EQ(server.query_count(), 50u);
  EXPECT_EQ(reports.total, 50);
  EXPECT_EQ(reports.by_index.count(50), 0u);
}

// The first PoP service address (here moved onto loopback) is never asked.
TEST(DnsQuery, TheServiceAddressIsSkipped) {
  ASSERT_EQ(update_pop_services_addresses(ipv4_range{htonl(0x7F000000), htonl(0x7F0000FF)}), 1);
  ScriptedDnsResponder service("127.0.0.1", 0, answering([](DnsMessage m) { return m.txt("x"); }));
  ScriptedDnsResponder other("127.0.0.2", 0, answering([](DnsMessage m) { return m.txt("y"); }));
  Reports reports;
  LogCapture log;
  EXPECT_EQ(query({service.address(), other.address()}, &reports, 1, "s.test", DNS_TYPE_TXT), 0);
  update_pop_services_addresses(ipv4_range{0, 0});
  EXPECT_TRUE(log.contains("*** PATCH ! skipping address 127.0.0.1 for status query!"));
  EXPECT_EQ(service.query_count(), 0u);
  EXPECT_FALSE(reports.by_index[0].with_server);
  EXPECT_EQ(reports.by_index[0].rtt, -1);
  EXPECT_EQ(reports.by_index[1].answers, (std::vector<std::string>{"TXT y"}));
}

TEST(DnsQuery, NoQuerySentIsAnErrorAndEveryServerIsTold) {
  // A source address this machine does not have: no socket can be set up.
  sockaddr_storage source = ipv4_address("192.0.2.77", 0);
  std::vector<sockaddr_storage> servers = {ipv4_address("127.0.0.1", 9),
                                           ipv4_address("127.0.0.2", 9)};
  Reports reports;
  EXPECT_EQ(vesk_dns_query(servers.data(), 2, "pop.test", DNS_TYPE_A, 1, Reports::record, false,
                           &source, &reports),
            -ERR_DNS_QUERY_SEND_FAILED);
  EXPECT_EQ(reports.total, 2);
  EXPECT_FALSE(reports.by_index[1].with_server);
  EXPECT_EQ(vesk_dns_query(nullptr, 0, "pop.test", DNS_TYPE_A, 1, Reports::record, false, nullptr,
                           &reports),
            -ERR_DNS_QUERY_SEND_FAILED);
}

TEST(DnsQuery, NoRouteToAnyServerIsNetworkUnreachable) {
  VESK_NEED_ROOT();
  Netns ns("dnsq");
  ASSERT_TRUE(ns.ok());
  int rc = 0;
  Reports reports;
  ns.run([&] {
    std::vector<sockaddr_storage> servers = {ipv4_address("10.9.9.9", 53),
                                             ipv4_address("10.9.9.10", 53)};
    rc = query(servers, &reports);
  });
  EXPECT_EQ(rc, -ERR_DNS_NETWORK_UNREACHABLE);
  EXPECT_EQ(reports.total, 2);
}

TEST(DnsQuery, AStopEndsThePassPromptly) {
  ScriptedDnsResponder server("127.0.0.1", 0, silent());
  AtomicStopFlag stop;
  stop.set();
  Reports reports;
  EXPECT_EQ(query({server.address()}, &reports, 5, "pop.test", DNS_TYPE_A, &stop),
            -ERR_USER_INTERRUPTED);
  EXPECT_EQ(server.query_count(), 0u);

  stop.clear();
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    vesk::test::eventually([&] { return server.query_count() == 1; });
    stopped_at = Clock::now();
    stop.set();
  });
  EXPECT_EQ(query({server.address()}, &reports, 5, "pop.test", DNS_TYPE_A, &stop),
            -ERR_USER_INTERRUPTED);
  stopper.join();
  EXPECT_LT(elapsed_ms(stopped_at), 400);
  EXPECT_EQ(reports.total, 0);
}

// dnsmasq, a real server, in a namespace of the test's own.
TEST(DnsQuery, DnsmasqAnswersAreParsed) {
  VESK_NEED_ROOT();
  Netns ns("dnsq");
  ASSERT_TRUE(ns.ok());
  vesk::test::DnsResponderOptions options;
  options.extra_options = {"--cname=alias.test,pop.test", "--txt-record=status.test,status=ok"};
  vesk::test::DnsResponder dnsmasq(ns, {{"pop.test", "10.1.2.3"}, {"v6.test", "fd00::53"}},
                                   options);
  ASSERT_TRUE(dnsmasq.ok());
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<std::string> answers;
  } cases[] = {
      {"pop.test", DNS_TYPE_A, {"A 10.1.2.3"}},
      {"v6.test", DNS_TYPE_AAAA, {"AAAA fd00::53"}},
      {"alias.test", DNS_TYPE_A, {"CNAME pop.test", "A 10.1.2.3"}},
      {"status.test", DNS_TYPE_TXT, {"TXT status=ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    int rc = -1;
    ns.run([&] { rc = query({ipv4_address("127.0.0.1", 53)}, &reports, 2, c.name, c.type); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(reports.by_index[0].answers, c.answers);
    EXPECT_GE(reports.by_index[0].rtt, 0);
    EXPECT_LT(reports.by_index[0].rtt, 1000);
  }
}

// The repeated form.

struct ProbeRun {
  Reports first;
  std::vector<size_t> first_seen_at_pass;  // per server: queries its responder had seen
  std::vector<std::pair<int, uint32_t>> better;
  const Responders* list = nullptr;
};

int on_first(int index, const sockaddr_storage* server, int rtt, const dns_parsed_rr* answers,
             int count, void* user_data, int fd) {
  auto* run = static_cast<ProbeRun*>(user_data);
  run->first_seen_at_pass[static_cast<size_t>(index)] = (*run->list)[index]->query_count();
  return Reports::record(index, server, rtt, answers, count, &run->first, fd);
}

int on_better(int index, const sockaddr_storage*, uint32_t rtt, void* user_data) {
  static_cast<ProbeRun*>(user_data)->better.emplace_back(index, rtt);
  return 0;
}

int probe(const Responders& list, ProbeRun* run, uint32_t timeout_sec, uint8_t retries,
          std::vector<dns_probe_tracking>* tracking, const ICancellation* cancellation = nullptr) {
  std::vector<sockaddr_storage> servers = addresses_of(list);
  run->list = &list;
  run->first_seen_at_pass.assign(list.size(), 0);
  tracking->assign(list.size(), dns_probe_tracking{});
  return vesk_dns_query_with_retries_cancellable(
      servers.data(), static_cast<int>(servers.size()), "pop.test", DNS_TYPE_TXT, timeout_sec,
      retries, on_first, on_better, false, nullptr, run, tracking->data(), cancellation);
}

TEST(DnsProbe, TimeOutShrinksOnceHalfTheServersAnswered) {
  Responders list = responders({
      answering([](DnsMessage m) { return m.txt("a"); }, milliseconds(100)),
      answering([](DnsMessage m) { return m.txt("b"); }, milliseconds(500)),
      silent(),
      silent(),
  });
  ProbeRun run;
  std::vector<dns_probe_tracking> tracking;
  LogCapture log;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(probe(list, &run, 2, 3, &tracking), 0);
  // 2 s, then 1 s and 1 s: the slowest answer (500 ms) plus a second, in whole seconds.
  EXPECT_GE(elapsed_ms(start), 3800);
  EXPECT_LT(elapsed_ms(start), 5500);
  EXPECT_TRUE(log.contains("Reduced timeout to 1s (max RTT: 5"));
  EXPECT_TRUE(log.contains("- 2/4 valid responses (>=50%)"));
  EXPECT_TRUE(
      log.contains("DNS query retry 3/3 for query: pop.test, timeout: 1s (reduced to max RTT)"));
  EXPECT_TRUE(log.contains("DNS query with retries completed: 2/4 addresses have valid responses"));

  // Every server reported once: the answering ones in the first pass, the silent ones after the
  // last, with the failure values.
  ASSERT_EQ(run.first.total, 4);
  EXPECT_EQ(run.first_seen_at_pass, (std::vector<size_t>{1, 1, 3, 3}));
  EXPECT_EQ(run.first.by_index[1].answers, (std::vector<std::string>{"TXT b"}));
  EXPECT_EQ(run.first.by_index[2].rtt, -1);
  EXPECT_TRUE(run.first.by_index[2].answers.empty());

  EXPECT_TRUE(tracking[0].valid);
  EXPECT_EQ(tracking[0].passes, 3);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(tracking[0].pass_valid[pass]);
    EXPECT_GE(tracking[0].rtt[pass], 100);
  }
  EXPECT_EQ(tracking[0].rtt[3], -1);
  EXPECT_FALSE(tracking[3].valid);
  EXPECT_EQ(tracking[3].best_rtt, 0xFFFFFFFFu);
  EXPECT_EQ(tracking[3].passes, 3);
}

// Half of an odd count rounds up: one answer of three servers keeps the whole time-out.
TEST(DnsProbe, OneAnswerOfThreeKeepsTheTimeOut) {
  Responders list = responders({
      answering([](DnsMessage m) { return m.txt("a"); }, milliseconds(50)),
      silent(),
      silent(),
  });
  ProbeRun run;
  std::vector<dns_probe_tracking> tracking;
  LogCapture log;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(probe(list, &run, 2, 2, &tracking), 0);
  EXPECT_GE(elapsed_ms(start), 3800);
  EXPECT_TRUE(log.contains("Keeping original timeout - only 1/3 valid responses (<50%)"));
  EXPECT_FALSE(log.contains("Reduced timeout"));
}

TEST(DnsProbe, BestTimeIsKeptAndLateAnswersAreReportedFirstWhenTheyCome) {
  auto by_pass = [](const std::vector<int>& delays_ms) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [seen, delays_ms](const DnsQuery& q) {
      int pass = (*seen)++;
      if (delays_ms[static_cast<size_t>(pass)] < 0) return std::vector<DnsReply>{};
      return std::vector<DnsReply>{{DnsMessage::answer_to(q).txt("ok").bytes(),
                                    milliseconds(delays_ms[static_cast<size_t>(pass)])}};
    };
  };
  Responders list = responders({by_pass({300, 50, 200}), by_pass({-1, -1, 0})});
  ProbeRun run;
  std::vector<dns_probe_tracking> tracking;
  EXPECT_EQ(probe(list, &run, 1, 3, &tracking), 0);
  EXPECT_EQ(run.first_seen_at_pass, (std::vector<size_t>{1, 3}));
  EXPECT_GE(run.first.by_index[0].rtt, 300);
  EXPECT_EQ(run.first.by_index[1].answers, (std::vector<std::string>{"TXT ok"}));
  ASSERT_EQ(run.better.size(), 1u);
  EXPECT_EQ(run.better[0].first, 0);
  EXPECT_LT(run.better[0].second, 250u);
  EXPECT_EQ(tracking[0].best_rtt, run.better[0].second);
  EXPECT_EQ(tracking[1].rtt[0], -1);
  EXPECT_TRUE(tracking[1].pass_valid[2]);
}

TEST(DnsProbe, ParametersAreCheckedAndPassesClamped) {
  ScriptedDnsResponder server("127.0.0.1", 0, answering([](DnsMessage m) { return m.txt("ok"); }));
  sockaddr_storage address = server.address();
  LogCapture log;
  EXPECT_EQ(
      vesk_dns_query_with_retries_cancellable(&address, 0, "pop.test", DNS_TYPE_TXT, 1, 3, on_first,
                                              nullptr, false, nullptr, nullptr, nullptr, nullptr),
      -ERR_UNKNOWN);
  EXPECT_EQ(
      vesk_dns_query_with_retries_cancellable(&address, 1, nullptr, DNS_TYPE_TXT, 1, 3, on_first,
                                              nullptr, false, nullptr, nullptr, nullptr, nullptr),
      -ERR_UNKNOWN);
  EXPECT_TRUE(log.contains("Invalid parameters to vesk_dns_query_with_retries"));
  EXPECT_EQ(
      vesk_dns_query_with_retries_cancellable(&address, 1, "pop.test", DNS_TYPE_TXT, 1, 0, on_first,
                                              nullptr, false, nullptr, nullptr, nullptr, nullptr),
      -ERR_UNKNOWN);
  EXPECT_TRUE(log.contains("max_retries must be >= 1"));
  EXPECT_EQ(server.query_count(), 0u);

  Responders list;
  list.push_back(std::make_unique<ScriptedDnsResponder>(
      "127.0.0.1", 0, answering([](DnsMessage m) { return m.txt("ok"); })));
  ProbeRun run;
  std::vector<dns_probe_tracking> tracking;
  EXPECT_EQ(probe(list, &run, 1, 9, &tracking), 0);
  EXPECT_TRUE(log.contains("max_retries 9 exceeds MAX_DNS_PROBE_RETRIES 8, clamping"));
  EXPECT_EQ(list[0]->query_count(), 8u);
  EXPECT_EQ(tracking[0].passes, 8);
  EXPECT_EQ(run.first.total, 1);
}

TEST(DnsProbe, AStopEndsThePasses) {
  Responders list = responders({answering([](DnsMessage m) { return m.txt("ok"); }), silent()});
  AtomicStopFlag stop;
  std::thread stopper([&] {
    vesk::test::eventually([&] { return list[1]->query_count() == 2; });
    stop.set();
  });
  ProbeRun run;
  std::vector<dns_probe_tracking> tracking;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(probe(list, &run, 1, 5, &tracking, &stop), -ERR_USER_INTERRUPTED);
  stopper.join();
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(list[1]->query_count(), 2u);
  // The server that answered was told; the silent one never was, since not every pass ran.
  EXPECT_EQ(run.first.total, 1);
}

}  // namespace
