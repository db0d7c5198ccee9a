// Where all monitoring work runs: one I/O context served by a loop thread of its own, on which
// every action and probe runs its coroutines, timers and sockets, and a pool of two threads for
// work that must not occupy that thread (the probe manager's drain, hardware metrics).
//
// The module owns one context for its life: it calls run() when it starts and stop() when it
// stops (after its tasks have been waited for). A run() after a stop() serves a fresh I/O
// context and a fresh pool: handlers the stop left behind (a task that did not stop in time) are
// never resumed, and a joined pool could not run work again. What was replaced stays allocated,
// never run, until the context is destroyed, so executors and I/O objects taken before the stop
// stay valid but inert: take executors when you spawn, not at construction.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>

namespace vesk::dem {

class DualContext {
 public:
  DualContext();
  // Stops the context. Run on one of its own threads (the last reference dropped by a handler),
  // it hands the stop and the destruction to a thread of their own instead of joining itself.
  ~DualContext();
  DualContext(const DualContext&) = delete;
  DualContext& operator=(const DualContext&) = delete;

  // Starts serving the I/O context on a new loop thread; nothing when it runs already.
  void run();
  // The loop thread's id; throws std::runtime_error "thread is uninitialized" without one.
  std::thread::id threadId() const;
  // Ends the loop thread and the pool and returns when all three threads have ended; nothing
  // when the context does not run. Refused (with an error line) on the context's own threads,
  // which cannot join themselves.
  void stop();

  boost::asio::io_context& ioContext();
  boost::asio::thread_pool& threadPool();

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace vesk::dem
