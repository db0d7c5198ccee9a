#include "DiagnosticRunner.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "CheckCatalogue.h"
#include "DiagEnvironmentBase.h"

namespace vesk::diag {

namespace {

using Clock = std::chrono::steady_clock;

// A pool of threads that start their tasks first in, first out. stop discards the tasks not yet
// started; a thread ends once it is idle after a stop.
class CheckPool : public std::enable_shared_from_this<CheckPool> {
 public:
  // Each thread holds the pool, so that a detached one never outlives it.
  void start(size_t threads) {
    for (size_t i = 0; i < threads; ++i)
      threads_.emplace_back([self = shared_from_this()] { self->work(); });
  }
  void post(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    wake_.notify_one();
  }
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
  }
  // After stop: true when no task is running any more, so that every thread ends at once.
  bool idle() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return busy_ == 0;
  }
  bool waitEnded(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_until(lock, until, [this] { return live_ == 0; });
  }
  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++live_;
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --busy_;
    }
    --live_;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t busy_ = 0;
  size_t live_ = 0;
  std::vector<std::thread> threads_;
};

// Pools of earlier runs whose checks were still running when their run ended, until they are
// joined. Never destroyed: the process's exit joins what is left in it.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::shared_ptr<CheckPool>> pools;
};
Abandoned& abandoned() {
  static auto* registry = new Abandoned;
  return *registry;
}

// A check still running reads statics of the process (the logger's, the TLS library's, those
// of the libraries below), so the exit waits for it before it destroys them. Every check ends
// on its own: each command, lookup and exchange it makes has a bound.
void joinAbandonedAtExit() {
  std::vector<std::shared_ptr<CheckPool>> pools;
  {
    const std::lock_guard<std::mutex> lock(abandoned().mutex);
    pools.swap(abandoned().pools);
  }
  for (auto& pool : pools) pool->join();
}

void abandon(std::shared_ptr<CheckPool> pool) {
  {
    const std::lock_guard<std::mutex> lock(abandoned().mutex);
    abandoned().pools.push_back(std::move(pool));
  }
  // The exit runs its handlers and the destructors of statics in one list, newest first (a
  // static counts from the end of its construction): registered now, the join comes before the
  // destruction of every static the abandoned checks have reached so far.
  std::atexit(joinAbandonedAtExit);
}

// Everything a check task uses, shared by the run and its tasks, so that an abandoned task
// never reaches into the runner, the caller's options or a finished run.
struct RunState {
  std::shared_ptr<DiagEnvironmentBase> environment;
  DiagnosticRunOptions options;
  Clock::time_point deadline;
  std::vector<std::shared_ptr<IDiagnosticCheck>> checks;
  std::stop_source stop;  // the caller's stop or the deadline
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CheckResult> results;
  size_t remaining = 0;
  bool done = false;
};

CheckResult failedResult(const IDiagnosticCheck& check, std::string evidence) {
  CheckResult result;
  result.id = check.id();
  result.title = check.title();
  result.status = CheckStatus::skipped;
  result.summary = kCheckFailedSummary;
  result.evidence = std::move(evidence);
  return result;
}

void runCheckTask(const std::shared_ptr<RunState>& state, size_t index) {
  const auto finish = [&](std::optional<CheckResult> result) {
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (result && !state->done) state->results[index] = std::move(*result);
    --state->remaining;
    state->changed.notify_all();
  };
  if (state->stop.stop_requested() || Clock::now() >= state->deadline) {
    finish(std::nullopt);
    return;
  }
  const IDiagnosticCheck& check = *state->checks[index];
  CheckResult result;
  try {
    result = check.run(state->options);
    result.id = check.id();
    result.title = check.title();
  } catch (const std::exception& error) {
    result = failedResult(check, error.what());
  } catch (...) {
    result = failedResult(check, kCheckUnknownError);
  }
  finish(std::move(result));
}

// Ends a run's pool on every way out of run: joined when no check is running any more, else
// abandoned.
class PoolRelease {
 public:
  explicit PoolRelease(std::shared_ptr<CheckPool> pool) : pool_(std::move(pool)) {}
  PoolRelease(const PoolRelease&) = delete;
  PoolRelease& operator=(const PoolRelease&) = delete;
  ~PoolRelease() {
    pool_->stop();
    if (pool_->idle()) {
      pool_->join();
      return;
    }
    abandon(std::move(pool_));
  }

 private:
  std::shared_ptr<CheckPool> pool_;
};

}  // namespace

DiagnosticRunner::DiagnosticRunner(std::shared_ptr<DiagEnvironmentBase> environment,
                                   Checks extraChecks)
    : DiagnosticRunner(std::move(environment), std::move(extraChecks), builtinDiagnosticChecks) {}

DiagnosticRunner::DiagnosticRunner(std::shared_ptr<DiagEnvironmentBase> environment,
                                   Checks extraChecks, const CheckFactory& builtins)
    : environment_(std::move(environment)), checks_(std::move(extraChecks)) {
  for (auto& check : builtins(environment_.get())) checks_.push_back(std::move(check));
}

void DiagnosticRunner::run(const DiagnosticRunOptions& options, const Completion& completion,
                           const std::stop_token& stop) {
  joinAbandonedChecks(kAbandonedJoinBound);
  auto state = std::make_shared<RunState>();
  state->deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options.timeLimitMs));
  state->environment = environment_;
  state->options = options;

  for (const auto& check : checks_) {
    if (!check || !environment_->supportsCheck(check->id()) ||
        !check->isApplicable(options.tunnelConnected))
      continue;
    state->checks.push_back(check);
  }
  state->results.reserve(state->checks.size());
  for (const auto& check : state->checks) {
    CheckResult result;
    result.id = check->id();
    result.title = check->title();
    result.status = CheckStatus::timed_out;
    result.summary = kCheckTimedOutSummary;
    state->results.push_back(std::move(result));
  }
  state->remaining = state->checks.size();

  std::vector<CheckResult> final;
  {
    auto pool = std::make_shared<CheckPool>();
    const PoolRelease release(pool);
    pool->start(kPoolThreads);
    for (size_t i = 0; i < state->checks.size(); ++i)
      pool->post([state, i] { runCheckTask(state, i); });

    const std::stop_callback onStop(stop, [&state] {
      state->stop.request_stop();
      const std::lock_guard<std::mutex> lock(state->mutex);
      state->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->remaining != 0 && !stop.stop_requested()) {
      state->changed.wait_until(lock, state->deadline);
      if (Clock::now() >= state->deadline) break;
    }
    state->done = true;
    std::set<std::string> seen;
    for (const auto& result : state->results) {
      if (result.id.empty() || !seen.insert(result.id).second) continue;
      final.push_back(result);
    }
    lock.unlock();
    // Tasks not started yet see the stop and leave their results timed out.
    state->stop.request_stop();
    pool->stop();
    if (completion && !stop.stop_requested()) completion(final);
  }
}

bool DiagnosticRunner::joinAbandonedChecks(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<CheckPool>> pools;
  {
    const std::lock_guard<std::mutex> lock(abandoned().mutex);
    pools.swap(abandoned().pools);
  }
  const auto until = Clock::now() + bound;
  std::vector<std::shared_ptr<CheckPool>> running;
  for (auto& pool : pools) {
    if (pool->waitEnded(until)) {
      pool->join();
    } else {
      running.push_back(std::move(pool));
    }
  }
  if (running.empty()) return true;
  // Left for a later call or the exit.
  const std::lock_guard<std::mutex> lock(abandoned().mutex);
  for (auto& pool : running) abandoned().pools.push_back(std::move(pool));
  return false;
}

}  // namespace vesk::diag
