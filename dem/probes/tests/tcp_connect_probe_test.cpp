// The TCP connect probe against a socat listener in the server's namespace, a closed port (the
// server's kernel resets) and SYNs dropped by nftables, and its lookups against dnsmasq.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TCPConnectProbe.h"
#include "dns_responder.h"
#include "probe_lab.h"

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWireDelayMs = 20;
constexpr std::uint32_t kListenPort = 9000;

class TcpConnectLab : public ProbeLabTest {
 protected:
  void SetUp() override { VESK_NEED_LAB(lab); }
};

TEST_F(TcpConnectLab, FastestOfThreeConnects) {
  buildLab(kWireDelayMs);
  listenTcp(kListenPort);
  const Clock::time_point start = Clock::now();
  const auto stats = statsOf(
      run<TCPConnectProbe>(destination(kServerAddress, proto::tcp, proto::internet, kListenPort)));
  EXPECT_EQ(stats.packet_loss(), 0U);
  EXPECT_EQ(stats.sample_count(), 3U);
  EXPECT_EQ(stats.spm_monitor_type(), proto::tcp);
  ASSERT_TRUE(stats.has_rtt());
  EXPECT_GE(stats.rtt(), 2 * kWireDelayMs - lab::kWireDelaySlackMs);
  EXPECT_LE(stats.rtt(), 2 * kWireDelayMs + 250);
  // Two pauses of a second between the three attempts.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(logs.sink().count("TCPConnentProbe 10.1.0.2:9000"), 1U);
}

TEST_F(TcpConnectLab, AClosedPortIsAllLost) {
  buildLab(0);
  const auto stats =
      statsOf(run<TCPConnectProbe>(destination(kServerAddress, proto::tcp, proto::internet, 9)));
  EXPECT_EQ(stats.packet_loss(), 100U);
  EXPECT_FALSE(stats.has_rtt());
  EXPECT_EQ(logs.sink().count("connect failed Error"), 3U);
}

TEST_F(TcpConnectLab, DroppedSynsTimeOut) {
  buildLab(0);
  ASSERT_TRUE(server.drop("tcp dport 9001"));
  const Clock::time_point start = Clock::now();
  const auto stats =
      statsOf(run<TCPConnectProbe>(destination(kServerAddress, proto::tcp, proto::internet, 9001)));
  EXPECT_EQ(stats.packet_loss(), 100U);
  EXPECT_FALSE(stats.has_rtt());
  EXPECT_EQ(logs.sink().count("connect failed timeout"), 3U);
  // Three attempts of 5 s and two pauses.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(16900));
}

// Names through dnsmasq: one with both families, where a lookup of any family tends to put the
// IPv6 address first, and one with an IPv6 address only. The probe measures from IPv4.
TEST_F(TcpConnectLab, ConnectsToAnAddressOfTheBoundFamily) {
  buildLab(0, false);
  ASSERT_TRUE(client.address(link.a_if, "fd00:1::1/64"));
  ASSERT_TRUE(server.address(link.b_if, "fd00:1::2/64"));
  const auto dns =
      serveDns({{"four.test", kServerAddress}},
               {"--host-record=dual.test,10.1.0.2,fd00:1::2", "--host-record=six.test,fd00:1::2"});
  ASSERT_TRUE(dns->ok());
  startLoopWith(*dns);
  listenTcp(kListenPort);

  const auto both = statsOf(
      run<TCPConnectProbe>(destination("dual.test", proto::tcp, proto::internet, kListenPort)));
  EXPECT_EQ(both.packet_loss(), 0U);
  const auto sixOnly = statsOf(
      run<TCPConnectProbe>(destination("six.test", proto::tcp, proto::internet, kListenPort)));
  EXPECT_EQ(sixOnly.packet_loss(), 100U);
  EXPECT_FALSE(sixOnly.has_rtt());
  EXPECT_EQ(logs.sink().count("Failed resolving: six.test:9000"), 1U);
  // An unknown name is no measurement at all: the run fails (the run loop logs it).
  EXPECT_THROW(
      run<TCPConnectProbe>(destination("none.test", proto::tcp, proto::internet, kListenPort)),
      boost::system::system_error);
}

// Runs refused before anything is sent; no lab needed.
TEST(TcpConnectRefusals, NoPortOrNoTunnelAddressGiveNoRecord) {
  DemLogs logs;
  DualContext context;
  context.run();
  const InterfaceAddresses interfaces{boost::asio::ip::make_address("10.1.0.1"), {}};
  auto run = [&](proto::SyntheticProbingDestinations d) {
    return runProbeOnce(std::make_shared<TCPConnectProbe>(context, interfaces, std::move(d),
                                                          [](const ProbeResult&) {}));
  };
  EXPECT_FALSE(run(destination("10.1.0.2", proto::tcp)).has_value());
  EXPECT_EQ(logs.sink().count("TCPConnectProbe: 10.1.0.2 has no port to connect to"), 1U);
  // Port 65536 is port 0 once the low 16 bits are taken.
  EXPECT_FALSE(run(destination("10.1.0.2", proto::tcp, proto::internet, 65536)).has_value());
  EXPECT_EQ(logs.sink().count("TCPConnectProbe: 10.1.0.2 has no port to connect to"), 2U);
  EXPECT_FALSE(run(destination("10.1.0.2", proto::tcp, proto::tunnel, 80)).has_value());
  EXPECT_EQ(logs.sink().count("TCPConnectProbe: failed to bind tunnel probe socket to 0.0.0.0: "
                              "the tunnel address is not known"),
            1U);
}

}  // namespace
}  // namespace vesk::dem::test
