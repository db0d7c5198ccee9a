// The DNS probe against dnsmasq over a delayed wire (tshark reading its queries), and against
// the tests' scripted DNS server for silence, wrong ids, NXDOMAIN and answers from elsewhere.
// Each probe is made on a thread that sees a resolver configuration of the test's making.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DNSProbe.h"
#include "dns_responder.h"
#include "probe_lab.h"
#include "scripted_dns_responder.h"

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;
using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::DnsReply;
using vesk::test::ScriptedDnsResponder;

constexpr int kWireDelayMs = 20;
const std::string kSecondServer = "10.1.0.3";

std::vector<DnsReply> answerWithAnAddress(const DnsQuery& query) {
  return {{DnsMessage::answer_to(query).a("10.1.0.9").bytes(), std::chrono::milliseconds(0)}};
}

class DnsProbeLab : public ProbeLabTest {
 protected:
  // A probe made where the resolver configuration reads `resolvConf`.
  std::shared_ptr<DNSProbe> probeWith(const std::string& resolvConf,
                                      proto::SyntheticProbingDestinations d) {
    vesk::test::write_file(files.file("resolv.conf"), resolvConf);
    std::shared_ptr<DNSProbe> probe;
    vesk::test::run_with_resolv_conf(client.ns(), files.file("resolv.conf"), [&] {
      probe = makeProbe<DNSProbe>(std::move(d));
      return 0;
    });
    return probe;
  }
};

TEST_F(DnsProbeLab, DnsmasqAnswersOverADelayedWire) {
  VESK_NEED_LAB(lab);
  buildLab(kWireDelayMs);
  const auto dns = serveDns({{"www.four.test", "10.1.0.9"}});
  ASSERT_TRUE(dns->ok());
  WireCapture wire(server, link.b_if, "udp dst port 53",
                   "-e dns.qry.name -e udp.srcport -e dns.id -e dns.flags.recdesired "
                   "-e dns.count.queries -e dns.qry.type -e dns.qry.class -e _ws.malformed");
  ASSERT_TRUE(wire.live([&] { client.try_sh("getent hosts www.four.test"); }));

  // Asked as written, without the final dot; dnsmasq echoes the letters as asked.
  std::shared_ptr<DNSProbe> probe;
  dns->run_client([&] {
    probe = makeProbe<DNSProbe>(destination("WWW.Four.Test.", proto::dns));
    return 0;
  });
  EXPECT_EQ(logs.sink().count("DNS Servers [\"10.1.0.2\"]"), 1U);
  const auto stats = statsOf(runProbeOnce(probe));
  EXPECT_EQ(stats.packet_loss(), 0U);
  EXPECT_EQ(stats.sample_count(), 3U);
  EXPECT_EQ(stats.spm_monitor_type(), proto::dns);
  ASSERT_TRUE(stats.has_rtt());
  EXPECT_GE(stats.rtt(), 2 * kWireDelayMs - lab::kWireDelaySlackMs);
  EXPECT_LE(stats.rtt(), 2 * kWireDelayMs + 250);

  // Three well-formed A queries, each from a socket (port) of its own with an id of its own.
  const auto queries = wire.waitFor(
      3, [](const std::string& line) { return line.rfind("WWW.Four.Test\t", 0) == 0; });
  ASSERT_EQ(queries.size(), 3U);
  std::set<std::string> ports;
  std::set<std::string> ids;
  for (const std::string& line : queries) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    ASSERT_EQ(fields.size(), 8U) << line;
    ports.insert(fields[1]);
    ids.insert(fields[2]);
    EXPECT_EQ(fields[3] + "," + fields[4] + "," + fields[5] + "," + fields[6] + "," + fields[7],
              "1,1,1,0x0001,")
        << line;
  }
  EXPECT_EQ(ports.size(), 3U);
  EXPECT_EQ(ids.size(), 3U);
}

TEST_F(DnsProbeLab, RotatesPastASilentServerAndKeepsTheOrder) {
  VESK_NEED_LAB(lab);
  buildLab(0);
  ASSERT_TRUE(server.address(link.b_if, kSecondServer + "/24"));
  ScriptedDnsResponder silent(
      kServerAddress, 53, [](const DnsQuery&) { return std::vector<DnsReply>{}; }, &server.ns());
  ScriptedDnsResponder answering(kSecondServer, 53, answerWithAnAddress, &server.ns());
  ASSERT_TRUE(silent.ok() && answering.ok());

  auto probe = probeWith("nameserver 10.1.0.2\nnameserver 10.1.0.3\n",
                         destination("www.four.test", proto::dns));
  EXPECT_EQ(logs.sink().count("DNS Servers [\"10.1.0.2\", \"10.1.0.3\"]"), 1U);
  // The first query times out at the first server; the others go to the second.
  EXPECT_EQ(statsOf(runProbeOnce(probe)).packet_loss(), 33U);
  EXPECT_EQ(silent.query_count(), 1U);
  EXPECT_EQ(answering.query_count(), 2U);
  EXPECT_EQ(logs.sink().count("DNS query failed timeout"), 1U);
  // The next run starts where the last one left off.
  EXPECT_EQ(statsOf(runProbeOnce(probe)).packet_loss(), 0U);
  EXPECT_EQ(silent.query_count(), 1U);
  EXPECT_EQ(answering.query_count(), 5U);
}

// Answers of one server that the probe must (or must not) take, each run without waiting out
// a time-out: one datagram decides.
struct Reply {
  const char* name;
  std::vector<DnsReply> (*script)(const DnsQuery&);
  std::uint32_t loss;
};
void PrintTo(const Reply& reply, std::ostream* out) { *out << reply.name; }

class DnsProbeReplies : public DnsProbeLab, public ::testing::WithParamInterface<Reply> {};

TEST_P(DnsProbeReplies, OneDatagramDecides) {
  VESK_NEED_LAB(lab);
  buildLab(0);
  ScriptedDnsResponder dns(kServerAddress, 53, GetParam().script, &server.ns());
  ASSERT_TRUE(dns.ok());
  auto probe = probeWith("nameserver 10.1.0.2\n", destination("www.four.test", proto::dns));
  const Clock::time_point start = Clock::now();
  const auto stats = statsOf(runProbeOnce(probe));
  EXPECT_EQ(stats.packet_loss(), GetParam().loss);
  EXPECT_EQ(stats.has_rtt(), GetParam().loss < 100);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_EQ(dns.query_count(), 3U);
  // Each lost query says which id it asked with and which came back.
  for (const DnsQuery& q : dns.queries()) {
    const std::string asked = "packet lost current id: " + std::to_string(q.id) + " response id: ";
    const auto lines = logs.sink().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& line) { return line.text.rfind(asked, 0) == 0; }),
              GetParam().loss == 0 ? 0 : 1);
  }
  if (std::string(GetParam().name) == "WrongId") {
    EXPECT_EQ(
        logs.sink().count(
            "packet lost current id: " + std::to_string(dns.queries()[0].id) +
            " response id: " + std::to_string(static_cast<std::uint16_t>(dns.queries()[0].id + 1))),
        1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DnsProbeReplies,
    ::testing::Values(
        Reply{"WrongId",
              [](const DnsQuery& q) {
                return std::vector<DnsReply>{
                    {DnsMessage::answer_to(q).a("10.1.0.9").id(q.id + 1).bytes(), {}},
                    {DnsMessage::answer_to(q).a("10.1.0.9").bytes(),
                     std::chrono::milliseconds(300)}};
              },
              100},
        Reply{"NxDomain",
              [](const DnsQuery& q) {
                return std::vector<DnsReply>{{DnsMessage::answer_to(q).rcode(3).bytes(), {}}};
              },
              100},
        Reply{"NotAResponse",
              [](const DnsQuery& q) {
                return std::vector<DnsReply>{
                    {DnsMessage::answer_to(q).a("10.1.0.9").not_a_response().bytes(), {}}};
              },
              100},
        Reply{"NameInOtherLetters",
              [](const DnsQuery& q) {
                std::vector<std::uint8_t> bytes = DnsMessage::answer_to(q).a("10.1.0.9").bytes();
                std::transform(bytes.begin() + 12, bytes.end(), bytes.begin() + 12,
                               [](std::uint8_t c) { return std::toupper(c); });
                return std::vector<DnsReply>{{bytes, {}}};
              },
              0}),
    [](const auto& param) { return std::string(param.param.name); });

// Answers that come back from port 5300 of the server instead of the port asked: a spoofer's
// datagram (python3 reading on 53, replying from another socket).
TEST_F(DnsProbeLab, AnAnswerFromAnotherPortIsNotTaken) {
  VESK_NEED_LAB(lab);
  buildLab(0);
  vesk::test::write_file(files.file("other-port.py"), R"(
import socket, sys
asked = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
asked.bind(("10.1.0.2", 53))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("10.1.0.2", 5300))
print("ready", flush=True)
while True:
    query, client = asked.recvfrom(4096)
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x01\x00\x09"
    other.sendto(query[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + query[12:] + answer,
                 client)
)");
  vesk::test::Child replier;
  ASSERT_TRUE(replier.start(
      "ip netns exec " + server.netns() + " " VESK_PYTHON3 " " + files.file("other-port.py"),
      files.file("other-port.out")));
  ASSERT_TRUE(replier.wait_output("ready", std::chrono::seconds(10))) << replier.output();
  auto probe = probeWith("nameserver 10.1.0.2\n", destination("www.four.test", proto::dns));
  const auto stats = statsOf(runProbeOnce(probe));
  EXPECT_EQ(stats.packet_loss(), 100U);
  EXPECT_EQ(logs.sink().count("DNS query failed timeout"), 0U);
}

TEST_F(DnsProbeLab, RunsThatCannotMeasureGiveNoRecord) {
  VESK_NEED_LAB(lab);
  buildLab(0);
  ScriptedDnsResponder dns(kServerAddress, 53, answerWithAnAddress, &server.ns());

  // No server named (0.0.0.0 is none), and no fallback in this build.
  auto probe = probeWith("nameserver 0.0.0.0\n", destination("www.four.test", proto::dns));
  EXPECT_EQ(logs.sink().count("DNS Servers []"), 1U);
  EXPECT_FALSE(runProbeOnce(probe).has_value());
  EXPECT_EQ(logs.sink().count("DNSProbe: no DNS server to query"), 1U);

  // A name DNS cannot carry is refused before anything is sent.
  const std::string longLabel(64, 'a');
  probe = probeWith("nameserver 10.1.0.2\n", destination(longLabel + ".test", proto::dns));
  EXPECT_FALSE(runProbeOnce(probe).has_value());
  EXPECT_EQ(logs.sink().count("DNSProbe: cannot query " + longLabel +
                              ".test: a label of 64 bytes is longer than 63"),
            1U);

  // A tunnel run without a tunnel address.
  probe =
      probeWith("nameserver 10.1.0.2\n", destination("www.four.test", proto::dns, proto::tunnel));
  EXPECT_FALSE(runProbeOnce(probe).has_value());
  EXPECT_EQ(logs.sink().count("DNSProbe: failed to bind tunnel probe socket to 0.0.0.0: the "
                              "tunnel address is not known"),
            1U);
  EXPECT_EQ(dns.query_count(), 0U);
}

}  // namespace
}  // namespace vesk::dem::test
