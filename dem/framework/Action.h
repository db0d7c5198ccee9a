// The base of every periodic activity of the monitoring daemon (the probes and the module's
// actions): the run state machine, the restart-pending flag, the current run's cancellation
// signal, the start delay and the binding to a DualContext. It does no work of its own; a
// derived class supplies, as ordinary members the task framework reaches through templates:
//   workImpl     one run (a coroutine, or a plain function) and its result;
//   setValue     takes a run's result (only where runs yield one);
//   getInterval  seconds from the start of one run to the start of the next;
//   stopImpl     its own reaction to a stop, called with the action's mutex held.
// stopImpl runs on the caller's thread while the run's coroutine may be using the action on the
// loop thread: it only logs and sets atomics. Resetting or cancelling something the coroutine
// uses (a configuration source, a sink's wait) is posted to the loop thread, and the coroutine
// holds its own shared reference to what it awaits through, so a reset never frees it underneath;
// the owner of such an action frees it with releaseOnLoop(). stopImpl must not call the action's
// own locking operations.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "DemLog.h"
#include "DualContext.h"

namespace vesk::dem {

// Runs, and stop emissions, go to the I/O context of the action's DualContext.
struct IOExecutionPolicy {
  static boost::asio::io_context::executor_type executor(DualContext& context) {
    return context.ioContext().get_executor();
  }
};

template <typename ExecutionPolicy>
class Action {
 public:
  enum class State : std::uint32_t { Running = 0, StopRequested = 1, Stopped = 2 };
  using Signal = boost::asio::cancellation_signal;

  Action(DualContext& context, std::optional<std::chrono::seconds> startDelay)
      : context_(&context), startDelay_(startDelay) {}

  // Neither stops nor waits for a run: the owner keeps the action until isStopped(). Taking the
  // mutex once orders the destruction after the loop thread's last use of it: the end of a run
  // sets Stopped under the mutex, so an owner that sees Stopped could otherwise free the mutex
  // while the loop thread is still releasing it. An action whose stopImpl hands work to the loop
  // thread is freed with releaseOnLoop() instead.
  virtual ~Action() { std::lock_guard lock(mutex_); }

  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // The start gate: a signal admits a new run, to be spawned with it; null asks for nothing.
  std::shared_ptr<Signal> tryStart() {
    std::lock_guard lock(mutex_);
    switch (state_.load()) {
      case State::Stopped:
        restartPending_ = false;
        return beginRunLocked();
      case State::StopRequested:
        restartPending_ = true;  // becomes a fresh run once the old one has ended
        return nullptr;
      case State::Running:
        return nullptr;
    }
    return nullptr;
  }

  // Called once when a spawned run has ended (on the loop thread): a signal asks for the next
  // run, a start that came in while the action was stopping.
  std::shared_ptr<Signal> onRunFinished() {
    std::lock_guard lock(mutex_);
    if (restartPending_) {
      restartPending_ = false;
      return beginRunLocked();
    }
    cancelSignal_.reset();
    state_.store(State::Stopped);
    return nullptr;
  }

  // Asks the current run to stop: stopImpl of the derived object, then a terminal cancellation
  // of the run, emitted on the loop thread (where the run's coroutine lives). A later stop
  // withdraws a start that was waiting for the end of a stop.
  template <typename Derived>
  void requestStop(Derived& self) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mutex_);
      restartPending_ = false;
      if (state_.load() != State::Running) return;
      state_.store(State::StopRequested);
      signal = cancelSignal_;
      try {
        self.stopImpl();
      } catch (const std::exception& e) {
        DEM_LOG(kMainLogger, err, "stopImpl failed: {}", e.what());
      } catch (...) {
        DEM_LOG(kMainLogger, err, "stopImpl failed with an unknown exception");
      }
    }
    if (signal) {
      boost::asio::post(executor(),
                        [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  // Running with a new signal, without spawning anything.
  void markStarted() {
    std::lock_guard lock(mutex_);
    restartPending_ = false;
    beginRunLocked();
  }
  void markStopped() {
    std::lock_guard lock(mutex_);
    restartPending_ = false;
    cancelSignal_.reset();
    state_.store(State::Stopped);
  }

  bool isRunning() const {
    std::lock_guard lock(mutex_);
    return state_.load() == State::Running || restartPending_;
  }
  bool isStopped() const { return state_.load() == State::Stopped; }
  // Read without the mutex by the run loop.
  State state() const { return state_.load(); }

  std::optional<std::chrono::seconds> startDelay() const { return startDelay_; }
  DualContext& dualContext() const { return *context_; }
  auto executor() const { return ExecutionPolicy::executor(*context_); }

 private:
  std::shared_ptr<Signal> beginRunLocked() {
    // Every run gets a signal of its own: an old one may still be held by its run's completion
    // or by an emission on its way.
    cancelSignal_ = std::make_shared<Signal>();
    state_.store(State::Running);
    return cancelSignal_;
  }

  // Written only with mutex_ held; read without it by isStopped() and the run loop.
  std::atomic<State> state_{State::Stopped};
  // Guards the writes of state_, restartPending_ and cancelSignal_.
  mutable std::mutex mutex_;
  // A start arrived while the action was StopRequested; true only in that state.
  bool restartPending_ = false;
  DualContext* context_;  // not owned; outlives the action
  std::optional<std::chrono::seconds> startDelay_;
  // The current run's signal; null while Stopped.
  std::shared_ptr<Signal> cancelSignal_;
};

// Frees an action its owner holds apart from its task (a module action) once the task reports
// stopped. The loop thread may still be finishing with it: leaving the end of its last run, or
// running a reset its stopImpl handed there, which can come after the run has ended. The action
// goes on the loop thread after all of that; if the loop never runs again, with the context.
template <typename T>
void releaseOnLoop(std::unique_ptr<T> action) {
  if (!action) return;
  boost::asio::io_context& io = action->dualContext().ioContext();
  boost::asio::post(io, [released = std::move(action)]() mutable { released.reset(); });
}

}  // namespace vesk::dem
