// The web and route probes in the lab (root), run by `make bench`:
// - HTTPS against nginx over a vde wire of 20 ms each way: the time each run reports (from the
//   start of the attempt until its response was read, a small page, so the time to its first
//   byte and a little more; a new connection and a TLS handshake per run: three round trips),
//   one run at a time and 20 at once, and the loop thread's CPU time per run of the batch;
// - one traceroute walk's length through client - r1 - r2 - server with 10, 30 and 60 ms on
//   each link each way (one delay per process: the hop prober's worker thread stays in the
//   namespaces of its first walk; scripts/bench runs each alone).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "HTTPSProbe.h"
#include "TracerouteProbe.h"
#include "bench_support.h"
#include "http_peers.h"
#include "route_lab.h"

namespace vesk::dem::test {
namespace {

constexpr int kWebWireDelayMs = 20;
constexpr int kWebSingleRuns = 10;
constexpr int kWebBatch = 20;

class WebBench : public ProbeLabTest {};

TEST_F(WebBench, HttpsAgainstNginx) {
  VESK_NEED_LAB(lab);
  trustedTestPki();
  buildLab(kWebWireDelayMs);
  LabPeer nginx;
  ASSERT_TRUE(startNginxTls(nginx, server));
  spdlog::get("prob")->set_level(spdlog::level::warn);
  const auto make = [&] {
    return makeProbe<HTTPSProbe>(destination(kServerAddress, proto::https));
  };
  const auto rttOf = [](const ProbeResult& result, std::vector<std::int64_t>& into, int& lost) {
    const auto stats = statsOf(result);
    if (stats.packet_loss() != 0 || !stats.has_rtt()) ++lost;
    if (stats.has_rtt()) into.push_back(stats.rtt());
  };
  std::vector<std::int64_t> single;
  int lostSingle = 0;
  for (int i = 0; i < kWebSingleRuns; ++i) rttOf(runProbeOnce(make()), single, lostSingle);

  std::vector<std::shared_ptr<HTTPSProbe>> probes;
  probes.reserve(kWebBatch);
  for (int i = 0; i < kWebBatch; ++i) probes.push_back(make());
  const std::int64_t cpuBefore = loopCpuNs(context);
  std::vector<std::int64_t> batch;
  int lostBatch = 0;
  for (const ProbeResult& result : runAllAtOnce(probes)) rttOf(result, batch, lostBatch);
  const std::int64_t cpuPerRun = (loopCpuNs(context) - cpuBefore) / kWebBatch;
  std::printf("bench: https probe against nginx, wire round trip %d ms, 1 at once: %s; lost %d\n",
              2 * kWebWireDelayMs, spread(single, false).c_str(), lostSingle);
  std::printf(
      "bench: https probe against nginx, %d at once: %s; lost %d; loop CPU per run %.1f us\n",
      kWebBatch, spread(batch, false).c_str(), lostBatch, static_cast<double>(cpuPerRun) / 1000.0);
}

class RouteBench : public RouteLabTest, public ::testing::WithParamInterface<int> {};

TEST_P(RouteBench, OneWalk) {
  VESK_NEED_LAB(lab);
  ASSERT_NO_FATAL_FAILURE(buildChain(GetParam()));
  spdlog::get("prob")->set_level(spdlog::level::warn);
  const auto start = std::chrono::steady_clock::now();
  const Measure measure = measureOf(run<TracerouteProbe>(traced(kChainTarget, 1)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_EQ(measure.cycles_size(), 1);
  const auto& sequence = measure.cycles(0).sequences(0);
  std::string rtts;
  for (const auto& hop : sequence.hops()) rtts += fmt::format(" {}", hop.rtt());
  std::printf(
      "bench: traceroute walk, %d ms per link each way: %lld ms for %d hops (destination "
      "%s), fastest try per hop:%s ms\n",
      GetParam(), static_cast<long long>(took), sequence.hops_size(),
      sequence.dest_reached() ? "reached" : "not reached", rtts.c_str());
}

INSTANTIATE_TEST_SUITE_P(PerLinkDelay, RouteBench, ::testing::Values(10, 30, 60));

}  // namespace
}  // namespace vesk::dem::test
