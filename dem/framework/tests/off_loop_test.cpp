// Work run off the loop thread and awaited from a coroutine on it (OffLoop.h), on a real I/O
// context and a pool of one thread: the value comes back on the loop, a stop ends the wait at
// once and gives the work up, and work that outlives the loop's context touches nothing of it
// (what the sanitizer builds check).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "OffLoop.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk::test::eventually;

// An I/O context served by a thread of its own until the test ends it.
struct Loop {
  Loop() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~Loop() { end(); }
  void end() {
    if (!thread.joinable()) return;
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

// What a coroutine's future threw, taken once the loop thread has let go of it (a handler
// passed through the loop after the coroutine's): the loop drops its share of the error inside
// libstdc++, where the thread sanitizer cannot see that ordered after this thread's reads.
template <typename T>
std::exception_ptr thrownBy(std::future<T>& result, asio::io_context& io) {
  std::exception_ptr thrown;
  try {
    result.get();
  } catch (...) {
    thrown = std::current_exception();
  }
  std::promise<void> passed;
  asio::post(io, [&] { passed.set_value(); });
  passed.get_future().wait();
  return thrown;
}

bool aborted(const std::exception_ptr& thrown) {
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST(OffLoop, TheValueAndWhatTheWorkThrewComeBackOnTheLoop) {
  Loop loop;
  asio::thread_pool pool(1);
  auto run = asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<std::optional<int>> {
        auto value = runOffLoop<int>(pool.get_executor(), [&](const OffLoopCall<int>&) {
          EXPECT_TRUE(pool.get_executor().running_in_this_thread());
          return 7;
        });
        std::optional<int> got = co_await std::move(value);
        EXPECT_EQ(std::this_thread::get_id(), loop.thread.get_id());
        co_return got;
      },
      asio::use_future);
  EXPECT_EQ(run.get(), std::optional<int>(7));

  auto failing = asio::co_spawn(
      loop.io,
      runOffLoop<int>(pool.get_executor(),
                      [](const OffLoopCall<int>&) -> int { throw std::runtime_error("no"); }),
      asio::use_future);
  const std::exception_ptr thrown = thrownBy(failing, loop.io);
  EXPECT_THROW(std::rethrow_exception(thrown), std::runtime_error);

  // Without a delivery within the limit the wait ends empty.
  std::latch release(1);
  auto late = asio::co_spawn(loop.io,
                             runOffLoop<int>(
                                 pool.get_executor(),
                                 [&](const OffLoopCall<int>&) {
                                   release.wait();
                                   return 1;
                                 },
                                 100ms),
                             asio::use_future);
  EXPECT_EQ(late.get(), std::nullopt);
  release.count_down();
}

// The work waits until it is given up; a second one, queued behind it on the pool's one
// thread, is never begun.
TEST(OffLoop, AStopEndsTheWaitAtOnceAndGivesTheWorkUp) {
  Loop loop;
  asio::thread_pool pool(1);
  std::atomic<bool> sawAbandoned{false};
  std::atomic<bool> secondBegun{false};
  std::latch firstBegun(1);
  asio::cancellation_signal stop;
  auto first = asio::co_spawn(loop.io,
                              runOffLoop<int>(pool.get_executor(),
                                              [&](const OffLoopCall<int>& call) {
                                                firstBegun.count_down();
                                                const auto until = Clock::now() + 5s;
                                                while (!call.abandoned() && Clock::now() < until) {
                                                  std::this_thread::sleep_for(5ms);
                                                }
                                                sawAbandoned = call.abandoned();
                                                return 1;
                                              }),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  asio::cancellation_signal stopSecond;
  auto second = asio::co_spawn(loop.io,
                               runOffLoop<int>(pool.get_executor(),
                                               [&](const OffLoopCall<int>&) {
                                                 secondBegun = true;
                                                 return 2;
                                               }),
                               asio::bind_cancellation_slot(stopSecond.slot(), asio::use_future));
  // The first work is under way; both coroutines reached their waits before the stop's post,
  // which the loop runs after their starts.
  firstBegun.wait();
  const Clock::time_point stopped = Clock::now();
  asio::post(loop.io, [&] {
    stop.emit(asio::cancellation_type::terminal);
    stopSecond.emit(asio::cancellation_type::terminal);
  });
  EXPECT_TRUE(aborted(thrownBy(first, loop.io)));
  EXPECT_LT(Clock::now() - stopped, 500ms);
  EXPECT_TRUE(aborted(thrownBy(second, loop.io)));
  EXPECT_TRUE(eventually([&] { return sawAbandoned.load(); }));
  pool.join();
  EXPECT_FALSE(secondBegun);
}

// The loop's context is destroyed, with the coroutine still waiting in it, while the work runs;
// the work then delivers into a call that nobody waits on any more.
TEST(OffLoop, WorkThatOutlivesTheLoopTouchesNothingOfIt) {
  asio::thread_pool pool(1);
  std::latch begun(1);
  std::latch release(1);
  std::promise<void> delivered;
  auto loop = std::make_unique<Loop>();
  asio::co_spawn(loop->io,
                 runOffLoop<int>(pool.get_executor(),
                                 [&](const OffLoopCall<int>&) {
                                   begun.count_down();
                                   release.wait();
                                   return 3;
                                 }),
                 [](const std::exception_ptr&, std::optional<int>) {
                   ADD_FAILURE() << "a destroyed loop resumed its coroutine";
                 });
  begun.wait();
  loop.reset();
  asio::post(pool, [&] { delivered.set_value(); });
  release.count_down();
  EXPECT_EQ(delivered.get_future().wait_for(5s), std::future_status::ready);
  pool.join();
}

}  // namespace
}  // namespace vesk::dem
