// The engine of one diagnostics run: the registry of checks in report order, the selection of
// those that apply, and their run on a pool of 8 threads against one deadline. The completion
// callback is the only output and receives the results in registry order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "CheckResult.h"
#include "DiagnosticRunOptions.h"
#include "IDiagnosticCheck.h"

namespace vesk::diag {

class DiagEnvironmentBase;

inline constexpr const char* kCheckTimedOutSummary =
    "Diagnostic check did not complete before the time limit (it may not have started).";
inline constexpr const char* kCheckFailedSummary = "Diagnostic check could not complete.";
inline constexpr const char* kCheckUnknownError = "Unknown diagnostic probe error.";

class DiagnosticRunner {
 public:
  using Checks = std::vector<std::shared_ptr<IDiagnosticCheck>>;
  using CheckFactory = std::function<Checks(DiagEnvironmentBase*)>;
  using Completion = std::function<void(const std::vector<CheckResult>&)>;

  static constexpr size_t kPoolThreads = 8;
  // How long the next run or the service's stop waits for checks abandoned at a deadline.
  static constexpr std::chrono::milliseconds kAbandonedJoinBound{2000};

  // The extra checks first, then the built-in catalogue bound to environment.
  DiagnosticRunner(std::shared_ptr<DiagEnvironmentBase> environment, Checks extraChecks);
  // As above with builtins in place of the catalogue (tests and the service's test hooks).
  DiagnosticRunner(std::shared_ptr<DiagEnvironmentBase> environment, Checks extraChecks,
                   const CheckFactory& builtins);

  // Runs the selected checks until all have ended, the deadline passes or stop is requested;
  // then, unless stopped, calls completion once on this thread. Checks still running then are
  // abandoned: they hold their own references to the checks, the environment and the options,
  // and are joined by the next run, joinAbandonedChecks or the process's exit (before the exit
  // destroys the statics they read), so run never waits for a stuck check.
  void run(const DiagnosticRunOptions& options, const Completion& completion,
           const std::stop_token& stop);

  // Waits up to bound for the pool threads of earlier runs; those still busy after it stay
  // abandoned. True when none is left.
  static bool joinAbandonedChecks(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<DiagEnvironmentBase> environment_;
  Checks checks_;
};

}  // namespace vesk::diag
