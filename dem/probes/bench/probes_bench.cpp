// What the probes measure against what the wire does, and what a run costs the loop thread, in
// the lab (root): a vde wire of 20 ms each way between client and server, the server's kernel
// answering pings, socat accepting connections and dnsmasq answering queries. For ping, TCP
// connect and DNS: the reported round trip minus the wire's 40 ms, for one probe at a time
// (five runs) and for 100 probes running at once on one loop (p50, p99, max), and the loop
// thread's CPU time per probe run in the batch of 100. Run by `make bench`; a gtest program for
// the lab's fixtures, never part of the test run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "DNSProbe.h"
#include "PingProbe.h"
#include "TCPConnectProbe.h"
#include "bench_support.h"
#include "dns_responder.h"
#include "probe_lab.h"

namespace vesk::dem::test {
namespace {

constexpr int kWireDelayMs = 20;
constexpr int kSingleRuns = 5;
constexpr int kBatch = 100;

class ProbesBench : public ProbeLabTest {
 protected:
  // The errors of the records' round trips against the wire's two delays; lost ones counted.
  std::vector<std::int64_t> errorsOf(const std::vector<ProbeResult>& results, int& lossy) {
    std::vector<std::int64_t> errors;
    for (const ProbeResult& result : results) {
      const auto stats = statsOf(result);
      if (stats.packet_loss() != 0 || !stats.has_rtt()) ++lossy;
      if (stats.has_rtt()) {
        errors.push_back(static_cast<std::int64_t>(stats.rtt()) - std::int64_t{2} * kWireDelayMs);
      }
    }
    return errors;
  }

  template <typename Probe>
  void measure(const std::string& kind, const std::function<std::shared_ptr<Probe>()>& make) {
    std::vector<ProbeResult> single;
    single.reserve(kSingleRuns);
    for (int i = 0; i < kSingleRuns; ++i) single.push_back(runProbeOnce(make()));

    std::vector<std::shared_ptr<Probe>> probes;
    probes.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) probes.push_back(make());
    const std::int64_t cpuBefore = loopCpuNs(context);
    const std::vector<ProbeResult> batch = runAllAtOnce(probes);
    const std::int64_t cpuPerRun = (loopCpuNs(context) - cpuBefore) / kBatch;

    int lossySingle = 0;
    int lossyBatch = 0;
    const auto singleErrors = errorsOf(single, lossySingle);
    const auto batchErrors = errorsOf(batch, lossyBatch);
    std::printf("bench: %s, 1 at once: rtt - wire %s; runs with loss %d\n", kind.c_str(),
                spread(singleErrors, true).c_str(), lossySingle);
    std::printf(
        "bench: %s, %d at once: rtt - wire %s; runs with loss %d; loop CPU per run %.1f us\n",
        kind.c_str(), kBatch, spread(batchErrors, true).c_str(), lossyBatch,
        static_cast<double>(cpuPerRun) / 1000.0);
  }
};

TEST_F(ProbesBench, RoundTripErrorAndLoopCost) {
  VESK_NEED_LAB(lab);
  buildLab(kWireDelayMs);
  const auto dns = serveDns({{"www.four.test", "10.1.0.9"}});
  ASSERT_TRUE(dns->ok());
  listenTcp(9000);
  // The probes' info lines (one per record) are left out: they are the daemon's log file's.
  spdlog::get("prob")->set_level(spdlog::level::warn);
  std::printf("bench: wire delay %d ms each way (round trip %d ms)\n", kWireDelayMs,
              2 * kWireDelayMs);

  measure<PingProbe>(
      "ping", [&] { return makeProbe<PingProbe>(destination(kServerAddress, proto::icmp)); });
  measure<TCPConnectProbe>("tcp connect", [&] {
    return makeProbe<TCPConnectProbe>(
        destination(kServerAddress, proto::tcp, proto::internet, 9000));
  });
  measure<DNSProbe>("dns", [&] {
    std::shared_ptr<DNSProbe> probe;
    dns->run_client([&] {
      probe = makeProbe<DNSProbe>(destination("www.four.test", proto::dns));
      return 0;
    });
    return probe;
  });
}

}  // namespace
}  // namespace vesk::dem::test
