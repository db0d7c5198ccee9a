// The traceroute walk and probe in a chain of namespaces, client - r1 - r2 - server, whose two
// routers forward and answer with time exceeded (no rate limit), judged by `traceroute -I -n`;
// the reader of answers against crafted datagrams; the walk as an ordinary user (setpriv) with
// only the ICMP datagram socket.
#include "Traceroute.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TracerouteIcmp.h"
#include "TracerouteProbe.h"
#include "route_lab.h"

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;

using Measure = RouteLabTest::Measure;

class RouteLab : public RouteLabTest {
 protected:
  void SetUp() override { VESK_NEED_LAB(lab); }

  struct Walk {
    traceroute::WalkEnd end = traceroute::WalkEnd::unresolved;
    std::vector<traceroute::Hop> hops;
  };
  Walk walk(const std::string& host, std::uint8_t maxHops, std::uint32_t timeoutMs,
            std::stop_token stop = {}) {
    Walk result;
    auto done = boost::asio::co_spawn(
        context.ioContext(),
        traceroute::run(
            host, [&](const traceroute::Hop& hop) { result.hops.push_back(hop); }, maxHops,
            timeoutMs, std::nullopt, "", std::move(stop)),
        boost::asio::use_future);
    result.end = done.get();
    return result;
  }

  // The addresses `traceroute -I -n` finds, one per time to live ("*" for none).
  std::vector<std::string> referenceHops() {
    std::string output;
    EXPECT_TRUE(client.sh("traceroute -I -n -q 1 -w 1 -m 5 " + kChainTarget, &output));
    std::vector<std::string> hops;
    std::istringstream lines(output);
    std::string line;
    std::getline(lines, line);  // "traceroute to ..."
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string ttl;
      std::string address;
      fields >> ttl >> address;
      hops.push_back(address);
    }
    return hops;
  }
};

TEST_F(RouteLab, TheProbeReportsThePathTracerouteFinds) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  EXPECT_EQ(referenceHops(), kChainPath);
  const Clock::time_point start = Clock::now();
  const Measure measure = measureOf(run<TracerouteProbe>(traced(kChainTarget, 7)));
  EXPECT_EQ(measure.destination(), kChainTarget);
  EXPECT_EQ(measure.prob_id(), 7U);
  EXPECT_EQ(measure.sample_interval(), 60U);
  EXPECT_EQ(measure.transport_type(), proto::internet);
  EXPECT_EQ(measure.monitor_type(), proto::traceroute);
  EXPECT_EQ(measure.destination_type(), proto::wan_dest);
  EXPECT_GT(measure.time_stamp(), 0U);
  ASSERT_EQ(measure.cycles_size(), 1);
  EXPECT_GE(measure.cycles(0).time_stamp(), measure.time_stamp());
  ASSERT_EQ(measure.cycles(0).sequences_size(), 1);
  const Measure::Sequence& sequence = measure.cycles(0).sequences(0);
  EXPECT_TRUE(sequence.dest_reached());
  ASSERT_EQ(sequence.hops_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sequence.hops(i).ttl(), static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(sequence.hops(i).ip(), hostOrder(kChainPath[i]));
    ASSERT_TRUE(sequence.hops(i).has_rtt());
    EXPECT_LT(sequence.hops(i).rtt(), 1000U);
  }
  // Nine tries answered at once.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(logs.sink().count("[7] bind to oot_interface_ip IPv4: 10.2.1.1"), 1U);
  EXPECT_EQ(logs.sink().count("[7] Traceroute: 10.2.3.2"), 1U);
  const auto lines = logs.sink().lines();
  std::vector<std::string> hopLines;
  for (const auto& line : lines) {
    if (line.text.starts_with("[7] TTL ")) hopLines.push_back(line.text);
  }
  ASSERT_EQ(hopLines.size(), 3U);
  EXPECT_TRUE(hopLines[0].starts_with("[7] TTL 1 10.2.1.2\t   "));
  EXPECT_TRUE(hopLines[2].ends_with(" (destination)")) << hopLines[2];
}

// With the target routed into a tun device (as the tunnel's routes do), an internet walk still
// leaves by the physical interface and finds the path. Left to the routes, its echoes would
// vanish into the tun device: the run is given 15 s, then stopped.
TEST_F(RouteLab, AnInternetWalkStaysOutOfTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  ASSERT_GE(client.open_tun("tun9"), 0);
  ASSERT_TRUE(client.route(kChainTarget + "/32 dev tun9"));
  EXPECT_NE(client.try_sh("ping -c 1 -W 1 " + kChainTarget), 0) << "the route is not in force";
  auto probe = makeProbe<TracerouteProbe>(traced(kChainTarget, 12));
  const auto signal = probe->tryStart();
  ASSERT_TRUE(signal);
  auto done = boost::asio::co_spawn(
      probe->executor(), probe->workImpl(),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
  const bool walked = done.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  if (!walked) probe->requestStop(*probe);
  const ProbeResult result = done.get();
  probe->onRunFinished();
  ASSERT_TRUE(walked) << "the walk went into the tunnel";
  const Measure measure = measureOf(result);
  const Measure::Sequence& sequence = measure.cycles(0).sequences(0);
  EXPECT_TRUE(sequence.dest_reached());
  ASSERT_EQ(sequence.hops_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sequence.hops(i).ip(), hostOrder(kChainPath[i]));
}

// r2 never says that an echo expired there: its hop has no address and no round trip.
TEST_F(RouteLab, ASilentRouterGivesNoAddress) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  ASSERT_TRUE(r2.drop("icmp type time-exceeded"));
  const Measure measure = measureOf(run<TracerouteProbe>(traced(kChainTarget, 8)));
  ASSERT_EQ(measure.cycles(0).sequences(0).hops_size(), 3);
  const Measure::Hop& silent = measure.cycles(0).sequences(0).hops(1);
  EXPECT_EQ(silent.ttl(), 2U);
  EXPECT_TRUE(silent.has_ip());
  EXPECT_EQ(silent.ip(), 0U);
  EXPECT_FALSE(silent.has_rtt());
  EXPECT_EQ(logs.sink().count("[8] TTL 2 *\t   *   *   *"), 1U);
  EXPECT_TRUE(measure.cycles(0).sequences(0).dest_reached());
}

TEST_F(RouteLab, AnUnresolvableHostGivesAnEmptySequence) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  const Measure measure = measureOf(run<TracerouteProbe>(traced("no-such-host.invalid", 9)));
  EXPECT_EQ(logs.sink().count("[9] Traceroute: no-such-host.invalid - Failed"), 1U);
  ASSERT_EQ(measure.cycles_size(), 1);
  ASSERT_EQ(measure.cycles(0).sequences_size(), 1);
  EXPECT_EQ(measure.cycles(0).sequences(0).hops_size(), 0);
  EXPECT_FALSE(measure.cycles(0).sequences(0).has_dest_reached());
  EXPECT_EQ(walk("no-such-host.invalid", 30, 100).end, traceroute::WalkEnd::unresolved);
}

TEST_F(RouteLab, ATunnelRunWithoutTheTunnelAddressGivesNoRecord) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  EXPECT_FALSE(run<TracerouteProbe>(traced(kChainTarget, 10, proto::tunnel)).has_value());
  EXPECT_EQ(logs.sink().count("[10] tunnel_interface_ip not IPv4: 0.0.0.0"), 1U);
}

TEST_F(RouteLab, NoTimeToLiveSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  WireCapture wire(client, link.a_if, "icmp[icmptype] == icmp-echo", "-e ip.ttl");
  ASSERT_TRUE(wire.live([&] { client.try_sh("ping -c 1 -W 1 " + kChainTarget); }));
  const Walk nothing = walk(kChainTarget, 0, 100);
  EXPECT_EQ(nothing.end, traceroute::WalkEnd::walked);
  EXPECT_TRUE(nothing.hops.empty());
  // A last echo of ping's own, then the wire holds nothing but ping's (time to live 64).
  const std::size_t seen = wire.lines().size();
  client.try_sh("ping -c 1 -W 1 " + kChainTarget);
  const auto echoes = wire.waitFor(seen + 1, [](const std::string&) { return true; });
  ASSERT_GE(echoes.size(), seen + 1);
  for (const std::string& ttl : echoes) EXPECT_EQ(ttl, "64");
}

TEST_F(RouteLab, NoDescriptorIsLeftOverAHundredWalks) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  const auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  walk(kChainTarget, 5, 500);  // the worker thread and its context exist from the first try on
  const auto before = descriptors();
  for (int i = 0; i < 100; ++i) {
    const Walk w = walk(kChainTarget, 5, 500);
    ASSERT_EQ(w.hops.size(), 3U);
    ASSERT_TRUE(w.hops.back().is_destination);
  }
  EXPECT_EQ(descriptors(), before);
}

// r2 silent, so the walk spends 3 s in each try of hop 2; the stop comes at the start of the
// first: the run ends at once without a record, and the try, given up, leaves the worker within
// its 100 ms so that the next walk is not held behind it.
TEST_F(RouteLab, AStopDuringATryEndsItAtOnceAndGivesNoRecord) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  ASSERT_TRUE(r2.drop("icmp type time-exceeded"));
  auto probe = makeProbe<TracerouteProbe>(traced(kChainTarget, 11));
  const auto signal = probe->tryStart();
  ASSERT_TRUE(signal);
  auto done = boost::asio::co_spawn(
      probe->executor(), probe->workImpl(),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
  ASSERT_TRUE(vesk::test::eventually([&] {
    for (const auto& line : logs.sink().lines()) {
      if (line.text.starts_with("[11] TTL 1 ")) return true;
    }
    return false;
  }));
  const Clock::time_point stopped = Clock::now();
  probe->requestStop(*probe);
  EXPECT_FALSE(done.get().has_value());
  EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(500));
  EXPECT_EQ(logs.sink().count("[11] traceroute stopped"), 1U);
  probe->onRunFinished();
  // One hop, answered at once by r1: behind the given-up try only by what is left of its 100 ms.
  const Clock::time_point next = Clock::now();
  const Walk w = walk(kChainTarget, 1, 3000);
  ASSERT_EQ(w.hops.size(), 1U);
  EXPECT_EQ(w.hops[0].address, kChainPath[0]);
  EXPECT_LT(Clock::now() - next, std::chrono::milliseconds(500));
}

// Twenty walks over a delayed chain share the one worker thread, so their tries queue there.
// All are stopped at once, mid-walk, and their probes and signals let go: each run ends at once
// without a record, nothing of theirs is left to run on the worker or to reach what was let go,
// and a walk after them is answered in full.
TEST_F(RouteLab, StoppingManyWalksAtOnceEndsEachAtOnce) {
  ASSERT_NO_FATAL_FAILURE(buildChain(20));
  constexpr std::uint32_t kWalks = 20;
  struct Run {
    std::shared_ptr<TracerouteProbe> probe;
    std::shared_ptr<TracerouteProbe::Signal> signal;
    std::future<ProbeResult> done;
  };
  std::vector<Run> runs;
  for (std::uint32_t id = 100; id < 100 + kWalks; ++id) {
    Run run{makeProbe<TracerouteProbe>(traced(kChainTarget, id)), nullptr, {}};
    run.signal = run.probe->tryStart();
    ASSERT_TRUE(run.signal);
    run.done = boost::asio::co_spawn(
        run.probe->executor(), run.probe->workImpl(),
        boost::asio::bind_cancellation_slot(run.signal->slot(), boost::asio::use_future));
    runs.push_back(std::move(run));
  }
  ASSERT_TRUE(vesk::test::eventually([&] {
    for (const auto& line : logs.sink().lines()) {
      if (line.text.starts_with("[100] TTL 1 ")) return true;
    }
    return false;
  }));
  const Clock::time_point stopped = Clock::now();
  for (Run& run : runs) run.probe->requestStop(*run.probe);
  for (Run& run : runs) EXPECT_FALSE(run.done.get().has_value());
  EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(500));
  for (Run& run : runs) run.probe->onRunFinished();
  runs.clear();
  const Clock::time_point after = Clock::now();
  const Walk w = walk(kChainTarget, 5, 3000);
  ASSERT_EQ(w.hops.size(), 3U);
  EXPECT_TRUE(w.hops.back().is_destination);
  EXPECT_LT(Clock::now() - after, std::chrono::seconds(2));
}

// Two probes walk at once over a delayed chain; stopping one leaves the other's walk whole.
TEST_F(RouteLab, StoppingOneProbeLeavesAnothersWalkWhole) {
  ASSERT_NO_FATAL_FAILURE(buildChain(40));
  auto stopped = makeProbe<TracerouteProbe>(traced(kChainTarget, 21));
  auto walking = makeProbe<TracerouteProbe>(traced(kChainTarget, 22));
  const auto stopSignal = stopped->tryStart();
  auto stoppedRun = boost::asio::co_spawn(
      stopped->executor(), stopped->workImpl(),
      boost::asio::bind_cancellation_slot(stopSignal->slot(), boost::asio::use_future));
  walking->markStarted();
  auto walkingRun =
      boost::asio::co_spawn(walking->executor(), walking->workImpl(), boost::asio::use_future);
  ASSERT_TRUE(vesk::test::eventually([&] {
    for (const auto& line : logs.sink().lines()) {
      if (line.text.starts_with("[21] TTL 1 ")) return true;
    }
    return false;
  }));
  stopped->requestStop(*stopped);
  EXPECT_FALSE(stoppedRun.get().has_value());
  const Measure measure = measureOf(walkingRun.get());
  walking->markStopped();
  stopped->onRunFinished();
  const Measure::Sequence& sequence = measure.cycles(0).sequences(0);
  EXPECT_TRUE(sequence.dest_reached());
  ASSERT_EQ(sequence.hops_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sequence.hops(i).ip(), hostOrder(kChainPath[i]));
}

// The prober as an ordinary user: no raw socket, only the ICMP datagram socket the namespace's
// ping_group_range grants; the routers' answers come from the socket's error queue.
TEST_F(RouteLab, AnOrdinaryUserSeesTheRoutersToo) {
  ASSERT_NO_FATAL_FAILURE(buildChain());
  ASSERT_TRUE(client.sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
  std::string output;
  ASSERT_TRUE(client.sh(
      "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all " +
          std::string(VESK_DEM_PROBE_TOOL) + " --oot " + kChainClient + " '{\"host\": \"" +
          kChainTarget +
          "\", \"monitorType\": \"traceroute\", \"transport\": \"internet\", \"id\": 5, "
          "\"intervalUser\": 60}' 2>&1",
      &output));
  for (std::size_t ttl = 1; ttl <= kChainPath.size(); ++ttl) {
    const std::string hop = "[5] TTL " + std::to_string(ttl) + " " + kChainPath[ttl - 1] + "\t";
    EXPECT_NE(output.find(hop), std::string::npos) << hop << "\n" << output;
  }
  EXPECT_NE(output.find("dest_reached: true"), std::string::npos) << output;
}

// What the reader makes of datagrams a try's socket may receive.
struct Datagram {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool checkIdentifier;
  std::optional<bool> answer;  // empty: not ours; true: the echo reply; false: time exceeded
};

std::vector<std::uint8_t> ipv4Header(std::uint8_t protocol = 1) {
  return {0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0, 10, 2, 1, 2, 10, 2, 1, 1};
}

std::vector<std::uint8_t> icmp(std::uint8_t type, std::uint16_t identifier,
                               std::uint16_t sequence) {
  const auto echo = traceroute::impl::echoRequest(identifier, sequence);
  std::vector<std::uint8_t> message(echo.begin(), echo.end());
  message[0] = type;
  return message;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(HopAnswers, OnlyAnswersToTheTrysEchoCount) {
  constexpr std::uint16_t kId = 0x1234;
  constexpr std::uint16_t kSeq = 3;
  const auto timeExceeded = [](std::uint16_t id, std::uint16_t seq) {
    return joined({ipv4Header(), {11, 0, 0, 0, 0, 0, 0, 0}, ipv4Header(), icmp(8, id, seq)});
  };
  const auto cut = [](std::vector<std::uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
  };
  const std::vector<Datagram> datagrams = {
      {"an echo reply on the raw socket", joined({ipv4Header(), icmp(0, kId, kSeq)}), true, true},
      {"an echo reply from its first byte (a datagram socket)", icmp(0, 0x9999, kSeq), false, true},
      {"another identifier on the raw socket", joined({ipv4Header(), icmp(0, kId + 1, kSeq)}), true,
       std::nullopt},
      {"another sequence", joined({ipv4Header(), icmp(0, kId, kSeq + 1)}), true, std::nullopt},
      {"a time exceeded quoting the echo", timeExceeded(kId, kSeq), true, false},
      {"a time exceeded of an earlier hop", timeExceeded(kId, kSeq - 1), true, std::nullopt},
      {"a time exceeded quoting fewer than 28 bytes", cut(timeExceeded(kId, kSeq)), true,
       std::nullopt},
      {"a destination unreachable",
       joined({ipv4Header(), {3, 1, 0, 0, 0, 0, 0, 0}, ipv4Header(), icmp(8, kId, kSeq)}), true,
       std::nullopt},
      {"a quoted header claiming 60 bytes",
       joined({ipv4Header(), {11, 0, 0, 0, 0, 0, 0, 0}, {0x4F}, std::vector<std::uint8_t>(27, 0)}),
       true, std::nullopt},
      {"a header alone", ipv4Header(), true, std::nullopt},
      {"nothing", {}, true, std::nullopt},
  };
  for (const Datagram& d : datagrams) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(traceroute::impl::readHopAnswer(d.bytes, kId, kSeq, d.checkIdentifier), d.answer);
  }
}

TEST(HopAnswers, TheEchoRequestCarriesItsChecksumAndATextForm) {
  const auto echo = traceroute::impl::echoRequest(0x1234, 7);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < echo.size(); i += 2) sum += (echo[i] << 8U) | echo[i + 1];
  while ((sum >> 16U) != 0) sum = (sum & 0xFFFFU) + (sum >> 16U);
  EXPECT_EQ(sum, 0xFFFFU);  // a valid Internet checksum sums to all ones
  EXPECT_EQ(echo[0], 8);
  traceroute::Hop hop;
  hop.ttl = 3;
  hop.address = "10.2.3.2";
  hop.is_destination = true;
  hop.rtt_ms = {1, std::nullopt, 0};
  EXPECT_EQ(traceroute::toString(hop), "TTL 3 10.2.3.2\t   1   *   0 (destination)");
}

}  // namespace
}  // namespace vesk::dem::test
