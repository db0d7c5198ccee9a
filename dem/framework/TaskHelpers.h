// What the task framework and the probes share: the one place where a failed or cancelled run is
// logged, cancellable timer waits, and the floors of intervals that come from outside.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>

namespace vesk::dem {

// One log line on "main" for the exception a run (or a whole run loop) ended with: info
// "Task {} cancelled" for the operation-aborted error a stop produces, a warning otherwise;
// nothing for a null pointer. Never throws.
void logTaskError(std::string_view taskName, const std::exception_ptr& error) noexcept;

// from + d, held at the clock's largest time point instead of overflowing; a wait of zero or
// less expires at once.
template <typename Clock, typename Rep, typename Period>
typename Clock::time_point saturatingDeadline(typename Clock::time_point from,
                                              std::chrono::duration<Rep, Period> d) {
  using Wait = std::chrono::duration<Rep, Period>;
  if (d <= Wait::zero()) return from;
  const auto room = Clock::time_point::max() - from;
  if (d >= std::chrono::duration_cast<Wait>(room)) return Clock::time_point::max();
  return from + std::chrono::duration_cast<typename Clock::duration>(d);
}

// Waits d on a timer of the calling coroutine's executor; a cancelled wait throws the
// operation-aborted system error. The duration is taken by value: the coroutine starts only
// when awaited, and a reference could outlive what it names.
template <typename Clock = std::chrono::steady_clock, typename Rep, typename Period>
boost::asio::awaitable<void> sleepFor(std::chrono::duration<Rep, Period> d) {
  boost::asio::basic_waitable_timer<Clock> timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(saturatingDeadline<Clock>(Clock::now(), d));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Intervals that come from outside (a configuration) are whole seconds with a floor: 0 would
// run a probe back to back on the shared loop thread. Below the floor the floor is used, with a
// warning on `logger` naming `what`.
inline constexpr std::chrono::seconds kProbeIntervalFloor{1};
inline constexpr std::chrono::seconds kModuleIntervalFloor{10};
std::chrono::seconds intervalWithFloor(std::uint64_t seconds, std::chrono::seconds floor,
                                       std::string_view logger, std::string_view what) noexcept;

}  // namespace vesk::dem
