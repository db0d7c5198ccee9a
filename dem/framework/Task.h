// The one handle through which the module and the probe manager hold, start, stop and query any
// action. A Task is made over an action owned elsewhere (the module's actions: the owner keeps
// the action until isStopped()) or over a std::shared_ptr to it (the probes: the task, the run
// loop and the run's completion each keep it alive).
//
// A start admits a run through the action's start gate and spawns the run loop on the loop
// thread, bound to the run's cancellation signal; the completion logs how the run ended and
// spawns the next run when a start arrived while the action was stopping.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "RunLoop.h"
#include "TaskHelpers.h"
#include "TaskNames.h"

namespace vesk::dem {

namespace detail {

enum class InvocationMode { Periodic = 1 };

template <InvocationMode Mode>
struct InvocationStrategy;

template <>
struct InvocationStrategy<InvocationMode::Periodic> {
  using Signal = boost::asio::cancellation_signal;

  // On the caller's thread: the start gate, so that isRunning() holds at once and a stop that
  // follows finds the action Running.
  template <typename T>
  static void start(std::shared_ptr<T> self) {
    std::shared_ptr<Signal> signal = self->tryStart();
    if (!signal) return;
    spawn(std::move(self), std::move(signal));
  }

  // Launches one run loop. The spawn itself happens on the loop thread (dispatched there from
  // any other): connecting the run to the signal's slot and a stop's emission, which is posted
  // there too, then never touch the signal at once.
  template <typename T>
  static void spawn(std::shared_ptr<T> self, std::shared_ptr<Signal> signal) {
    auto executor = self->executor();
    boost::asio::dispatch(executor, [self = std::move(self), signal = std::move(signal)] {
      try {
        boost::asio::co_spawn(
            self->executor(), runLoop(self),
            boost::asio::bind_cancellation_slot(signal->slot(), RunCompletion<T>{self, signal}));
      } catch (...) {
        // No run began: end it as a run that failed at once, so the action does not stay
        // Running without one.
        RunCompletion<T>{self, signal}(std::current_exception());
      }
    });
  }

  // Called once on the loop thread with the exception the run loop ended with (null for a
  // normal end). Holding the signal keeps it alive as long as the run can be cancelled through
  // it, also after the action has moved on to a newer one.
  template <typename T>
  struct RunCompletion {
    std::shared_ptr<T> self;
    std::shared_ptr<Signal> signal;

    void operator()(const std::exception_ptr& error) const {
      logTaskError(taskTypeName<T>, error);
      // After a null answer the action is Stopped and its owner may free it: it is not touched
      // again here.
      if (std::shared_ptr<Signal> next = self->onRunFinished()) spawn(self, std::move(next));
    }
  };
};

using PeriodicStrategy = InvocationStrategy<InvocationMode::Periodic>;

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

class Task {
 public:
  class TaskConcept {
   public:
    virtual ~TaskConcept() = default;
    virtual void start() = 0;
    virtual void requestStop() = 0;
    virtual bool isRunning() const = 0;
    virtual bool isStopped() const = 0;
    virtual void markStarted() = 0;
    virtual void markStopped() = 0;
    virtual std::optional<std::chrono::seconds> startDelay() const = 0;
    virtual std::string_view typeName() const = 0;
  };

  // Over an action owned elsewhere; destroying the model leaves the action alone.
  template <typename T>
  class TaskModel final : public TaskConcept {
   public:
    explicit TaskModel(T& action) : action_(&action) {}
    // The run loop and the completion get a pointer that owns nothing, so that they keep
    // nothing alive.
    void start() override {
      detail::PeriodicStrategy::start(std::shared_ptr<T>(std::shared_ptr<void>(), action_));
    }
    void requestStop() override { action_->requestStop(*action_); }
    bool isRunning() const override { return action_->isRunning(); }
    bool isStopped() const override { return action_->isStopped(); }
    void markStarted() override { action_->markStarted(); }
    void markStopped() override { action_->markStopped(); }
    std::optional<std::chrono::seconds> startDelay() const override {
      return action_->startDelay();
    }
    std::string_view typeName() const override { return taskTypeName<T>; }

   private:
    T* action_;
  };

  // Shares the action; an empty reference answers as a stopped task without an action.
  template <typename T>
  class OwningTaskModel final : public TaskConcept {
   public:
    explicit OwningTaskModel(std::shared_ptr<T> action) : action_(std::move(action)) {}
    void start() override {
      if (action_) detail::PeriodicStrategy::start(action_);
    }
    void requestStop() override {
      if (action_) action_->requestStop(*action_);
    }
    bool isRunning() const override { return action_ && action_->isRunning(); }
    bool isStopped() const override { return !action_ || action_->isStopped(); }
    void markStarted() override {
      if (action_) action_->markStarted();
    }
    void markStopped() override {
      if (action_) action_->markStopped();
    }
    std::optional<std::chrono::seconds> startDelay() const override {
      return action_ ? action_->startDelay() : std::nullopt;
    }
    std::string_view typeName() const override { return taskTypeName<T>; }

   private:
    std::shared_ptr<T> action_;
  };

  Task() = default;
  explicit Task(std::unique_ptr<TaskConcept> model) : concept_(std::move(model)) {}
  template <typename T>
  requires(!detail::IsSharedPtr<std::remove_cv_t<T>>::value) explicit Task(T& action)
      : concept_(std::make_unique<TaskModel<T>>(action)) {}
  template <typename T>
  explicit Task(std::shared_ptr<T> action)
      : concept_(std::make_unique<OwningTaskModel<T>>(std::move(action))) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() = default;

  // An empty task starts and stops nothing and reports itself stopped.
  void start() {
    if (concept_) concept_->start();
  }
  void requestStop() {
    if (concept_) concept_->requestStop();
  }
  bool isRunning() const { return concept_ && concept_->isRunning(); }
  bool isStopped() const { return !concept_ || concept_->isStopped(); }
  void markStarted() {
    if (concept_) concept_->markStarted();
  }
  void markStopped() {
    if (concept_) concept_->markStopped();
  }
  std::optional<std::chrono::seconds> startDelay() const {
    return concept_ ? concept_->startDelay() : std::nullopt;
  }
  std::string_view typeName() const { return concept_ ? concept_->typeName() : std::string_view{}; }

 private:
  std::unique_ptr<TaskConcept> concept_;
};

}  // namespace vesk::dem
