#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Action.h"
#include "ProbeMgr.h"
#include "dem_logs.h"
#include "test_support.h"

// Not in an anonymous namespace: g++ warns about coroutine frames that hold such types.
namespace vesk::dem::probe_mgr_test {

using namespace std::chrono_literals;
using ::vesk::test::eventually;
using Clock = std::chrono::steady_clock;

// What the test sees of, and decides for, one fake probe task: a start is counted (or fails),
// a stop is only asked for and completes when the test says so.
struct Probe {
  std::atomic<int> starts{0};
  std::atomic<int> stopRequests{0};
  std::atomic<bool> stopped{true};  // a new action is stopped
  std::atomic<bool> failStart{false};
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::vector<Clock::time_point> checks;  // when its stopped state was asked, guarded by mutex

  void finishStop() { stopped = true; }
  std::vector<Clock::time_point> checkTimes() {
    std::lock_guard lock(mutex);
    return checks;
  }
};

class FakeProbeTask final : public Task::TaskConcept {
 public:
  explicit FakeProbeTask(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~FakeProbeTask() override { probe_->released = true; }
  FakeProbeTask(const FakeProbeTask&) = delete;
  FakeProbeTask& operator=(const FakeProbeTask&) = delete;

  void start() override {
    if (probe_->failStart) throw std::runtime_error("no socket");
    ++probe_->starts;
    probe_->stopped = false;
  }
  void requestStop() override { ++probe_->stopRequests; }
  bool isRunning() const override { return !probe_->stopped; }
  bool isStopped() const override {
    std::lock_guard lock(probe_->mutex);
    probe_->checks.push_back(Clock::now());
    return probe_->stopped;
  }
  void markStarted() override {}
  void markStopped() override {}
  std::optional<std::chrono::seconds> startDelay() const override { return 15s; }
  std::string_view typeName() const override { return "FakeProbe"; }

 private:
  std::shared_ptr<Probe> probe_;
};

class ProbeMgrTest : public ::testing::Test {
 protected:
  static std::pair<std::shared_ptr<Probe>, std::shared_ptr<Task>> makeProbe() {
    auto probe = std::make_shared<Probe>();
    return {probe, std::make_shared<Task>(std::make_unique<FakeProbeTask>(probe))};
  }
  std::shared_ptr<Probe> add() {
    auto [probe, task] = makeProbe();
    mgr->addPendingProbe(std::move(task));
    return probe;
  }

  test::DemLogs logs;
  DualContext ctx;
  std::shared_ptr<ProbeMgr> mgr = std::make_shared<ProbeMgr>(ctx);
};

TEST_F(ProbeMgrTest, ApplyingASetStopsTheRunningAndStartsOnlyTheNew) {
  EXPECT_TRUE(mgr->allProbesStopped());
  const auto a = add();
  const auto b = add();
  EXPECT_TRUE(mgr->allProbesStopped());  // never started
  mgr->startPendingProbes();
  EXPECT_EQ(1, a->starts.load());
  EXPECT_EQ(1, b->starts.load());
  EXPECT_FALSE(mgr->allProbesStopped());

  mgr->stopRunningProbes();
  const auto c = add();
  mgr->startPendingProbes();
  EXPECT_EQ(1, a->stopRequests.load());
  EXPECT_EQ(1, b->stopRequests.load());
  EXPECT_EQ(0, c->stopRequests.load());
  EXPECT_EQ(1, a->starts.load());
  EXPECT_EQ(1, c->starts.load());
  EXPECT_EQ(3U, mgr->probeCount());

  a->finishStop();
  b->finishStop();
  EXPECT_TRUE(eventually([&] { return mgr->probeCount() == 1; }));
  EXPECT_TRUE(a->released && b->released);
  EXPECT_FALSE(c->released);
}

// The drain polls every 50 ms on the pool; a second stop while it is under way starts no second
// one (checks of a probe would then come closer together), and the drain also takes the probes
// that stopped later. A probe that never stops stays listed and keeps the drain polling.
TEST_F(ProbeMgrTest, OneDrainAtATime) {
  const auto stuck = add();
  mgr->startPendingProbes();
  mgr->stopRunningProbes();
  const auto later = add();
  mgr->startPendingProbes();
  mgr->stopRunningProbes();
  later->finishStop();
  ASSERT_TRUE(eventually([&] { return mgr->probeCount() == 1; }));
  ASSERT_TRUE(eventually([&] { return stuck->checkTimes().size() >= 6; }));
  EXPECT_EQ(1U, mgr->probeCount());
  const std::vector<Clock::time_point> checks = stuck->checkTimes();
  for (size_t i = 1; i < checks.size(); ++i) {
    EXPECT_GE(checks[i] - checks[i - 1], 45ms) << "check " << i;
  }
  stuck->finishStop();
  EXPECT_TRUE(eventually([&] { return mgr->probeCount() == 0; }));
}

TEST_F(ProbeMgrTest, ShutdownDropsPendingProbesAndRefusesLaterOnes) {
  const auto running = add();
  mgr->startPendingProbes();
  const auto pending = add();
  mgr->shutdown();
  EXPECT_EQ(1, running->stopRequests.load());
  EXPECT_EQ(0, pending->starts.load());
  EXPECT_TRUE(pending->released);
  EXPECT_EQ(1U, mgr->probeCount());  // only the stopping one

  for (int round = 0; round < 2; ++round) {
    if (round == 1) mgr->shutdown();  // a second shutdown changes nothing
    auto [probe, refused] = makeProbe();
    mgr->addPendingProbe(std::move(refused));
    EXPECT_NE(nullptr, refused);  // left to the caller, who releases it
    EXPECT_EQ(0, probe->starts.load());
  }
  const auto dropped = logs.sink().find("ProbeMgr not accepting probes, dropping");
  ASSERT_EQ(2U, dropped.size());
  EXPECT_EQ(spdlog::level::debug, dropped[0].level);
  EXPECT_EQ("prob", dropped[0].logger);
  EXPECT_EQ(1U, mgr->probeCount());

  // Nothing runs any more, and no drain takes the stopping probe after the shutdown.
  mgr->stopRunningProbes();
  EXPECT_EQ(1, running->stopRequests.load());
  running->finishStop();
  EXPECT_TRUE(mgr->allProbesStopped());
  std::this_thread::sleep_for(150ms);  // three drain periods: nothing may happen meanwhile
  EXPECT_EQ(1U, mgr->probeCount());
  EXPECT_TRUE(running->checkTimes().size() <= 1U);  // only allProbesStopped asked
}

TEST_F(ProbeMgrTest, AFailedStartIsLeftForTheDrain) {
  const auto failing = add();
  failing->failStart = true;
  const auto next = add();
  mgr->startPendingProbes();
  EXPECT_EQ(1, next->starts.load());
  const auto failed =
      logs.sink().find("Failed to start probe, leaving it for drain: error=no socket");
  ASSERT_EQ(1U, failed.size());
  EXPECT_EQ(spdlog::level::err, failed[0].level);
  EXPECT_EQ("prob", failed[0].logger);

  mgr->stopRunningProbes();
  EXPECT_EQ(1, failing->stopRequests.load());
  next->finishStop();
  EXPECT_TRUE(eventually([&] { return mgr->probeCount() == 0; }));
}

// The drain holds the manager only during a pass: released by its owner while the drain waits,
// the manager goes (asking its running probes to stop) and the drain's next pass ends it.
TEST_F(ProbeMgrTest, AManagerReleasedWhileADrainWaits) {
  const auto stuck = add();
  mgr->startPendingProbes();
  mgr->stopRunningProbes();
  const auto running = add();
  mgr->startPendingProbes();
  ASSERT_TRUE(eventually([&] { return !stuck->checkTimes().empty(); }));
  const std::weak_ptr<ProbeMgr> watch = mgr;
  mgr.reset();
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(1, running->stopRequests.load());
  EXPECT_TRUE(stuck->released && running->released);
  const size_t checks = stuck->checkTimes().size();
  std::this_thread::sleep_for(150ms);  // three drain periods: the drain has ended
  EXPECT_EQ(checks, stuck->checkTimes().size());
}

// With real probe-like tasks: the stop reaches each run on the loop thread (cancelling its start
// delay), and the drain releases the probes once they report stopped.
class DelayedProbe : public Action<IOExecutionPolicy> {
 public:
  static constexpr std::string_view kTaskName = "DelayedProbe";
  explicit DelayedProbe(DualContext& ctx) : Action(ctx, std::chrono::seconds(15)) {}
  boost::asio::awaitable<void> workImpl() { co_return; }
  std::int64_t getInterval() const { return 60; }
  void stopImpl() {}
};

TEST_F(ProbeMgrTest, RealTasksAreStoppedAndDrained) {
  ctx.run();
  std::vector<std::weak_ptr<DelayedProbe>> probes;
  for (int i = 0; i < 20; ++i) {
    auto probe = std::make_shared<DelayedProbe>(ctx);
    probes.push_back(probe);
    mgr->addPendingProbe(std::make_shared<Task>(std::move(probe)));
  }
  mgr->startPendingProbes();
  EXPECT_FALSE(mgr->allProbesStopped());
  mgr->stopRunningProbes();
  EXPECT_TRUE(eventually([&] { return mgr->probeCount() == 0; }));
  EXPECT_TRUE(eventually([&] {
    return std::all_of(probes.begin(), probes.end(), [](const auto& p) { return p.expired(); });
  }));
  ctx.stop();
}

}  // namespace vesk::dem::probe_mgr_test
