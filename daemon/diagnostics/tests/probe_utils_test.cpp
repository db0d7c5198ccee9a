// The probe utilities against real peers in the lab's namespaces: the system resolver reading a
// private /etc/hosts, scripted DNS servers and dnsmasq for the direct lookups and the steering
// probe, socat listeners, a closed port and dropped packets for the TCP connect.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "DiagEnvironmentLinux.h"
#include "DiagnosticProbeUtils.h"
#include "probe_lab.h"
#include "scripted_dns_responder.h"
#include "steering-build-config.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using std::chrono::steady_clock;
using test::kClientAddress;
using test::kSecondServerAddress;
using test::kServerAddress;
using test::msSince;
using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::DnsReply;
using vesk::test::ScriptedDnsResponder;

// A scripted server on address:53 of the server namespace answering A records.
std::unique_ptr<ScriptedDnsResponder> aServer(test::ProbeLab& lab, const std::string& address,
                                              const std::vector<std::string>& records) {
  // The handler copies the records because the responder still uses it after this function has
  // returned. It does not look at the query's type, so an AAAA query would get the A records as
  // well.
  return std::make_unique<ScriptedDnsResponder>(
      address, 53,
      [records](const DnsQuery& query) {
        DnsMessage answer = DnsMessage::answer_to(query);
        for (const std::string& record : records) answer.a(record);
        return std::vector<DnsReply>{{answer.bytes()}};
      },
      &lab.server().ns());
}

// A server on 10.71.0.2:53 that never answers.
std::unique_ptr<ScriptedDnsResponder> silentServer(test::ProbeLab& lab) {
  // An empty list of replies sends nothing back, while the open port keeps the client from getting
  // a port-unreachable error.
  return std::make_unique<ScriptedDnsResponder>(
      kServerAddress, 53, [](const DnsQuery&) { return std::vector<DnsReply>{}; },
      &lab.server().ns());
}

TEST(ProbeResolve, EachAddressOnceInResolverOrder) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  lab.inClientWithHosts(
      "127.0.0.1 localhost\n10.9.0.1 dup.test\n"
      "10.9.0.2 dup.test\n10.9.0.1 dup.test\n",
      [] {
        const DiagnosticProbeUtils probes;
        EXPECT_EQ(probes.resolve("dup.test"), (std::vector<std::string>{"10.9.0.1", "10.9.0.2"}));
        EXPECT_TRUE(probes.resolve("no-such-host.invalid").empty());
      });
}

TEST(ProbeResolveWithServers, AnswersInServerOrderFromTheBoundSource) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  auto first = aServer(lab, kServerAddress, {"192.0.2.1", "192.0.2.2"});
  auto second = aServer(lab, kSecondServerAddress, {"192.0.2.2", "192.0.2.3", "192.0.2.2"});
  ASSERT_TRUE(first->ok() && second->ok());
  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    const auto start = steady_clock::now();
    // IPv6 and unreadable entries are left out; the answers come in the list's order.
    EXPECT_EQ(probes.resolveWithServers("svc.test",
                                        {kSecondServerAddress, "::1", "dns.test", kServerAddress},
                                        std::string(kClientAddress), 5000),
              (std::vector<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.1"}));
    // Every server answered, so the call did not wait out its time.
    EXPECT_LT(msSince(start), 2000);
    // The server answers whatever it is asked, so an empty result means that the name with the
    // empty label was turned down. The count of one query per server below shows that it was not
    // even sent.
    EXPECT_TRUE(
        probes.resolveWithServers("bad..name", {kServerAddress}, std::nullopt, 1000).empty());
  });
  for (const ScriptedDnsResponder* server : {first.get(), second.get()}) {
    const auto queries = server->queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].source_address, kClientAddress);
    EXPECT_EQ(queries[0].name, "svc.test");
    // Type 1 is A; with a count of one, no AAAA query went out beside it.
    EXPECT_EQ(queries[0].type, 1);
  }
}

TEST(ProbeResolveWithServers, WaitsWholeSecondsForSilentServers) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  auto silent = silentServer(lab);
  ASSERT_TRUE(silent->ok());
  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    // The wait is rounded up to whole seconds: 1000 ms gives 1 s, 1001 ms gives 2 s. The accepted
    // ranges, 950 to 1899 ms and 1950 to 2899 ms, do not overlap, so rounding 1001 down would
    // fail.
    for (const auto& [timeout, seconds] : {std::pair<int64_t, int64_t>{1000, 1}, {1001, 2}}) {
      const auto start = steady_clock::now();
      EXPECT_TRUE(probes.resolveWithServers("svc.test", {kServerAddress}, "", timeout).empty());
      const int64_t elapsed = msSince(start);
      EXPECT_GE(elapsed, seconds * 1000 - 50) << timeout;
      EXPECT_LT(elapsed, seconds * 1000 + 900) << timeout;
    }
  });
}

TEST(ProbeResolveWithServers, SendsNothingToIpv6OnlyLists) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  auto silent = silentServer(lab);
  ASSERT_TRUE(silent->ok());
  vesk::test::Child tcpdump;
  // -l and -U write each packet's line out at once, so the output can be searched while tcpdump
  // runs. The wait for "listening on" has to come before the lookups: packets sent earlier would
  // go unseen and the IPv6 check would prove nothing.
  ASSERT_TRUE(tcpdump.start(
      "ip netns exec " + lab.client().netns() + " tcpdump -l -n -U -i any udp port 53",
      lab.dir().file("tcpdump.out")));
  ASSERT_TRUE(tcpdump.wait_output("listening on", std::chrono::seconds(10))) << tcpdump.output();
  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    EXPECT_TRUE(
        probes.resolveWithServers("svc.test", {"::1", "fd71::53"}, std::nullopt, 1000).empty());
    // What tcpdump would have seen: one IPv4 query, to the silent server.
    EXPECT_TRUE(probes.resolveWithServers("svc.test", {kServerAddress}, std::nullopt, 1).empty());
  });
  // The IPv4 query serves as an end marker: once its line is in the output, a packet from the
  // earlier IPv6-only lookup would be there too.
  ASSERT_TRUE(tcpdump.wait_output(std::string(kServerAddress) + ".53:", std::chrono::seconds(5)));
  tcpdump.stop();
  const std::string seen = tcpdump.output();
  EXPECT_EQ(seen.find(" IP6 "), std::string::npos) << seen;
  // The first and last match being at the same place means exactly one query. The wait above has
  // already ruled out that both are npos.
  EXPECT_EQ(seen.find(std::string(kServerAddress) + ".53:"),
            seen.rfind(std::string(kServerAddress) + ".53:"))
      << seen;
}

TEST(ProbeTcpConnect, OutcomesAgainstListenersRefusalsAndSilence) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  // Three ports give three outcomes: 8443 has a listener, 8444 has none and is refused by the
  // kernel, and 8445 is dropped, so its handshake gets no reply.
  auto listener = lab.silentListener(kServerAddress, 8443);
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(lab.server().drop(std::string("ip daddr ") + kServerAddress + " tcp dport 8445"));
  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    struct Case {
      const char* host;
      uint16_t port;
      int64_t timeout;
      ProbeStatus status;
      std::string message;  // a prefix
      // Checked against the time the probe reports, whereas belowMs limits the time measured
      // around the call.
      int64_t atLeastMs;
      int64_t belowMs;
    };
    const std::vector<Case> cases = {
        {kServerAddress, 8443, 3000, ProbeStatus::Ok, "", 0, 1500},
        {kServerAddress, 8444, 3000, ProbeStatus::Failed, "connect failed: Connection refused", 0,
         1500},
        {kServerAddress, 8445, 300, ProbeStatus::TimedOut, "Timed out after ", 290, 1500},
        // Below 1 ms counts as 1.
        {kServerAddress, 8445, 0, ProbeStatus::TimedOut, "Timed out after ", 0, 500},
        {"no-such-host.invalid", 80, 3000, ProbeStatus::Failed, "DNS resolution failed: ", 0, 3000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
      const auto start = steady_clock::now();
      const ProbeOutcome outcome = probes.tcpConnect(c.host, c.port, c.timeout);
      const int64_t elapsed = msSince(start);
      EXPECT_EQ(outcome.status, c.status) << outcome.message;
      // rfind from position 0 compares only the start of the message, so an empty prefix matches
      // anything. The exact texts for Ok and TimedOut are rebuilt from elapsedMs below.
      EXPECT_EQ(outcome.message.rfind(c.message, 0), 0u) << outcome.message;
      EXPECT_GE(outcome.elapsedMs, c.atLeastMs);
      // The outer clock is started before the probe and read after it, so the probe cannot have
      // taken longer.
      EXPECT_LE(outcome.elapsedMs, elapsed);
      EXPECT_LT(elapsed, c.belowMs);
      if (c.status == ProbeStatus::Ok) {
        EXPECT_EQ(outcome.message, std::to_string(outcome.elapsedMs) + "ms");
      }
      if (c.status == ProbeStatus::TimedOut) {
        EXPECT_EQ(outcome.message, "Timed out after " + std::to_string(outcome.elapsedMs) + "ms");
      }
    }
  });
  // The line in socat's log shows that the Ok outcome came from a real connection. It is waited
  // for because it may reach the file after the probe has returned.
  EXPECT_TRUE(listener->wait_output("accepting connection", std::chrono::seconds(5)));
}

TEST(ProbeTcpConnect, AddressesInOrderUnderOneTimer) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  auto second = lab.silentListener(kSecondServerAddress, 8443);
  ASSERT_NE(second, nullptr);
  // 10.71.0.2 refuses on 8443 at once and drops everything on 8446.
  ASSERT_TRUE(lab.server().drop(std::string("ip daddr ") + kServerAddress + " tcp dport 8446"));
  // This listener would accept at once if the probe moved on from the silent address, so a
  // TimedOut result tells one shared timer from a fresh one for each address.
  auto later = lab.silentListener(kSecondServerAddress, 8446);
  ASSERT_NE(later, nullptr);
  lab.inClientWithHosts(
      std::string(kServerAddress) + " two.test\n" + kSecondServerAddress + " two.test\n", [&] {
        const DiagnosticProbeUtils probes;
        EXPECT_EQ(probes.tcpConnect("two.test", 8443, 3000).status, ProbeStatus::Ok);
        const ProbeOutcome silent = probes.tcpConnect("two.test", 8446, 500);
        EXPECT_EQ(silent.status, ProbeStatus::TimedOut) << silent.message;
        EXPECT_LT(silent.elapsedMs, 1500);
      });
  EXPECT_TRUE(second->wait_output("accepting connection", std::chrono::seconds(5)));
  // The time-out ran out on the silent first address: the second was never tried.
  EXPECT_EQ(later->output().find("accepting connection"), std::string::npos) << later->output();
}

TEST(ProbeUdpSteering, OkOnlyForATextAnswer) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  const std::string name = vesk::steering_config::kStatusQueryName;
  std::vector<std::unique_ptr<vesk::test::Child>> dnsmasq;
  for (const char* port : {"443", "1337"}) {
    dnsmasq.push_back(lab.serve(std::string("dnsmasq -k --log-facility=- --conf-file=/dev/null "
                                            "--no-resolv --no-hosts --bind-interfaces "
                                            "--user=root --group=root --listen-address=") +
                                    kServerAddress + " -p " + port + " --txt-record=" + name +
                                    ",'status=ok load=3'",
                                "started, version"));
    ASSERT_NE(dnsmasq.back(), nullptr);
  }
  // On 10.71.0.3: an empty TXT text on 443, an answer without TXT on 1337.
  ScriptedDnsResponder empty_txt(
      kSecondServerAddress, 443,
      [](const DnsQuery& q) {
        return std::vector<DnsReply>{{DnsMessage::answer_to(q).txt("").bytes()}};
      },
      &lab.server().ns());
  ScriptedDnsResponder no_txt(
      kSecondServerAddress, 1337,
      [](const DnsQuery& q) {
        return std::vector<DnsReply>{{DnsMessage::answer_to(q).a("192.0.2.9").bytes()}};
      },
      &lab.server().ns());
  ASSERT_TRUE(empty_txt.ok() && no_txt.ok());

  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    for (uint16_t port : {443, 1337}) {
      const ProbeOutcome ok = probes.udpSteeringProbe(kServerAddress, port, 1000);
      EXPECT_EQ(ok.status, ProbeStatus::Ok) << ok.message;
      // The message goes on with a time that varies, so only the part up to " in " is compared.
      EXPECT_EQ(
          ok.message.rfind("parsed TXT steering response from " + std::string(kServerAddress) +
                               ":" + std::to_string(port) + " in ",
                           0),
          0u)
          << ok.message;
    }
    for (uint16_t port : {443, 1337}) {
      const auto start = steady_clock::now();
      const ProbeOutcome outcome = probes.udpSteeringProbe(kSecondServerAddress, port, 3000);
      EXPECT_EQ(outcome.status, ProbeStatus::TimedOut) << outcome.message;
      EXPECT_EQ(outcome.message, "Timed out after " + std::to_string(outcome.elapsedMs) +
                                     "ms waiting for parsed TXT steering response from " +
                                     kSecondServerAddress + ":" + std::to_string(port));
      // Decided as soon as the answer was read, not at the end of the 3 s wait.
      EXPECT_LT(msSince(start), 1500);
    }
    // A name without an address is Failed, not TimedOut: there is nowhere to send a query.
    const ProbeOutcome unresolved = probes.udpSteeringProbe("no-such-host.invalid", 443, 1000);
    EXPECT_EQ(unresolved.status, ProbeStatus::Failed);
    EXPECT_EQ(unresolved.message, "DNS resolution failed for no-such-host.invalid");
  });
  // at(0) throws when no query arrived, which fails the test as well. Type 16 is TXT, asked for
  // under the configured status name.
  EXPECT_EQ(empty_txt.queries().at(0).name, name);
  EXPECT_EQ(empty_txt.queries().at(0).type, 16);
}

TEST(ProbeSocketHook, LinuxBindsToTheInterfaceHoldingTheSource) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  lab.inClient([&] {
    const DiagnosticProbeUtilsLinux probes;
    auto boundDevice = [&](const std::string& source) {
      // A socket belongs to the network namespace of the thread that creates it, so it is made
      // here, inside the client namespace, where the interface to bind to exists.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      probes.socketOptionHook(fd, source);
      // Zeroed so that an unbound socket reads as an empty string: the kernel then reports length
      // 0 and leaves the buffer as it was.
      char name[IFNAMSIZ] = {};
      socklen_t length = sizeof(name);
      ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length);
      ::close(fd);
      return std::string(name);
    };
    // a_if is the client's end because the lab passes the client first when it makes the link. The
    // next two sources, an address that neither end of the link holds and a text that is no
    // address, leave the socket unbound.
    EXPECT_EQ(boundDevice(kClientAddress), lab.link().a_if);
    EXPECT_EQ(boundDevice("10.71.9.9"), "");
    EXPECT_EQ(boundDevice("not an address"), "");
  });
}

}  // namespace
}  // namespace vesk::diag
