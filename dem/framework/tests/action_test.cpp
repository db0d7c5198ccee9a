/*
 * Drives an action through its starts, stops and run ends without any real run, and checks the
 * state, the returned signal, the stopImpl calls and the emissions after each step. Most of these
 * tests leave the context unrun and poll it from the test thread, so a posted emission arrives at
 * a known point; one runs the real loop to check which thread emits. The remaining tests feed the
 * logging and interval helpers a table of inputs and compare the captured log lines.
 */
#include "Action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TaskHelpers.h"
#include "dem_logs.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using ::vesk::test::eventually;

// An action with no work of its own: it counts the calls of stopImpl and can be told to fail in it
// with a standard exception or with a plain int, which takes a different catch path.
class StoppableAction : public Action<IOExecutionPolicy> {
 public:
  enum class Throw { Nothing, StandardException, Integer };
  explicit StoppableAction(DualContext& ctx) : Action(ctx, std::nullopt) {}

  void stopImpl() {
    // Counted before the throw, so a failing call counts too.
    ++stopImplCalls;
    if (throws == Throw::StandardException) throw std::runtime_error("stuck");
    if (throws == Throw::Integer) throw 5;
  }

  int stopImplCalls = 0;
  Throw throws = Throw::Nothing;
};

using State = StoppableAction::State;
using Signal = StoppableAction::Signal;

// Counts the terminal emissions a signal receives.
std::shared_ptr<std::atomic<int>> countEmissions(const std::shared_ptr<Signal>& signal) {
  // The handler shares ownership of the counter, so the count stays readable after the signal is
  // gone, and the handler stays valid if the test drops its pointer first.
  auto count = std::make_shared<std::atomic<int>>(0);
  signal->slot().assign([count](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::terminal) ++*count;
  });
  return count;
}

// The context is not run: the test thread serves its I/O context, so emissions happen when the
// test polls.
void serve(DualContext& ctx) {
  // A poll that runs out of work leaves the context stopped, and a later poll would then return
  // without running anything. The restart makes repeated calls work, as in the table test, which
  // serves before and after its event.
  ctx.ioContext().restart();
  ctx.ioContext().poll();
}

// Starting points as the test builds them. RestartPending is no separate value of state(): the
// action still reports StopRequested there, and isRunning() being true tells the two apart.
enum class From { Stopped, Running, StopRequested, RestartPending };
enum class Event { TryStart, RequestStop, OnRunFinished, MarkStarted, MarkStopped };

// One transition: the starting point, the event, and what must be seen afterwards. The two counts
// cover the event alone, without what the setup caused.
struct Row {
  const char* name;
  From from;
  Event event;
  State to;
  bool isRunning;  // Running, or a restart pending
  bool newSignal;  // the event returned a fresh signal
  int stopImplCalls;
  int emissions;  // on the signal of the run in progress
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ActionStateTable : public ::testing::TestWithParam<Row> {};

// Reaches the starting point through the public calls, applies one event and compares every
// column. For RestartPending the setup is tryStart, requestStop, tryStart: the first start yields
// the current signal, the second yields null because the old run has not ended.
TEST_P(ActionStateTable, Transition) {
  const Row& row = GetParam();
  DualContext ctx;
  StoppableAction action(ctx);
  std::shared_ptr<Signal> current;
  if (row.from != From::Stopped) current = action.tryStart();
  if (row.from == From::StopRequested || row.from == From::RestartPending) {
    action.requestStop(action);
  }
  if (row.from == From::RestartPending) {
    ASSERT_EQ(nullptr, action.tryStart());
  }
  // Delivers the emission of a setup stop before the counter is attached. Otherwise
  // RestartPendingStop would count 1 instead of the expected 0.
  serve(ctx);
  const auto emissions = current ? countEmissions(current) : nullptr;
  // A setup stop has already called stopImpl once, so the check below uses the difference.
  const int stopImplBefore = action.stopImplCalls;

  std::shared_ptr<Signal> returned;
  switch (row.event) {
    case Event::TryStart:
      returned = action.tryStart();
      break;
    case Event::RequestStop:
      action.requestStop(action);
      break;
    case Event::OnRunFinished:
      returned = action.onRunFinished();
      break;
    case Event::MarkStarted:
      action.markStarted();
      break;
    case Event::MarkStopped:
      action.markStopped();
      break;
  }
  // The stop posts its emission instead of making it inside requestStop; without this poll
  // RunningStop would read 0 emissions instead of 1.
  serve(ctx);

  EXPECT_EQ(row.to, action.state());
  EXPECT_EQ(row.to == State::Stopped, action.isStopped());
  EXPECT_EQ(row.isRunning, action.isRunning());
  EXPECT_EQ(row.newSignal, returned != nullptr);
  if (returned) {
    // A restart must not reuse the signal of the run that ended. From Stopped there is no earlier
    // signal, and the comparison is against null.
    EXPECT_NE(current, returned);
  }
  EXPECT_EQ(row.stopImplCalls, action.stopImplCalls - stopImplBefore);
  // Without a run in progress there is no signal to count on, so the emissions column of the
  // Stopped rows is not checked.
  if (emissions) {
    EXPECT_EQ(row.emissions, emissions->load());
  }
}

// The lambda at the end makes the row name part of the test name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActionStateTable,
    ::testing::Values(
        // Two starts admit one run.
        Row{"StoppedStart", From::Stopped, Event::TryStart, State::Running, true, true, 0, 0},
        Row{"RunningStart", From::Running, Event::TryStart, State::Running, true, false, 0, 0},
        // A start during a stop is remembered ...
        Row{"StopRequestedStart", From::StopRequested, Event::TryStart, State::StopRequested, true,
            false, 0, 0},
        // ... and becomes a fresh signal when the run ends; the old one is not emitted again.
        Row{"RestartPendingRunEnds", From::RestartPending, Event::OnRunFinished, State::Running,
            true, true, 0, 0},
        // A stop during a stop withdraws the pending start; nothing else happens.
        Row{"RestartPendingStop", From::RestartPending, Event::RequestStop, State::StopRequested,
            false, false, 0, 0},
        Row{"StopRequestedStop", From::StopRequested, Event::RequestStop, State::StopRequested,
            false, false, 0, 0},
        Row{"RunningStop", From::Running, Event::RequestStop, State::StopRequested, false, false, 1,
            1},
        Row{"StoppedStop", From::Stopped, Event::RequestStop, State::Stopped, false, false, 0, 0},
        // A run that ends, asked to or by itself, leaves the action stopped.
        Row{"StopRequestedRunEnds", From::StopRequested, Event::OnRunFinished, State::Stopped,
            false, false, 0, 0},
        Row{"RunningRunEnds", From::Running, Event::OnRunFinished, State::Stopped, false, false, 0,
            0},
        Row{"StoppedMarkStarted", From::Stopped, Event::MarkStarted, State::Running, true, false, 0,
            0},
        Row{"RestartPendingMarkStopped", From::RestartPending, Event::MarkStopped, State::Stopped,
            false, false, 0, 0}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// The stop is requested on the test thread, yet the handler must run on the context's loop thread.
TEST(Action, TheStopIsEmittedOnTheLoopThread) {
  DualContext ctx;
  ctx.run();
  StoppableAction action(ctx);
  const std::shared_ptr<Signal> signal = action.tryStart();
  std::atomic<bool> emitted{false};
  std::thread::id emittedOn;
  // Assigned before the stop posts its emission, so the two never meet.
  signal->slot().assign([&](boost::asio::cancellation_type) {
    // Written before the atomic flag is set: the test thread reads this plain variable after it
    // has seen the flag, so the flag's store and load order the two accesses.
    emittedOn = std::this_thread::get_id();
    emitted = true;
  });
  action.requestStop(action);
  ASSERT_TRUE(eventually([&] { return emitted.load(); }));
  EXPECT_EQ(ctx.threadId(), emittedOn);
  // The handler refers to locals that are destroyed before the action and the context, so it is
  // removed while they still exist.
  signal->slot().clear();
}

// A failing stopImpl is logged and the stop goes on; without the "main" logger nothing is
// logged and the outcome is the same.
TEST(Action, AThrowingStopImplDoesNotStopTheStop) {
  struct Case {
    StoppableAction::Throw throws;
    const char* line;
  };
  for (bool withLogs : {true, false}) {
    for (const Case& c :
         {Case{StoppableAction::Throw::StandardException, "stopImpl failed: stuck"},
          Case{StoppableAction::Throw::Integer, "stopImpl failed with an unknown exception"}}) {
      SCOPED_TRACE(std::string(c.line) + (withLogs ? "" : ", no loggers"));
      // Declared before the context and the action, so the loggers outlive both.
      std::optional<test::DemLogs> logs;
      if (withLogs) logs.emplace();
      DualContext ctx;
      StoppableAction action(ctx);
      action.throws = c.throws;
      // The count must still reach 1: the exception may cost the rest of stopImpl, but not the
      // emission that ends the run.
      const auto emissions = countEmissions(action.tryStart());
      EXPECT_NO_THROW(action.requestStop(action));
      serve(ctx);
      EXPECT_EQ(State::StopRequested, action.state());
      EXPECT_EQ(1, emissions->load());
      if (withLogs) {
        const auto lines = logs->sink().find(c.line);
        ASSERT_EQ(1U, lines.size());
        EXPECT_EQ(spdlog::level::err, lines[0].level);
        EXPECT_EQ("main", lines[0].logger);
      }
    }
  }
}

// The action is destroyed between the request and the poll, and the test keeps the counter but no
// pointer to the signal. A count of 1 therefore shows that the posted emission keeps alive what it
// needs.
TEST(Action, AnEmissionOnItsWayOutlivesTheAction) {
  DualContext ctx;
  auto action = std::make_unique<StoppableAction>(ctx);
  const auto emissions = countEmissions(action->tryStart());
  action->requestStop(*action);
  action.reset();
  serve(ctx);
  EXPECT_EQ(1, emissions->load());
}

TEST(LogTaskError, OneLinePerKindOfEnd) {
  struct Case {
    const char* task;
    std::exception_ptr error;
    // Empty means that no line may be written, as for the null pointer.
    std::optional<spdlog::level::level_enum> level;
    std::string line;
  };
  const boost::system::system_error aborted(boost::asio::error::operation_aborted);
  // The expected line is built from this error's own what(), because its wording depends on the
  // platform.
  const boost::system::system_error refused(boost::asio::error::connection_refused);
  const std::vector<Case> cases{
      {"PingProbe", nullptr, std::nullopt, ""},
      {"PingProbe", std::make_exception_ptr(aborted), spdlog::level::info,
       "Task PingProbe cancelled"},
      {"TCPConnectProbe", std::make_exception_ptr(refused), spdlog::level::warn,
       std::string("Task TCPConnectProbe failed: ") + refused.what()},
      {"HTTPProbe", std::make_exception_ptr(std::runtime_error("boom")), spdlog::level::warn,
       "Task HTTPProbe failed: boom"},
      {"DNSProbe", std::make_exception_ptr(42), spdlog::level::warn,
       "Task DNSProbe failed with an unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Fresh for each case, so lines() holds this case's output alone; after the loop no capture is
    // left, which sets up the last check.
    test::DemLogs logs;
    logTaskError(c.task, c.error);
    const auto lines = logs.sink().lines();
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(1U, lines.size());
    EXPECT_EQ(c.line, lines[0].text);
    EXPECT_EQ(*c.level, lines[0].level);
    EXPECT_EQ("main", lines[0].logger);
  }
  // Without a "main" logger it still returns normally.
  EXPECT_NO_THROW(logTaskError("HTTPProbe", std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(IntervalFloor, IntervalsFromOutsideHaveAFloor) {
  struct Case {
    std::uint64_t seconds;
    std::chrono::seconds floor;
    std::int64_t expected;
    bool warned;
  };
  // Equality passes: 10 s against a floor of 10 stays 10 without a warning, while 9 becomes 10
  // with one. The largest unsigned value is capped at the largest signed one, also without a
  // warning, since it is not below the floor.
  for (const Case& c : {
           Case{0, kProbeIntervalFloor, 1, true},
           Case{1, kProbeIntervalFloor, 1, false},
           Case{9, kModuleIntervalFloor, 10, true},
           Case{10, kModuleIntervalFloor, 10, false},
           Case{600, kModuleIntervalFloor, 600, false},
           Case{std::numeric_limits<std::uint64_t>::max(), kProbeIntervalFloor,
                std::numeric_limits<std::int64_t>::max(), false},
       }) {
    SCOPED_TRACE(c.seconds);
    test::DemLogs logs;
    EXPECT_EQ(c.expected, intervalWithFloor(c.seconds, c.floor, kProbeLogger, "probe 7").count());
    const auto lines = logs.sink().lines();
    ASSERT_EQ(c.warned ? 1U : 0U, lines.size());
    if (c.warned) {
      EXPECT_EQ(spdlog::level::warn, lines[0].level);
      // The helper logs to the logger its caller names, not to "main".
      EXPECT_EQ("prob", lines[0].logger);
      EXPECT_NE(std::string::npos, lines[0].text.find("probe 7")) << lines[0].text;
    }
  }
}

}  // namespace
}  // namespace vesk::dem
