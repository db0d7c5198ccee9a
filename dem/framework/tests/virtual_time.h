// Virtual time for the run loop's schedules: a clock that stands still until the driver moves it,
// and a driver that serves an I/O context on the calling thread and moves the clock on by one
// second whenever the context has nothing ready. Actions whose LoopClock is VirtualClock then
// live through minutes of their schedule in milliseconds, at exact whole seconds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "DualContext.h"
#include "dem_logs.h"

namespace vesk::dem::test {

struct VirtualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<VirtualClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(ticks.load())); }
  // Seconds since the start of the test (reset()).
  static std::int64_t seconds() { return ticks.load() / 1000000000 - kOrigin; }
  static void reset() { ticks.store(kOrigin * 1000000000); }
  static void advance(std::chrono::seconds by) { ticks.fetch_add(duration(by).count()); }

  static constexpr std::int64_t kOrigin = 1000;
  static inline std::atomic<std::int64_t> ticks{kOrigin * 1000000000};
};

// Serves `io` on this thread until done() holds (true) or `limit` seconds of virtual time have
// passed (false). The I/O context must not be run by any other thread meanwhile.
//
// While busy() holds, the context waits for a peer outside it (a real server's answer): the
// clock then stands still and the context is served in real time, at most `realLimit` in all
// (false when that runs out), so a schedule keeps its exact seconds around real exchanges.
inline bool runVirtual(boost::asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::seconds limit, const std::function<bool()>& busy = {},
                       std::chrono::milliseconds realLimit = std::chrono::seconds(20)) {
  const auto realEnd = std::chrono::steady_clock::now() + realLimit;
  boost::asio::basic_waitable_timer<VirtualClock> poke(io);
  for (std::int64_t passed = 0;;) {
    io.restart();
    while (io.poll() > 0) {
      if (done()) return true;
    }
    if (done()) return true;
    if (busy && busy()) {
      if (std::chrono::steady_clock::now() >= realEnd) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
      continue;
    }
    if (passed++ == limit.count()) return false;
    VirtualClock::advance(std::chrono::seconds(1));
    // The reactor armed its wake-up from the clock's old reading. A timer earlier than every
    // other (only the earliest re-arms it) makes it look at the timers again at once, and all
    // that became due fire in the same pass.
    bool poked = false;
    poke.expires_at(VirtualClock::time_point{});
    poke.async_wait([&](const boost::system::error_code&) { poked = true; });
    while (!poked) io.run_one();
  }
}

// A test on virtual time: a context whose loop thread is not started, its I/O context served by
// the test thread through runUntil, and the loggers "main" and "prob".
class VirtualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { VirtualClock::reset(); }

  bool runUntil(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(400)) {
    return runVirtual(ctx.ioContext(), done, limit);
  }
  bool runUntilSecond(std::int64_t second) {
    return runUntil([=] { return VirtualClock::seconds() >= second; });
  }

  DemLogs logs;
  DualContext ctx;
};

}  // namespace vesk::dem::test
