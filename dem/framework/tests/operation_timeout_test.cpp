#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OperationTimeout.h"

// Not in an anonymous namespace: g++ warns about coroutine frames that hold such types.
namespace vesk::dem::timeout_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

awaitable<void> finishAfter(std::chrono::milliseconds d) { co_await sleepFor(d); }

awaitable<void> throwAfter(std::chrono::milliseconds d) {
  co_await sleepFor(d);
  throw std::runtime_error("refused");
}

awaitable<void> finishIgnoringCancellation(std::chrono::milliseconds d) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await sleepFor(d);
}

struct Outcome {
  Clock::time_point start;  // before the caller is spawned, as the stop's timer
  std::optional<opFailure> result;
  Clock::duration elapsed{};
  bool nextAwaitAborted = false;
};

using Call = std::function<awaitable<std::optional<opFailure>>()>;

awaitable<void> awaitingCaller(Call call, Outcome& out) {
  awaitable<std::optional<opFailure>> raced = call();
  out.result = co_await std::move(raced);
  out.elapsed = Clock::now() - out.start;
  try {
    co_await sleepFor(1ms);
  } catch (const boost::system::system_error& e) {
    out.nextAwaitAborted = e.code() == boost::asio::error::operation_aborted;
  }
}

// Runs the call in a coroutine of its own; with stopAfter, the caller is stopped from outside
// (a terminal cancellation, as a task's stop) at that moment.
Outcome race(const Call& call, std::optional<std::chrono::milliseconds> stopAfter = {}) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  Outcome out;
  out.start = Clock::now();
  boost::asio::co_spawn(
      io, awaitingCaller(call, out),
      boost::asio::bind_cancellation_slot(stop.slot(), [](const std::exception_ptr&) {}));
  boost::asio::steady_timer stopper(io);
  if (stopAfter) {
    stopper.expires_after(*stopAfter);
    stopper.async_wait([&](const boost::system::error_code&) {
      stop.emit(boost::asio::cancellation_type::terminal);
    });
  }
  io.run();
  return out;
}

TEST(OperationWithTimeout, OutcomesAsValues) {
  const std::chrono::seconds generous{10};
  struct Case {
    const char* name;
    Call call;
    std::optional<opFailure> result;
    Clock::duration atLeast;
    Clock::duration below;
  };
  const std::vector<Case> cases{
      {"early finish", [&] { return operationWithTimeout(finishAfter(20ms), generous); },
       std::nullopt, 20ms, 5s},
      {"a throw", [] { return operationWithTimeout([] { return throwAfter(20ms); }, 10s); },
       opFailure::error, 20ms, 5s},
      {"a hang", [] { return operationWithTimeout([] { return finishAfter(1h); }, 50ms); },
       opFailure::timeout, 50ms, 5s},
      // The cancelled operation is waited for: the call lasts as long as it does.
      {"a hang that ignores cancellation",
       [] { return operationWithTimeout(finishIgnoringCancellation(300ms), 50ms); },
       opFailure::timeout, 300ms, 5s},
      // A limit of many years holds the expiry at the clock's end instead of wrapping round.
      {"a limit near the largest value",
       [] { return operationWithTimeout(finishAfter(20ms), std::chrono::seconds::max()); },
       std::nullopt, 20ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = race(c.call);
    EXPECT_EQ(c.result, out.result);
    EXPECT_GE(out.elapsed, c.atLeast);
    EXPECT_LT(out.elapsed, c.below);
    EXPECT_FALSE(out.nextAwaitAborted);
  }
}

// A stop of the awaiting task reaches both sides; the caller stays cancelled, so its next
// asynchronous step is refused.
TEST(OperationWithTimeout, AnOuterStopCancelsBothAndTheCallersNextAwait) {
  const Outcome out =
      race([] { return operationWithTimeout([] { return finishAfter(1h); }, 10s); }, 50ms);
  EXPECT_EQ(opFailure::error, out.result);
  EXPECT_GE(out.elapsed, 50ms);
  EXPECT_LT(out.elapsed, 5s);
  EXPECT_TRUE(out.nextAwaitAborted);
}

}  // namespace vesk::dem::timeout_test
