// The periodic run loop every action runs as: the start delay once, then one run (workImpl, its
// result handed to setValue) per period at a fixed rate measured from the start of each period,
// until a stop has been requested. How the loop ended goes to the run's completion (Task.h).
//
// An action type's timers run on steady_clock unless it names another clock as `LoopClock`
// (tests use a manual clock).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "TaskHelpers.h"
#include "TaskNames.h"

namespace vesk::dem::detail {

template <typename T, typename = void>
struct LoopClockOf {
  using type = std::chrono::steady_clock;
};
template <typename T>
struct LoopClockOf<T, std::void_t<typename T::LoopClock>> {
  using type = typename T::LoopClock;
};
template <typename T>
using LoopClock = typename LoopClockOf<T>::type;

// What one workImpl call yields: an awaitable of the result, or the result itself.
template <typename Call>
struct WorkTraits {
  static constexpr bool kAwaitable = false;
  using Result = Call;
};
template <typename R, typename Executor>
struct WorkTraits<boost::asio::awaitable<R, Executor>> {
  static constexpr bool kAwaitable = true;
  using Result = R;
};
template <typename T>
using WorkCall = decltype(std::declval<T&>().workImpl());
template <typename T>
using WorkResult = typename WorkTraits<WorkCall<T>>::Result;

template <typename T>
boost::asio::awaitable<WorkResult<T>> work(T& action) {
  if constexpr (WorkTraits<WorkCall<T>>::kAwaitable) {
    co_return co_await action.workImpl();
  } else {
    co_return action.workImpl();
  }
}

// The deadline of the next run after a run whose period began at periodStart: periodStart +
// interval, fixed rate with the phase kept, so a changed interval applies from the deadline after
// the current run. A run that ended past that deadline is followed by one run at once (the
// missed period's) unless the run that just ended was itself such a late one; then the deadlines
// already passed are skipped to the first one in the future, so a run that always overruns (a
// long traceroute) never gives a chain of back-to-back runs. catchUpAllowed carries that from
// one call to the next (true at the start). An interval of 0 or less runs back to back.
template <typename TimePoint>
TimePoint nextDeadline(TimePoint periodStart, std::chrono::seconds interval, TimePoint now,
                       bool& catchUpAllowed) {
  if (interval <= std::chrono::seconds::zero()) return now;
  const TimePoint deadline = periodStart + interval;
  if (now < deadline) {
    catchUpAllowed = true;
    return deadline;
  }
  if (catchUpAllowed) {
    catchUpAllowed = false;
    return deadline;
  }
  const auto periodsPassed = (now - periodStart) / interval;
  return periodStart + (periodsPassed + 1) * interval;
}

// One run with its own error handling: what it throws is logged, never passed to the loop.
template <typename T>
boost::asio::awaitable<void> runOnce(std::shared_ptr<T> self) {
  using State = typename T::State;
  try {
    if constexpr (std::is_void_v<WorkResult<T>>) {
      co_await work(*self);
    } else {
      WorkResult<T> result = co_await work(*self);
      // A stop asked while the work ran: the result is dropped.
      if (self->state() != State::Running) co_return;
      // setValue runs in a coroutine of its own on the loop's I/O context, and the run goes on
      // only when it has returned. (Named first: g++ 12 may destroy a temporary of a co_await
      // expression twice.)
      boost::asio::awaitable<void> handOver = boost::asio::co_spawn(
          self->executor(),
          [self, value = std::move(result)]() -> boost::asio::awaitable<void> {
            self->setValue(value);
            co_return;
          },
          boost::asio::use_awaitable);
      co_await std::move(handOver);
    }
  } catch (...) {
    logTaskError(taskTypeName<T>, std::current_exception());
  }
}

template <typename T>
boost::asio::awaitable<void> runLoop(std::shared_ptr<T> self) {
  using Clock = LoopClock<T>;
  using State = typename T::State;
  // A stop that came before the loop began (its emission found no run to cancel) ends it here
  // rather than after the start delay.
  if (self->state() != State::Running) co_return;
  if (const auto delay = self->startDelay()) co_await sleepFor<Clock>(*delay);
  typename Clock::time_point periodStart = Clock::now();
  bool catchUpAllowed = true;
  for (;;) {
    if (self->state() != State::Running) co_return;
    std::shared_ptr<T> run = self;  // each run holds the action too
    co_await runOnce(std::move(run));
    if (self->state() == State::StopRequested) co_return;
    const std::chrono::seconds interval{self->getInterval()};
    const typename Clock::time_point now = Clock::now();
    const typename Clock::time_point deadline =
        nextDeadline(periodStart, interval, now, catchUpAllowed);
    // A deadline already reached still passes once through the I/O context.
    co_await sleepFor<Clock>(deadline > now ? deadline - now : Clock::duration::zero());
    periodStart = deadline;
  }
}

}  // namespace vesk::dem::detail
