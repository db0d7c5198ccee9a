// A time limit around one asynchronous operation of a probe (one echo reply, one connect, one
// DNS answer): the operation and a timer race on the awaiting coroutine's executor; the first to
// finish decides, the other is cancelled and waited for, and the outcome comes back as a value,
// never as an exception. A caller that needs the error text catches inside its own operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "TaskHelpers.h"

namespace vesk::dem {

enum class opFailure : int {
  error = 0,    // the operation (or the timer) ended with an exception first
  timeout = 1,  // the limit expired before the operation finished
};

namespace detail {

template <typename Op>
boost::asio::awaitable<void> startOperation(Op op) {
  if constexpr (std::is_invocable_v<Op&>) {
    co_await op();
  } else {
    co_await std::move(op);
  }
}

template <typename Rep, typename Period>
boost::asio::awaitable<void> expireAfter(std::chrono::duration<Rep, Period> limit) {
  co_await sleepFor<std::chrono::steady_clock>(limit);
}

// Both arguments live in this frame, so the caller may await the call however it likes.
template <typename Op, typename Rep, typename Period>
boost::asio::awaitable<std::optional<opFailure>> raceWithTimer(
    Op op, std::chrono::duration<Rep, Period> limit) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // The group starts the operation, then the timer; when one finishes it cancels the other
  // (every cancellation type) and completes once both have ended. An outer stop reaches both.
  // (Built outside the co_await expression: g++ 12 may destroy a temporary of one twice.)
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(executor, startOperation(std::move(op)), boost::asio::deferred),
      boost::asio::co_spawn(executor, expireAfter(limit), boost::asio::deferred));
  auto race =
      group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, operationError, timerError] = co_await std::move(race);
  // Only the first to finish counts; what the cancelled one threw is dropped.
  if (order[0] == 1) co_return timerError ? opFailure::error : opFailure::timeout;
  if (operationError) co_return opFailure::error;
  co_return std::nullopt;
}

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T, typename Executor>
struct IsAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

}  // namespace detail

// op: an awaitable<void> not yet started (moved into the race, also from an lvalue: it can be
// awaited once only), or a callable returning one; timeout: a duration. Empty when the
// operation finished first without an exception.
template <typename Op, typename Duration>
boost::asio::awaitable<std::optional<opFailure>> operationWithTimeout(Op&& op, Duration&& timeout) {
  using Operation = std::decay_t<Op>;
  using Limit = std::decay_t<Duration>;
  if constexpr (detail::IsAwaitable<Operation>::value) {
    // NOLINTNEXTLINE(bugprone-move-forwarding-reference): an awaitable is moved, lvalue or not
    return detail::raceWithTimer(Operation(std::move(op)), Limit(timeout));
  } else {
    return detail::raceWithTimer(Operation(std::forward<Op>(op)), Limit(timeout));
  }
}

}  // namespace vesk::dem
