#include "Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "Action.h"
#include "dem_logs.h"
#include "test_support.h"
#include "virtual_time.h"

// Not in an anonymous namespace: g++ warns about coroutine frames that hold such types.
namespace vesk::dem::task_test {

using namespace std::chrono_literals;
using test::VirtualClock;
using ::vesk::test::eventually;

// Runs of `duration` virtual seconds every 10 s; the interval can be made to fail.
class TimedAction : public Action<IOExecutionPolicy> {
 public:
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "TimedAction";
  explicit TimedAction(DualContext& ctx) : Action(ctx, std::nullopt) {}

  boost::asio::awaitable<void> workImpl() {
    starts.push_back(VirtualClock::seconds());
    co_await sleepFor<VirtualClock>(std::chrono::seconds(duration));
  }
  std::int64_t getInterval() const {
    if (failInterval) throw std::runtime_error("no interval");
    return 10;
  }
  void stopImpl() {}

  std::int64_t duration = 0;
  bool failInterval = false;
  std::vector<std::int64_t> starts;
};

using VirtualTask = test::VirtualTimeTest;

TEST(Task, AnEmptyTaskIsAStoppedTaskWithoutAction) {
  Task empty;
  Task nothingOwned(std::shared_ptr<TimedAction>{});
  for (Task* task : {&empty, &nothingOwned}) {
    task->start();
    task->requestStop();
    task->markStarted();
    EXPECT_FALSE(task->isRunning());
    EXPECT_TRUE(task->isStopped());
    EXPECT_EQ(std::nullopt, task->startDelay());
  }
}

TEST(Task, TypeNames) {
  EXPECT_EQ("TracerouteProbe", taskTypeName<TracerouteProbe>);
  EXPECT_EQ("PingProbe", taskTypeName<PingProbe>);
  EXPECT_EQ("TCPConnectProbe", taskTypeName<TCPConnectProbe>);
  EXPECT_EQ("DNSProbe", taskTypeName<DNSProbe>);
  EXPECT_EQ("HTTPProbe", taskTypeName<HTTPProbe>);
  EXPECT_EQ("HTTPSProbe", taskTypeName<HTTPSProbe>);
  EXPECT_EQ("GetConfigAction", taskTypeName<GetConfigAction>);
  EXPECT_EQ("ReportPublisher", taskTypeName<ReportPublisher>);
  EXPECT_EQ("TelemetryPublisher", taskTypeName<TelemetryPublisher>);
  EXPECT_EQ("HWMetricAction", taskTypeName<HWMetricAction>);
  DualContext ctx;
  TimedAction owned(ctx);
  EXPECT_EQ("TimedAction", Task(owned).typeName());
  EXPECT_EQ("TimedAction", Task(std::make_shared<TimedAction>(ctx)).typeName());
}

TEST_F(VirtualTask, TwoStartsRunOneLoop) {
  TimedAction action(ctx);
  Task task(action);
  task.start();
  task.start();
  ASSERT_TRUE(runUntilSecond(25));
  EXPECT_EQ((std::vector<std::int64_t>{0, 10, 20}), action.starts);
  task.requestStop();
  EXPECT_TRUE(runUntil([&] { return action.isStopped(); }, 0s));
}

// The start is remembered and, once the old run has ended, gives exactly one new loop, which
// begins its schedule afresh.
TEST_F(VirtualTask, AStartDuringAStopGivesOneNewLoopAfterTheOldEnds) {
  TimedAction action(ctx);
  action.duration = 5;
  Task task(action);
  task.start();
  ASSERT_TRUE(runUntilSecond(2));
  task.requestStop();
  task.start();
  EXPECT_TRUE(task.isRunning());
  ASSERT_TRUE(runUntilSecond(25));
  EXPECT_EQ((std::vector<std::int64_t>{0, 2, 12, 22}), action.starts);
  EXPECT_EQ(1U, logs.sink().count("Task TimedAction cancelled"));
  task.requestStop();
  EXPECT_TRUE(runUntil([&] { return action.isStopped(); }, 0s));
}

TEST_F(VirtualTask, ALoopThatFailsIsLoggedAndEndsStopped) {
  TimedAction action(ctx);
  action.failInterval = true;
  Task task(action);
  task.start();
  ASSERT_TRUE(runUntil([&] { return action.isStopped(); }, 0s));
  EXPECT_EQ(1U, action.starts.size());
  const auto failed = logs.sink().find("Task TimedAction failed: no interval");
  ASSERT_EQ(1U, failed.size());
  EXPECT_EQ(spdlog::level::warn, failed[0].level);
}

// A run that waits until it is cancelled, on the real loop thread.
class WaitingAction : public Action<IOExecutionPolicy> {
 public:
  static constexpr std::string_view kTaskName = "WaitingAction";
  WaitingAction(DualContext& ctx, std::atomic<bool>* destroyedStopped)
      : Action(ctx, std::nullopt), destroyedStopped_(destroyedStopped) {}
  ~WaitingAction() override { *destroyedStopped_ = isStopped(); }
  WaitingAction(const WaitingAction&) = delete;
  WaitingAction& operator=(const WaitingAction&) = delete;

  boost::asio::awaitable<void> workImpl() {
    started = true;
    co_await sleepFor(1h);
  }
  std::int64_t getInterval() const { return 3600; }
  void stopImpl() {}

  std::atomic<bool> started{false};

 private:
  std::atomic<bool>* destroyedStopped_;
};

TEST(Task, AnOwningTaskDroppedDuringARunKeepsTheActionUntilTheRunHasEnded) {
  test::DemLogs logs;
  DualContext ctx;
  ctx.run();
  std::atomic<bool> destroyedStopped{false};
  auto action = std::make_shared<WaitingAction>(ctx, &destroyedStopped);
  const std::weak_ptr<WaitingAction> watch = action;
  const WaitingAction& running = *action;
  auto task = std::make_unique<Task>(std::move(action));
  task->start();
  ASSERT_TRUE(eventually([&] { return running.started.load(); }));
  task->requestStop();
  task.reset();
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  // Freed by the end of the run, after the end-of-run decision: never while still running.
  EXPECT_TRUE(destroyedStopped.load());
  EXPECT_EQ(1U, logs.sink().count("Task WaitingAction cancelled"));
  ctx.stop();
}

// Start and stop of one action from two threads at once, 10 000 rounds each. The action's
// stopImpl hands the reset of what its run uses to the loop thread, and the run holds its own
// reference to it: the pattern the module's actions follow.
class StressedAction : public Action<IOExecutionPolicy> {
 public:
  static constexpr std::string_view kTaskName = "StressedAction";
  StressedAction(DualContext& ctx, bool resetsOnStop)
      : Action(ctx, std::nullopt), resetsOnStop_(resetsOnStop) {}

  boost::asio::awaitable<void> workImpl() {
    if (++inRun > 1) overlapped = true;
    const std::shared_ptr<int> held = source_;  // the run's own reference
    if (held) ++*held;
    try {
      co_await sleepFor(std::chrono::milliseconds(1));
    } catch (...) {
      --inRun;
      throw;
    }
    --inRun;
    ++runs;
  }
  std::int64_t getInterval() const { return 0; }
  void stopImpl() {
    if (resetsOnStop_)
      boost::asio::post(executor(), [this] { source_ = std::make_shared<int>(0); });
  }

  std::atomic<int> inRun{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};

 private:
  const bool resetsOnStop_;
  std::shared_ptr<int> source_ = std::make_shared<int>(0);  // touched on the loop thread only
};

TEST(Task, StartAndStopFromTwoThreads) {
  DualContext ctx;
  ctx.run();
  StressedAction action(ctx, true);
  Task task(action);
  constexpr int kRounds = 10000;
  std::thread starter([&] {
    for (int i = 0; i < kRounds; ++i) task.start();
  });
  std::thread stopper([&] {
    for (int i = 0; i < kRounds; ++i) task.requestStop();
  });
  starter.join();
  stopper.join();
  task.requestStop();
  ASSERT_TRUE(eventually([&] { return action.isStopped(); }, 30s));
  EXPECT_FALSE(action.overlapped.load());
  // Nothing of the action is in use on the loop thread any more.
  std::promise<void> drained;
  boost::asio::post(ctx.ioContext(), [&] { drained.set_value(); });
  drained.get_future().get();
  ctx.stop();
}

// Waits without sleeping (the race below lasts microseconds), for at most ten seconds.
bool spinUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A module action is owned by the module, which frees it as soon as its task reports stopped,
// while the loop thread may still be leaving the end of the run: at once when its stopImpl hands
// nothing to the loop thread, else through releaseOnLoop (a reset handed over can come after the
// run has ended by itself).
TEST(Task, AModuleActionFreedAsSoonAsItReportsStopped) {
  DualContext ctx;
  ctx.run();
  for (bool resetsOnStop : {false, true}) {
    SCOPED_TRACE(resetsOnStop ? "released on the loop" : "freed at once");
    for (int round = 0; round < 500; ++round) {
      auto action = std::make_unique<StressedAction>(ctx, resetsOnStop);
      Task task(*action);
      task.start();
      if (round % 2 == 0) {
        ASSERT_TRUE(spinUntil([&] { return action->runs.load() > 0; }));
      }
      task.requestStop();
      ASSERT_TRUE(spinUntil([&] { return task.isStopped(); }));
      if (resetsOnStop) {
        releaseOnLoop(std::move(action));
      } else {
        action.reset();
      }
    }
  }
  ctx.stop();
}

}  // namespace vesk::dem::task_test
