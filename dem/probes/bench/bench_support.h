// What the probes' benchmarks share: the loop thread's CPU clock, a batch of probes run at once
// on one loop, the spread of what they measured.
#pragma once

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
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

// p50, p99, max and min of the values in milliseconds (signed: differences, shown with their
// sign).
inline std::string spread(std::vector<std::int64_t> values, bool differences) {
  if (values.empty()) return "no round trips";
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  };
  const auto ms = [&](std::int64_t v) {
    return differences ? fmt::format("{:+} ms", v) : fmt::format("{} ms", v);
  };
  return fmt::format("p50 {}, p99 {}, max {}, min {} (of {})", ms(at(0.5)), ms(at(0.99)),
                     ms(values.back()), ms(values.front()), values.size());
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
