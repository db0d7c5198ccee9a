// Work that must not occupy the loop thread (a blocking call on a pool or worker thread, a name
// lookup on a resolver thread), awaited from a coroutine on the loop.
//
// The thread doing the work and the awaiting coroutine share an OffLoopCall and nothing else:
// the coroutine waits on a timer of its own executor, and a delivery wakes it by posting the
// timer's cancel there. The coroutine withdraws that timer when it leaves, also when its frame
// is destroyed with a stopped context, so a delivery that comes later (after a stop, after the
// loop's context is gone) touches only the call. No cancellation handler of the awaiting
// coroutine ever reaches the other thread: one that did (a coroutine spawned onto the pool,
// awaited with use_awaitable) fired through a slot its owner had already given up once the pool
// came to it.
//
// A stop of the awaiting coroutine ends its wait at once with operation aborted; the work is
// then abandoned: not begun if it has not started yet, told so (abandoned()) if it has, and its
// value dropped.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::dem {

template <typename T>
class OffLoopCall : public std::enable_shared_from_this<OffLoopCall<T>> {
 public:
  // True once the awaiting coroutine has left: work still to begin is skipped, work under way
  // may end early, and what it delivers is dropped.
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

  // From any thread: the work's value, or what it threw. The first delivery counts.
  void deliver(T value) {
    settle([&] { value_.emplace(std::move(value)); });
  }
  void fail(std::exception_ptr error) {
    settle([&] { error_ = std::move(error); });
  }

  // Withdraws the awaiting coroutine's timer (and abandons the call) when it goes out of scope.
  class Waiting {
   public:
    Waiting(OffLoopCall& call, boost::asio::steady_timer& timer) : call_(call) {
      std::lock_guard lock(call_.mutex_);
      call_.timer_ = &timer;
    }
    ~Waiting() {
      std::lock_guard lock(call_.mutex_);
      call_.timer_ = nullptr;
      call_.abandoned_.store(true, std::memory_order_release);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    OffLoopCall& call_;
  };

  bool settled() const {
    std::lock_guard lock(mutex_);
    return value_ || error_;
  }

  // The delivered value (empty when there is none yet); what the work threw is rethrown.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(value_);
  }

 private:
  template <typename Store>
  void settle(Store store) {
    std::lock_guard lock(mutex_);
    if (value_ || error_ || abandoned()) return;
    store();
    // The timer is touched on its own executor only, and only while its coroutine still waits
    // on it: the wake looks again under the lock.
    if (timer_ != nullptr) {
      boost::asio::post(timer_->get_executor(), [self = this->shared_from_this()] {
        std::lock_guard relock(self->mutex_);
        if (self->timer_ != nullptr) self->timer_->cancel();
      });
    }
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;                      // guarded by mutex_
  std::exception_ptr error_;                    // guarded by mutex_
  boost::asio::steady_timer* timer_ = nullptr;  // the awaiting coroutine's; guarded by mutex_
  std::atomic<bool> abandoned_{false};          // written under mutex_
};

// Waits on the calling coroutine's executor for call's delivery, for at most limit (none: for
// as long as it takes). Empty when the limit passed first; a stop of the coroutine throws the
// operation-aborted system error, unless the delivery had already come.
template <typename T>
boost::asio::awaitable<std::optional<T>> awaitDelivery(
    std::shared_ptr<OffLoopCall<T>> call,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  boost::asio::steady_timer wake(co_await boost::asio::this_coro::executor);
  if (limit) {
    wake.expires_after(*limit);
  } else {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  const typename OffLoopCall<T>::Waiting waiting(*call, wake);
  if (!call->settled()) {
    // The wait carries the coroutine's cancellation: a stop ends it with operation aborted.
    auto wait = wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto [error] = co_await std::move(wait);
    if (!call->settled() && error == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(boost::asio::error::operation_aborted, "off-loop wait");
    }
  }
  co_return call->take();
}

// Runs work on executor (a pool's, a worker thread's) and awaits its value as awaitDelivery
// does. work is called with the call, whose abandoned() it may ask between its steps; it is
// not called at all once the coroutine has left. What it throws is rethrown to the coroutine.
// (Every argument by value: the coroutine starts only when awaited, after the caller's
// temporaries are gone.)
template <typename T, typename Executor, typename Work>
boost::asio::awaitable<std::optional<T>> runOffLoop(
    Executor executor, Work work,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  auto call = std::make_shared<OffLoopCall<T>>();
  boost::asio::post(executor, [call, work = std::move(work)]() mutable {
    if (call->abandoned()) return;
    try {
      call->deliver(work(static_cast<const OffLoopCall<T>&>(*call)));
    } catch (...) {
      call->fail(std::current_exception());
    }
  });
  // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto delivery = awaitDelivery(std::move(call), limit);
  co_return co_await std::move(delivery);
}

}  // namespace vesk::dem
