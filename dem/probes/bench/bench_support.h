// What the probes' benchmarks share: the loop thread's CPU clock and a batch of probes run at
// once on one loop.
#pragma once

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "DualContext.h"
#include "ProbeResult.h"

namespace vesk::dem::test {

// The CPU time the context's loop thread has used so far.
inline std::int64_t loopCpuNs(DualContext& context) {
  std::promise<std::int64_t> cpu;
  boost::asio::post(context.ioContext(), [&] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    cpu.set_value(static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
  });
  return cpu.get_future().get();
}

// One run of every probe, all started at once; the records in the probes' order.
template <typename Probe>
std::vector<ProbeResult> runAllAtOnce(const std::vector<std::shared_ptr<Probe>>& probes) {
  std::vector<std::future<ProbeResult>> runs;
  runs.reserve(probes.size());
  for (const auto& probe : probes) {
    probe->markStarted();
    runs.push_back(
        boost::asio::co_spawn(probe->executor(), probe->workImpl(), boost::asio::use_future));
  }
  std::vector<ProbeResult> results;
  results.reserve(runs.size());
  for (auto& run : runs) results.push_back(run.get());
  return results;
}

}  // namespace vesk::dem::test
