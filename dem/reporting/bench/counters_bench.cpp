// What one collection pass of the hardware counters costs (the composite's iterateCounters and
// the four reads the action makes: /proc/stat, /proc/meminfo and the nl80211 query), in wall
// and thread CPU time, and the share of a core that sampling once a second takes.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CounterCollector.h"
#include "PerfCountersCollector.h"
#include "WifiCountersCollector.h"

namespace {

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::vector<std::unique_ptr<vesk::perf::CounterCollector>> children;
  children.push_back(std::make_unique<vesk::perf::PerfCountersCollector>());
  children.push_back(std::make_unique<vesk::perf::WifiCountersCollector>());
  vesk::perf::CompositeCounterCollector collector(std::move(children));
  for (int id : {1, 4, 5, 6}) collector.addCounter(id);

  std::vector<double> wall;
  wall.reserve(static_cast<std::size_t>(passes));
  const double cpuStart = threadCpuSeconds();
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    collector.iterateCounters();
    for (int id : {1, 4, 6, 5}) (void)collector.getCounter(id);
    wall.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double cpuPerPass = (threadCpuSeconds() - cpuStart) / passes * 1e6;
  std::sort(wall.begin(), wall.end());
  std::printf("hardware counters: %d passes (CPU, memory, Wi-Fi)\n", passes);
  std::printf("  wall per pass: median %.1f us, p99 %.1f us\n", wall[wall.size() / 2],
              wall[std::min(wall.size() - 1, wall.size() * 99 / 100)]);
  std::printf("  CPU per pass: %.1f us\n", cpuPerPass);
  std::printf("  share of a core at one pass a second: %.4f %%\n", cpuPerPass / 1e6 * 100);
  return 0;
}
