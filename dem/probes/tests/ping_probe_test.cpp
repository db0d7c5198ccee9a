// The ping probe against real peers in the lab: the server's kernel answering over a delayed
// wire, nftables dropping its replies, crafted replies from scapy, and tshark judging what the
// probe puts on the wire.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PingProbe.h"
#include "probe_lab.h"

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int kWireDelayMs = 20;

// "sent echo request id=... icmp_seq=N" lines: the identifier and sequence of each echo.
std::vector<std::pair<std::string, int>> sentEchoes(RecordingSink& sink) {
  std::vector<std::pair<std::string, int>> echoes;
  for (const auto& line : sink.lines()) {
    const std::string prefix = "sent echo request id=";
    if (line.text.rfind(prefix, 0) != 0) continue;
    const std::size_t seq = line.text.find(" icmp_seq=");
    echoes.emplace_back(line.text.substr(prefix.size(), seq - prefix.size()),
                        std::stoi(line.text.substr(seq + 10)));
  }
  return echoes;
}

class PingLab : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    buildLab(kWireDelayMs);
  }
};

TEST_F(PingLab, RoundTripOfTheWireAndSequencesAcrossRuns) {
  auto probe = makeProbe<PingProbe>(destination(kServerAddress, proto::icmp));
  for (int run = 0; run < 2; ++run) {
    const auto stats = statsOf(runProbeOnce(probe));
    EXPECT_EQ(stats.destination(), kServerAddress);
    EXPECT_EQ(stats.packet_loss(), 0U);
    EXPECT_EQ(stats.sample_count(), 3U);
    EXPECT_EQ(stats.spm_monitor_type(), proto::icmp);
    ASSERT_TRUE(stats.has_rtt());
    EXPECT_GE(stats.rtt(), 2 * kWireDelayMs - lab::kWireDelaySlackMs);
    EXPECT_LE(stats.rtt(), 2 * kWireDelayMs + 250);
  }
  // Sequence numbers count on from run to run; each run has an identifier of its own.
  const auto echoes = sentEchoes(logs.sink());
  ASSERT_EQ(echoes.size(), 6U);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(echoes[i].second, i + 1);
  EXPECT_EQ(echoes[0].first, echoes[2].first);
  EXPECT_NE(echoes[2].first, echoes[3].first);
  EXPECT_EQ(echoes[3].first, echoes[5].first);
}

TEST_F(PingLab, AStopDuringTheRunGivesNoRecord) {
  auto probe = makeProbe<PingProbe>(destination(kServerAddress, proto::icmp));
  probe->markStarted();
  auto run = boost::asio::co_spawn(probe->executor(), probe->workImpl(), boost::asio::use_future);
  ASSERT_TRUE(vesk::test::eventually([&] { return !sentEchoes(logs.sink()).empty(); }));
  probe->requestStop(*probe);
  EXPECT_FALSE(run.get().has_value());
  EXPECT_EQ(sentEchoes(logs.sink()).size(), 1U);
  EXPECT_EQ(logs.sink().count("Stopping host: \"10.1.0.2\" monitor_type: icmp transport: internet "
                              "destination_type: wan_dest interval_user: 60"),
            1U);
}

TEST_F(PingLab, AHostWithoutAnIpv4AddressFailsTheRun) {
  EXPECT_THROW(run<PingProbe>(destination("fd00:1::2", proto::icmp)), boost::system::system_error);
}

// Replies dropped by the server's nftables: the first, the first two, or all of each three.
struct Drops {
  const char* match;
  std::uint32_t loss;
};
// The test's name in CTest.
void PrintTo(const Drops& drops, std::ostream* out) { *out << drops.loss; }

class PingDrops : public ProbeLabTest, public ::testing::WithParamInterface<Drops> {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    buildLab(kWireDelayMs);
  }
};

TEST_P(PingDrops, LossOfTheRun) {
  ASSERT_TRUE(server.drop(std::string("icmp type echo-reply ") + GetParam().match));
  const Clock::time_point start = Clock::now();
  const auto stats = statsOf(run<PingProbe>(destination(kServerAddress, proto::icmp)));
  const auto took = duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(stats.packet_loss(), GetParam().loss);
  EXPECT_EQ(stats.has_rtt(), GetParam().loss < 100);
  if (stats.has_rtt()) {
    EXPECT_GE(stats.rtt(), 2 * kWireDelayMs - lab::kWireDelaySlackMs);
  }
  EXPECT_EQ(logs.sink().count("Ping attempt failed: sequence=1, reason=timeout"), 1U);
  if (GetParam().loss == 100) {
    // 5 s for each echo and the pause after the first.
    EXPECT_GE(took, milliseconds(15900));
    EXPECT_LE(took, milliseconds(19000));
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, PingDrops,
                         ::testing::Values(Drops{"numgen inc mod 3 0", 33},
                                           Drops{"numgen inc mod 3 { 0, 1 }", 66}, Drops{"", 100}),
                         [](const auto& param) { return std::to_string(param.param.loss); });

// The server's kernel keeps quiet; scapy answers as the mode says (icmp_answers.py).
class PingCrafted : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    buildLab(0);
    ASSERT_TRUE(server.sh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  }

  void answer(const std::string& mode) {
    ASSERT_TRUE(answers.start("ip netns exec " + server.netns() + " " VESK_PYTHON3 " " +
                                  VESK_DEM_PROBES_TEST_DIR "/icmp_answers.py --iface " + link.b_if +
                                  " --address " + kServerAddress + " --foreign 10.1.0.3 --mode " +
                                  mode,
                              files.file("answers.out")));
    ASSERT_TRUE(answers.wait_output("ready", std::chrono::seconds(30))) << answers.output();
  }

  vesk::test::Child answers;
};

TEST_F(PingCrafted, LateAndForeignRepliesAreNotCounted) {
  answer("decoys");
  const auto stats = statsOf(run<PingProbe>(destination(kServerAddress, proto::icmp)));
  EXPECT_EQ(stats.packet_loss(), 0U);
  // Counting either decoy, which come at once, would give a round trip near 0.
  EXPECT_GE(stats.rtt(), 300U);
  EXPECT_LT(stats.rtt(), 1500U) << answers.output();
}

TEST_F(PingCrafted, AnUnreachableFromThePathEndsTheEchoAtOnce) {
  answer("unreachable");
  const Clock::time_point start = Clock::now();
  const auto stats = statsOf(run<PingProbe>(destination(kServerAddress, proto::icmp)));
  EXPECT_EQ(stats.packet_loss(), 100U);
  EXPECT_FALSE(stats.has_rtt());
  // The pause after the first echo, no 5 s waits.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  for (int sequence = 1; sequence <= 3; ++sequence) {
    EXPECT_EQ(logs.sink().count("36 bytes from 10.1.0.3: icmp_seq=" + std::to_string(sequence) +
                                " unexpected reply destination_unreachable"),
              1U);
  }
}

// The client holds a tunnel address (10.9.0.1 on a tun device) beside its physical one; the
// server routes it back. The probes run through vesk-dem-probe while tshark watches the server's
// side of the wire.
class PingWire : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    buildLab(0);
    ASSERT_GE(client.open_tun("tun9", "10.9.0.1/32"), 0);
    ASSERT_TRUE(server.route("10.9.0.0/24 via " + kClientAddress));
  }

  // The tool's standard output and error.
  std::string probe(const std::string& tunnelAddress, const std::string& transport) {
    std::string out;
    client.try_sh(std::string(VESK_DEM_PROBE_TOOL) + " --oot " + kClientAddress + " --tunnel " +
                      tunnelAddress + " '{\"host\": \"" + kServerAddress +
                      "\", \"monitorType\": \"icmp\", \"transport\": \"" + transport +
                      "\", \"intervalUser\": 60}'",
                  &out);
    return out;
  }
};

TEST_F(PingWire, EchoesAndTheirSourcesOnTheWire) {
  WireCapture wire(server, link.b_if, "icmp[icmptype] == icmp-echo",
                   "-e ip.src -e ip.len -e icmp.checksum.status -e icmp.code -e icmp.seq "
                   "-e data.data");
  ASSERT_TRUE(wire.live([&] { client.try_sh("ping -c 1 -W 1 " + kServerAddress); }));
  // No tunnel address, or one no interface holds: no record, and nothing sent (the echoes that
  // follow would come after any it sent).
  const std::string unknown = probe("0.0.0.0", "tunnel");
  EXPECT_NE(unknown.find("PingProbe: failed to bind tunnel probe socket to 0.0.0.0: the tunnel "
                         "address is not known\n"),
            std::string::npos)
      << unknown;
  EXPECT_NE(unknown.find("no record\n"), std::string::npos);
  const std::string gone = probe("10.9.9.9", "tunnel");
  EXPECT_NE(gone.find("[E] [prob] PingProbe: failed to bind tunnel probe socket to 10.9.9.9: "
                      "Cannot assign requested address\n"),
            std::string::npos)
      << gone;
  EXPECT_NE(gone.find("no record\n"), std::string::npos);
  EXPECT_NE(probe("10.9.0.1", "internet").find("packet_loss: 0\n"), std::string::npos);
  EXPECT_NE(probe("10.9.0.1", "tunnel").find("packet_loss: 0\n"), std::string::npos);

  const std::string payload = "7665736b2064656d2070696e672e";  // "vesk dem ping."
  const auto echoes =
      wire.waitFor(6, [&](const std::string& line) { return line.ends_with("\t" + payload); });
  std::vector<std::string> expected;
  for (const std::string& source : {kClientAddress, std::string("10.9.0.1")}) {
    for (int sequence = 1; sequence <= 3; ++sequence) {
      // 20 bytes of IPv4 header and the 22-byte echo, its checksum good.
      expected.push_back(fmt::format("{}\t42\t1\t0\t{}\t{}", source, sequence, payload));
    }
  }
  EXPECT_EQ(echoes, expected);
}

// With the server's address routed into a tun device (as tunnel routes do), an internet ping
// still leaves on the physical interface and is answered.
TEST_F(PingWire, AnInternetPingStaysOutOfTheTunnel) {
  ASSERT_TRUE(client.route(kServerAddress + "/32 dev tun9"));
  EXPECT_NE(client.try_sh("ping -c 1 -W 1 " + kServerAddress), 0) << "the route is not in force";
  const auto stats = statsOf(run<PingProbe>(destination(kServerAddress, proto::icmp)));
  EXPECT_EQ(stats.packet_loss(), 0U);
}

}  // namespace
}  // namespace vesk::dem::test
