// The periodic run loop on virtual time: the I/O context is served by the test thread (the
// context's own loop thread is not started), and the clock moves a second whenever nothing is
// ready.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Action.h"
#include "ProbeResult.h"
#include "Task.h"
#include "dem_logs.h"
#include "spm.pb.h"
#include "virtual_time.h"

// Not in an anonymous namespace: g++ warns about coroutine frames that hold such types.
namespace vesk::dem::run_loop_test {

using namespace std::chrono_literals;
using test::VirtualClock;

class ScheduledAction : public Action<IOExecutionPolicy> {
 public:
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "ScheduledAction";

  ScheduledAction(DualContext& ctx, std::optional<std::chrono::seconds> delay)
      : Action(ctx, delay) {}

  // Run n takes durations[n] seconds (the last entry for later runs), sets the interval to
  // intervalsSetByRun[n] when there is one, and yields nothing on its first run.
  boost::asio::awaitable<std::optional<int>> workImpl() {
    const auto run = static_cast<std::size_t>(starts.size());
    starts.push_back(VirtualClock::seconds());
    const std::int64_t duration = durations[std::min(run, durations.size() - 1)];
    try {
      co_await sleepFor<VirtualClock>(std::chrono::seconds(duration));
    } catch (const boost::system::system_error&) {
      if (!finishWhenCancelled) throw;
    }
    if (run < intervalsSetByRun.size()) interval = intervalsSetByRun[run];
    if (throwOnRun == static_cast<int>(run)) throw std::runtime_error("boom");
    co_return run == 0 ? std::nullopt : std::optional<int>(static_cast<int>(run));
  }
  void setValue(std::optional<int> value) { values.push_back(value); }
  std::int64_t getInterval() const { return interval; }
  void stopImpl() {}

  std::int64_t interval = 10;
  std::vector<std::int64_t> durations{0};
  std::vector<std::int64_t> intervalsSetByRun;
  int throwOnRun = -1;
  bool finishWhenCancelled = false;  // the work returns its result also when cancelled
  std::vector<std::int64_t> starts;  // virtual seconds since the test began
  std::vector<std::optional<int>> values;
};

// A run whose work is a plain function, as the local configuration reader's.
class PlainAction : public Action<IOExecutionPolicy> {
 public:
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "PlainAction";
  explicit PlainAction(DualContext& ctx) : Action(ctx, std::nullopt) {}
  std::optional<int> workImpl() { return ++runs; }
  void setValue(std::optional<int> value) { values.push_back(value); }
  std::int64_t getInterval() const { return 60; }
  void stopImpl() {}
  int runs = 0;
  std::vector<std::optional<int>> values;
};

// Probe-like: a start delay, the interval of its destination (with the floor), and results of
// both kinds, or none.
class ResultProbe : public Action<IOExecutionPolicy> {
 public:
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "ResultProbe";

  ResultProbe(DualContext& ctx, const ::proto::SyntheticProbingDestinations& destination)
      : Action(ctx, std::chrono::seconds(15)),
        interval_(intervalWithFloor(destination.interval_user(), kProbeIntervalFloor, kProbeLogger,
                                    "probe " + std::to_string(destination.id()))) {
    ::proto::wan_monitor_dst_stats stats;
    stats.set_destination(destination.host());
    stats.set_packet_loss(33);
    stats.set_rtt(12);
    results.emplace_back(stats);
    ::proto::dataflow::measures::Measures measures;
    measures.mutable_traceroute()->set_destination(destination.host());
    measures.mutable_traceroute()->add_cycles()->add_sequences()->set_dest_reached(true);
    results.emplace_back(measures);
    results.emplace_back(std::nullopt);
  }

  boost::asio::awaitable<ProbeResult> workImpl() {
    starts.push_back(VirtualClock::seconds());
    co_return results[(starts.size() - 1) % results.size()];
  }
  void setValue(ProbeResult result) { handed.push_back(std::move(result)); }
  std::int64_t getInterval() const { return interval_.count(); }
  void stopImpl() {}

  std::vector<ProbeResult> results;
  std::vector<ProbeResult> handed;
  std::vector<std::int64_t> starts;

 private:
  std::chrono::seconds interval_;
};

std::string wireForm(const ProbeResult& result) {
  if (!result) return "none";
  return std::visit([](const auto& message) { return message.SerializeAsString(); }, *result) +
         "#" + std::to_string(result->index());
}

class RunLoop : public test::VirtualTimeTest {
 protected:
  // Stops the task; true when the loop ends without virtual time passing.
  bool stopAtOnce(Task& task, const std::shared_ptr<ScheduledAction>& action) {
    task.requestStop();
    return runUntil([&] { return action->isStopped(); }, 0s);
  }
};

struct ScheduleCase {
  const char* name;
  std::optional<std::chrono::seconds> delay;
  std::int64_t interval;
  std::vector<std::int64_t> durations;
  std::vector<std::int64_t> intervalsSetByRun;
  std::vector<std::int64_t> starts;
};

TEST_F(RunLoop, Schedules) {
  const std::vector<ScheduleCase> cases{
      {"a probe's first run after its start delay, then start to start",
       15s,
       60,
       {5},
       {},
       {15, 75, 135}},
      {"a module action's first run at once", std::nullopt, 10, {0}, {}, {0, 10, 20}},
      // The run at 35 s catches up the missed period; the deadlines at 20 s and 30 s passed
      // and are skipped.
      {"one overlong run: one run at once, then the next future deadline",
       std::nullopt,
       10,
       {35, 1},
       {},
       {0, 35, 40, 50}},
      {"a run that always overruns is never back to back twice",
       std::nullopt,
       10,
       {35},
       {},
       {0, 35, 80, 120, 160}},
      {"an interval change applies from the deadline after the current run",
       std::nullopt,
       60,
       {5},
       {10},
       {0, 10, 20}},
      {"... or at once when that deadline has passed",
       std::nullopt,
       60,
       {15, 1},
       {10},
       {0, 15, 20, 30}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock::reset();
    auto action = std::make_shared<ScheduledAction>(ctx, c.delay);
    action->interval = c.interval;
    action->durations = c.durations;
    action->intervalsSetByRun = c.intervalsSetByRun;
    Task task(action);
    task.start();
    ASSERT_TRUE(runUntil([&] { return action->starts.size() >= c.starts.size(); }));
    EXPECT_EQ(c.starts, action->starts);
    ASSERT_FALSE(action->values.empty());
    EXPECT_EQ(std::nullopt, action->values[0]);  // an empty result is handed over too
    task.requestStop();
    ASSERT_TRUE(runUntil([&] { return action->isStopped(); }));
  }
}

TEST_F(RunLoop, AStopInTheWaitEndsTheLoopAtOnce) {
  auto action = std::make_shared<ScheduledAction>(ctx, std::nullopt);
  action->interval = 60;
  Task task(action);
  task.start();
  ASSERT_TRUE(runUntilSecond(5));
  EXPECT_TRUE(stopAtOnce(task, action));
  EXPECT_EQ(1U, action->starts.size());
  const auto cancelled = logs.sink().find("Task ScheduledAction cancelled");
  ASSERT_EQ(1U, cancelled.size());
  EXPECT_EQ(spdlog::level::info, cancelled[0].level);
}

TEST_F(RunLoop, AStopDuringTheStartDelayRunsNothingAndARestartWaitsItAgain) {
  auto action = std::make_shared<ScheduledAction>(ctx, 15s);
  Task task(action);
  task.start();
  ASSERT_TRUE(runUntilSecond(5));
  EXPECT_TRUE(stopAtOnce(task, action));
  EXPECT_TRUE(action->starts.empty());
  EXPECT_EQ(1U, logs.sink().count("Task ScheduledAction cancelled"));
  task.start();
  ASSERT_TRUE(runUntil([&] { return !action->starts.empty(); }));
  EXPECT_EQ(std::vector<std::int64_t>{20}, action->starts);
}

// A result that arrives after the stop is dropped, whether the work ends by the cancellation
// or returns its result regardless; no wait follows.
TEST_F(RunLoop, AStopDuringTheWorkDropsItsResult) {
  for (bool finishWhenCancelled : {false, true}) {
    SCOPED_TRACE(finishWhenCancelled ? "work returns anyway" : "work cancelled");
    test::DemLogs caseLogs;
    VirtualClock::reset();
    auto action = std::make_shared<ScheduledAction>(ctx, std::nullopt);
    action->durations = {0, 30};
    action->finishWhenCancelled = finishWhenCancelled;
    Task task(action);
    task.start();
    ASSERT_TRUE(runUntilSecond(15));  // inside the second run (10 s to 40 s)
    ASSERT_EQ(2U, action->starts.size());
    EXPECT_TRUE(stopAtOnce(task, action));
    EXPECT_EQ(1U, action->values.size());
    EXPECT_EQ(2U, action->starts.size());
    EXPECT_EQ(finishWhenCancelled ? 0U : 1U,
              caseLogs.sink().count("Task ScheduledAction cancelled"));
  }
}

TEST_F(RunLoop, AFailedRunIsLoggedAndTheNextComesOnSchedule) {
  auto action = std::make_shared<ScheduledAction>(ctx, std::nullopt);
  action->durations = {2};
  action->throwOnRun = 0;
  Task task(action);
  task.start();
  ASSERT_TRUE(runUntil([&] { return action->starts.size() >= 3; }));
  EXPECT_EQ((std::vector<std::int64_t>{0, 10, 20}), action->starts);
  const auto failed = logs.sink().find("Task ScheduledAction failed: boom");
  ASSERT_EQ(1U, failed.size());
  EXPECT_EQ(spdlog::level::warn, failed[0].level);
  EXPECT_TRUE(action->isRunning());
  EXPECT_TRUE(stopAtOnce(task, action));
}

TEST_F(RunLoop, APlainWorkFunctionHandsOverItsResults) {
  auto action = std::make_shared<PlainAction>(ctx);
  Task task(action);
  task.start();
  ASSERT_TRUE(runUntil([&] { return action->values.size() >= 2; }));
  EXPECT_EQ((std::vector<std::optional<int>>{1, 2}), action->values);
  EXPECT_EQ(60, VirtualClock::seconds());
  task.requestStop();
  EXPECT_TRUE(runUntil([&] { return action->isStopped(); }, 0s));
}

// A destination asking for runs 0 s apart gets the floor of 1 s; every result reaches setValue
// whole, of either kind, and an empty one too.
TEST_F(RunLoop, AProbeHandsOverItsResultsWhole) {
  ::proto::SyntheticProbingDestinations destination;
  destination.set_host("10.0.0.1");
  destination.set_id(7);
  destination.set_interval_user(0);
  auto probe = std::make_shared<ResultProbe>(ctx, destination);
  EXPECT_EQ(1U, logs.sink().count("probe 7: interval of 0 s is below 1 s, using 1 s"));
  Task task(probe);
  task.start();
  ASSERT_TRUE(runUntil([&] { return probe->handed.size() >= 3; }));
  EXPECT_EQ((std::vector<std::int64_t>{15, 16, 17}), probe->starts);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(wireForm(probe->results[i]), wireForm(probe->handed[i]));
  EXPECT_NE(wireForm(probe->handed[0]), wireForm(probe->handed[1]));
  task.requestStop();
  EXPECT_TRUE(runUntil([&] { return probe->isStopped(); }, 0s));
}

TEST(NextDeadline, HasNoDivisionByAZeroInterval) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  bool catchUp = false;
  EXPECT_EQ(start + 100s, detail::nextDeadline(start, 0s, start + 100s, catchUp));
  EXPECT_EQ(start + 100s, detail::nextDeadline(start, -5s, start + 100s, catchUp));
}

}  // namespace vesk::dem::run_loop_test
