// What the task framework costs the monitoring daemon's one loop thread: 1000 periodic tasks of
// 1 s (each run hands a result to setValue, as a probe's does) held by the probe manager, for
// BENCH_SECONDS (default 10). Prints the loop thread's CPU per run, how late runs start against
// their deadlines (all 1000 share them, as probes started together do), and how long a stop of
// all of them takes until the manager's probeCount() is 0. Run by `make bench`.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "Action.h"
#include "DualContext.h"
#include "ProbeMgr.h"
#include "Task.h"

namespace vesk::dem::bench {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr int kTasks = 1000;

struct Lags {
  std::mutex mutex;
  std::vector<std::int64_t> us;  // start minus deadline of every run after a task's first
};

class BenchTask : public Action<IOExecutionPolicy> {
 public:
  static constexpr std::string_view kTaskName = "BenchTask";
  BenchTask(DualContext& ctx, Lags& lags, std::atomic<std::int64_t>& runs)
      : Action(ctx, std::nullopt), lags_(lags), runs_(runs) {}

  boost::asio::awaitable<std::optional<int>> workImpl() {
    const Clock::time_point now = Clock::now();
    if (run_ == 0) {
      first_ = now;
    } else {
      // The loop's first period starts just before the first run; later deadlines follow it
      // at whole seconds.
      const Clock::time_point deadline = first_ + std::chrono::seconds(run_);
      std::lock_guard lock(lags_.mutex);
      lags_.us.push_back(duration_cast<microseconds>(now - deadline).count());
    }
    ++run_;
    ++runs_;
    co_return run_;
  }
  void setValue(std::optional<int> value) { last_ = value; }
  std::int64_t getInterval() const { return 1; }
  void stopImpl() {}

 private:
  Lags& lags_;
  std::atomic<std::int64_t>& runs_;
  std::int64_t run_ = 0;
  Clock::time_point first_;
  std::optional<int> last_;
};

std::int64_t loopCpuNs(DualContext& ctx) {
  std::promise<std::int64_t> cpu;
  boost::asio::post(ctx.ioContext(), [&] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu.set_value(static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
  });
  return cpu.get_future().get();
}

void addTasks(ProbeMgr& mgr, DualContext& ctx, Lags& lags, std::atomic<std::int64_t>& runs) {
  for (int i = 0; i < kTasks; ++i) {
    mgr.addPendingProbe(std::make_shared<Task>(std::make_shared<BenchTask>(ctx, lags, runs)));
  }
  mgr.startPendingProbes();
}

// Asks every task to stop and waits until the manager holds none: {total, stop call} in us.
std::pair<std::int64_t, std::int64_t> stopToRemoval(ProbeMgr& mgr) {
  const Clock::time_point start = Clock::now();
  mgr.stopRunningProbes();
  const Clock::time_point asked = Clock::now();
  while (mgr.probeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {duration_cast<microseconds>(Clock::now() - start).count(),
          duration_cast<microseconds>(asked - start).count()};
}

std::int64_t percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

int run() {
  const char* seconds_env = std::getenv("BENCH_SECONDS");
  const int seconds = seconds_env != nullptr ? std::max(2, std::atoi(seconds_env)) : 10;
  DualContext ctx;
  ctx.run();
  auto mgr = std::make_shared<ProbeMgr>(ctx);
  Lags lags;
  std::atomic<std::int64_t> runs{0};

  addTasks(*mgr, ctx, lags, runs);
  // Past every first run: the window measures the steady state only.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t runsBefore = runs.load();
  const std::int64_t cpuBefore = loopCpuNs(ctx);
  const Clock::time_point windowStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::int64_t cpuAfter = loopCpuNs(ctx);
  const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const std::int64_t runsInWindow = runs.load() - runsBefore;

  std::vector<std::int64_t> removals;
  std::vector<std::int64_t> stopCalls;
  for (int round = 0; round < 5; ++round) {
    if (round > 0) {
      addTasks(*mgr, ctx, lags, runs);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto [removal, stopCall] = stopToRemoval(*mgr);
    removals.push_back(removal);
    stopCalls.push_back(stopCall);
  }
  mgr->shutdown();
  mgr.reset();
  ctx.stop();

  std::vector<std::int64_t> lagUs;
  {
    std::lock_guard lock(lags.mutex);
    lagUs = lags.us;
  }
  const double cpuUs = static_cast<double>(cpuAfter - cpuBefore) / 1000.0;
  std::printf("bench: monitoring task framework, %d periodic tasks of 1 s on one loop thread\n",
              kTasks);
  std::printf("  loop CPU per run:       %8.1f us (%lld runs in %.1f s; loop thread at %.1f %%)\n",
              runsInWindow > 0 ? cpuUs / static_cast<double>(runsInWindow) : 0.0,
              static_cast<long long>(runsInWindow), window, cpuUs / 1e4 / window);
  std::printf("  start against deadline: p50 %lld us, p99 %lld us, max %lld us (%zu runs)\n",
              static_cast<long long>(percentile(lagUs, 0.5)),
              static_cast<long long>(percentile(lagUs, 0.99)),
              static_cast<long long>(percentile(lagUs, 1.0)), lagUs.size());
  std::printf(
      "  stop to removal:        median %.1f ms, max %.1f ms over %zu rounds of %d "
      "(stopRunningProbes itself: median %lld us)\n",
      static_cast<double>(percentile(removals, 0.5)) / 1000.0,
      static_cast<double>(percentile(removals, 1.0)) / 1000.0, removals.size(), kTasks,
      static_cast<long long>(percentile(stopCalls, 0.5)));
  return 0;
}

}  // namespace vesk::dem::bench

int main() {
  try {
    return vesk::dem::bench::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
