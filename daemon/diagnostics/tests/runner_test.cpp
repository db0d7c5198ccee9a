// The runner with fake checks: the deadline, the order and the duplicates of the final list, a
// throwing check, a stop, and a check that never returns while run does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DiagnosticRunner.h"
#include "InternetChecks.h"
#include "check_fakes.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using namespace std::chrono_literals;

struct FakeCheck : IDiagnosticCheck {
  enum class Kind { sleep, throwStd, throwOther, block, misnamed };
  FakeCheck(std::string checkId, Kind checkKind, std::chrono::milliseconds sleep = 0ms,
            std::shared_ptr<std::latch> gate = nullptr)
      : checkId(std::move(checkId)), kind(checkKind), sleepFor(sleep), latch(std::move(gate)) {}

  std::string id() const override { return checkId; }
  std::string title() const override { return "Title of " + checkId; }
  std::string description() const override { return ""; }
  bool isApplicable(bool tunnelConnected) const override {
    return !onlyConnected || tunnelConnected;
  }
  CheckResult run(const DiagnosticRunOptions&) const override {
    ++runs;
    switch (kind) {
      case Kind::sleep:
        std::this_thread::sleep_for(sleepFor);
        break;
      case Kind::throwStd:
        throw std::runtime_error("probe exploded");
      case Kind::throwOther:
        throw 42;
      case Kind::block:
        latch->wait();
        break;
      case Kind::misnamed:
        return {"other.id", "Other title", CheckStatus::warn, "odd", "", "", true};
    }
    return checkResult(CheckStatus::pass, "fine " + checkId, "");
  }

  std::string checkId;
  Kind kind;
  std::chrono::milliseconds sleepFor;
  std::shared_ptr<std::latch> latch;
  bool onlyConnected = false;
  mutable std::atomic<int> runs{0};
};

using Kind = FakeCheck::Kind;

DiagnosticRunner runnerOf(DiagnosticRunner::Checks checks) {
  std::shared_ptr<DiagEnvironmentBase> env = test::ScriptedEnvironment::make();
  return DiagnosticRunner(env, std::move(checks),
                          [](DiagEnvironmentBase*) { return DiagnosticRunner::Checks{}; });
}

DiagnosticRunOptions optionsWithin(std::chrono::milliseconds limit) {
  DiagnosticRunOptions options;
  options.timeLimitMs = static_cast<uint64_t>(limit.count());
  return options;
}

class Runner : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(DiagnosticRunner::joinAbandonedChecks(10s)); }
};

TEST_F(Runner, FinalListInRegistryOrderWithDuplicatesDroppedAndFailuresSkipped) {
  auto connectedOnly = std::make_shared<FakeCheck>("only.connected", Kind::sleep);
  connectedOnly->onlyConnected = true;
  auto runner = runnerOf({std::make_shared<FakeCheck>("a", Kind::sleep, 30ms),
                          std::make_shared<FakeCheck>("b", Kind::throwStd), nullptr, connectedOnly,
                          std::make_shared<FakeCheck>("a", Kind::throwStd),
                          std::make_shared<FakeCheck>("c", Kind::throwOther),
                          std::make_shared<FakeCheck>("d", Kind::misnamed)});
  int calls = 0;
  std::vector<CheckResult> got;
  runner.run(optionsWithin(5000ms),
             [&](const std::vector<CheckResult>& r) {
               ++calls;
               got = r;
             },
             {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(connectedOnly->runs, 0);
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[0].status, CheckStatus::pass);
  EXPECT_EQ(got[0].title, "Title of a");
  EXPECT_EQ(got[1].id, "b");
  EXPECT_EQ(got[1].status, CheckStatus::skipped);
  EXPECT_EQ(got[1].summary, "Diagnostic check could not complete.");
  EXPECT_EQ(got[1].evidence, "probe exploded");
  EXPECT_EQ(got[2].evidence, "Unknown diagnostic probe error.");
  EXPECT_EQ(got[3].id, "d");
  EXPECT_EQ(got[3].title, "Title of d");
  EXPECT_EQ(got[3].status, CheckStatus::warn);
}

TEST_F(Runner, NoApplicableCheckGivesAnEmptyList) {
  auto check = std::make_shared<FakeCheck>("x", Kind::sleep);
  check->onlyConnected = true;
  auto runner = runnerOf({check});
  int calls = 0;
  runner.run(optionsWithin(5000ms),
             [&](const std::vector<CheckResult>& r) {
               ++calls;
               EXPECT_TRUE(r.empty());
             },
             {});
  EXPECT_EQ(calls, 1);
}

// Eight slow checks fill the pool past the deadline: the ninth never runs, all stay timed out.
TEST_F(Runner, ChecksQueuedOrRunningAtTheDeadlineAreTimedOut) {
  DiagnosticRunner::Checks checks;
  for (int i = 0; i < 8; ++i)
    checks.push_back(std::make_shared<FakeCheck>("slow." + std::to_string(i), Kind::sleep, 600ms));
  auto queued = std::make_shared<FakeCheck>("queued", Kind::sleep);
  checks.push_back(queued);
  auto runner = runnerOf(checks);
  std::vector<CheckResult> got;
  const auto start = std::chrono::steady_clock::now();
  runner.run(optionsWithin(150ms), [&](const std::vector<CheckResult>& r) { got = r; }, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);  // the stragglers are not awaited
  ASSERT_EQ(got.size(), 9U);
  for (const auto& result : got) {
    EXPECT_EQ(result.status, CheckStatus::timed_out) << result.id;
    EXPECT_EQ(result.summary,
              "Diagnostic check did not complete before the time limit (it may not have started).");
    EXPECT_TRUE(result.show_in_ui);
  }
  EXPECT_TRUE(DiagnosticRunner::joinAbandonedChecks(10s));
  EXPECT_EQ(queued->runs, 0);
}

// A check that never returns is abandoned at the deadline; the runner and the environment may
// go while it still runs, and it is joined once released.
TEST_F(Runner, BlockedCheckIsAbandonedAtTheDeadline) {
  auto gate = std::make_shared<std::latch>(1);
  auto blocked = std::make_shared<FakeCheck>("blocked", Kind::block, 0ms, gate);
  std::vector<CheckResult> got;
  {
    auto runner = runnerOf({std::make_shared<FakeCheck>("quick", Kind::sleep), blocked});
    runner.run(optionsWithin(200ms), [&](const std::vector<CheckResult>& r) { got = r; }, {});
  }
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].status, CheckStatus::pass);
  EXPECT_EQ(got[1].status, CheckStatus::timed_out);
  EXPECT_EQ(blocked->runs, 1);
  EXPECT_FALSE(DiagnosticRunner::joinAbandonedChecks(50ms));  // still on its latch: left running
  gate->count_down();
  blocked.reset();
}

TEST_F(Runner, StopEndsTheWaitAndSuppressesTheCallback) {
  auto gate = std::make_shared<std::latch>(1);
  auto blocked = std::make_shared<FakeCheck>("blocked", Kind::block, 0ms, gate);
  auto runner = runnerOf({blocked});
  std::stop_source stop;
  int calls = 0;
  auto done = std::async(std::launch::async, [&] {
    runner.run(
        optionsWithin(30000ms), [&](const std::vector<CheckResult>&) { ++calls; },
        stop.get_token());
  });
  EXPECT_TRUE(vesk::test::eventually([&] { return blocked->runs == 1; }));
  stop.request_stop();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls, 0);
  gate->count_down();
}

// Opened by the program's exit once the statics made after it was set up are destroyed. Never
// destroyed itself: it is used while the program exits.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};
ExitGate* exitGate = nullptr;

// Opens the gate and lets the checks still running read what they read next.
void openExitGate() {
  {
    const std::lock_guard<std::mutex> lock(exitGate->mutex);
    exitGate->open = true;
    exitGate->opened.notify_all();
  }
  DiagnosticRunner::joinAbandonedChecks(5s);
}

// Names the hosts file at once, or, gated, only once the gate opens (or a second has passed):
// the hosts-file check reads its domains right after that.
class GatedHostsEnvironment : public test::ScriptedEnvironment {
 public:
  static std::shared_ptr<GatedHostsEnvironment> make(bool gated) {
    return std::shared_ptr<GatedHostsEnvironment>(
        new GatedHostsEnvironment(std::make_unique<test::FakeProbes>(), gated));
  }
  std::string hostsFilePath() const override {
    ++asked;
    if (gated_) {
      std::unique_lock<std::mutex> lock(exitGate->mutex);
      exitGate->opened.wait_for(lock, 1s, [] { return exitGate->open; });
    }
    return "/dev/null";
  }
  mutable std::atomic<int> asked{0};

 private:
  GatedHostsEnvironment(std::unique_ptr<test::FakeProbes> probes, bool gated)
      : ScriptedEnvironment(std::move(probes)), gated_(gated) {}
  const bool gated_;
};

std::vector<CheckResult> runHostsCheck(const std::shared_ptr<GatedHostsEnvironment>& env,
                                       std::chrono::milliseconds limit) {
  DiagnosticRunner runner(env, {}, [](DiagEnvironmentBase* environment) {
    return DiagnosticRunner::Checks{std::make_shared<detail::HostsOverridesCheck>(environment)};
  });
  std::vector<CheckResult> got;
  runner.run(optionsWithin(limit), [&](const std::vector<CheckResult>& r) { got = r; }, {});
  return got;
}

// The last thing this test program does: a check of the catalogue abandoned at its run's
// deadline is still running when the program exits, and reads what it reads only after the
// exit has destroyed the statics made since the test began (an earlier run of the same check
// made whatever it makes). Nothing it reads may be gone by then: the sanitizer builds report a
// use after free.
TEST(RunnerAtExit, CheckStillRunningWhenTheProgramExits) {
  exitGate = new ExitGate;
  ASSERT_EQ(std::atexit(openExitGate), 0);
  const auto earlier = runHostsCheck(GatedHostsEnvironment::make(false), 5000ms);
  ASSERT_EQ(earlier.size(), 1U);
  EXPECT_EQ(earlier[0].status, CheckStatus::pass);

  auto env = GatedHostsEnvironment::make(true);
  const auto got = runHostsCheck(env, 50ms);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].status, CheckStatus::timed_out);
  EXPECT_EQ(env->asked, 1);
}

TEST_F(Runner, ThrowingCallbackReachesTheCaller) {
  auto runner = runnerOf({std::make_shared<FakeCheck>("a", Kind::sleep)});
  EXPECT_THROW(
      runner.run(optionsWithin(5000ms),
                 [](const std::vector<CheckResult>&) { throw std::runtime_error("x"); }, {}),
      std::runtime_error);
}

}  // namespace
}  // namespace vesk::diag
