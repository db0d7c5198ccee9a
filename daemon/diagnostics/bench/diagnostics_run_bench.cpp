// One whole diagnostics run as the daemon's request service makes it (the built-in catalogue on
// the Linux environment, 8 pool threads, the 55 s limit), with every check timed: where the
// run's time goes. Run it where the network is the one to measure (scripts/bench-diagnostics
// runs it on the client side of the demo's lab: tunnel down, tunnel up, and a network that
// answers nothing).
//
//   vesk-diagnostics-bench [--tunnel-connected LOCAL_ADDRESS]
//
// Prints "bench: diagnostics ..." lines: the total, then each check in report order with the
// moment it started and how long it ran (from the pool thread's point of view), then the
// slowest checks.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "CheckCatalogue.h"
#include "DiagEnvironmentLinux.h"
#include "DiagnosticRunner.h"
#include "platform/linux/vesk-linux-logging.h"
#include "vesk-api.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::diag::CheckResult;
using vesk::diag::DiagnosticRunOptions;
using vesk::diag::IDiagnosticCheck;

struct Timing {
  std::string id;
  bool started = false;
  bool ended = false;
  Clock::duration startedAt{};
  Clock::duration took{};
};

// Shared by the timed checks of one run; the pool threads write it.
struct Timings {
  Clock::time_point runStart;
  std::mutex lock;
  std::vector<Timing> checks;  // guarded by lock, in catalogue order
};

// A check of the catalogue with its run timed.
class TimedCheck : public IDiagnosticCheck {
 public:
  TimedCheck(std::shared_ptr<IDiagnosticCheck> check, std::shared_ptr<Timings> timings, size_t slot)
      : check_(std::move(check)), timings_(std::move(timings)), slot_(slot) {}
  std::string id() const override { return check_->id(); }
  std::string title() const override { return check_->title(); }
  std::string description() const override { return check_->description(); }
  bool isApplicable(bool tunnelConnected) const override {
    return check_->isApplicable(tunnelConnected);
  }
  CheckResult run(const DiagnosticRunOptions& options) const override {
    const Clock::time_point start = Clock::now();
    {
      const std::lock_guard<std::mutex> guard(timings_->lock);
      Timing& timing = timings_->checks[slot_];
      timing.started = true;
      timing.startedAt = start - timings_->runStart;
    }
    // Timed also when the check throws: the runner turns that into a result.
    struct Stamp {
      const TimedCheck* self;
      Clock::time_point start;
      ~Stamp() {
        const std::lock_guard<std::mutex> guard(self->timings_->lock);
        Timing& timing = self->timings_->checks[self->slot_];
        timing.ended = true;
        timing.took = Clock::now() - start;
      }
    } stamp{this, start};
    return check_->run(options);
  }

 private:
  std::shared_ptr<IDiagnosticCheck> check_;
  std::shared_ptr<Timings> timings_;
  size_t slot_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* statusName(vesk::diag::CheckStatus status) {
  switch (status) {
    case vesk::diag::CheckStatus::pass:
      return "pass";
    case vesk::diag::CheckStatus::warn:
      return "warn";
    case vesk::diag::CheckStatus::fail:
      return "fail";
    case vesk::diag::CheckStatus::skipped:
      return "skipped";
    case vesk::diag::CheckStatus::timed_out:
      return "timed_out";
    case vesk::diag::CheckStatus::running:
      break;
  }
  return "running";
}

}  // namespace

int main(int argc, char** argv) {
  DiagnosticRunOptions options;
  if (argc == 3 && std::strcmp(argv[1], "--tunnel-connected") == 0) {
    options.tunnelConnected = true;
    options.tunnelLocalAddress = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--tunnel-connected LOCAL_ADDRESS]\n", argv[0]);
    return 2;
  }
  // The checks' log lines go to a file of their own, removed at the end: the figures are the
  // output.
  char logDir[] = "/tmp/vesk-diagnostics-bench.XXXXXX";
  if (::mkdtemp(logDir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string logFile = std::string(logDir) + "/diagnostics.log";
  linux_set_log_file_path(logFile.c_str());
  linux_init_logs();
  vesk_init(VESK_FEATURES_ALL);

  const auto timings = std::make_shared<Timings>();
  const auto timedCatalogue = [timings](vesk::diag::DiagEnvironmentBase* environment) {
    vesk::diag::DiagnosticRunner::Checks checks;
    for (auto& check : vesk::diag::builtinDiagnosticChecks(environment)) {
      timings->checks.push_back(Timing{check->id()});
      checks.push_back(std::make_shared<TimedCheck>(check, timings, timings->checks.size() - 1));
    }
    return checks;
  };
  vesk::diag::DiagnosticRunner runner(std::make_shared<vesk::diag::DiagEnvironmentLinux>(), {},
                                      timedCatalogue);

  std::vector<CheckResult> results;
  Clock::duration completedAfter{};
  timings->runStart = Clock::now();
  runner.run(
      options,
      [&](const std::vector<CheckResult>& final) {
        completedAfter = Clock::now() - timings->runStart;
        results = final;
      },
      std::stop_token{});

  // A copy: a check still running past the limit stamps its own entry when it ends.
  std::vector<Timing> checks;
  {
    const std::lock_guard<std::mutex> guard(timings->lock);
    checks = timings->checks;
  }
  std::printf(
      "bench: diagnostics, one whole run with the tunnel %s: %zu checks ran, results after "
      "%.2f s of the %.0f s limit\n",
      options.tunnelConnected ? "up" : "down", results.size(), seconds(completedAfter),
      static_cast<double>(DiagnosticRunOptions::kTimeLimitMs) / 1000.0);
  std::vector<const Timing*> ran;
  for (const CheckResult& result : results) {
    const auto timing = std::find_if(checks.begin(), checks.end(),
                                     [&](const Timing& t) { return t.id == result.id; });
    if (timing == checks.end()) continue;
    if (timing->ended) {
      ran.push_back(&*timing);
      std::printf("bench: diagnostics   %-36s started +%6.2f s, took %6.2f s  %s\n",
                  result.id.c_str(), seconds(timing->startedAt), seconds(timing->took),
                  statusName(result.status));
    } else {
      std::printf("bench: diagnostics   %-36s %s  %s\n", result.id.c_str(),
                  timing->started ? "still running at the limit" : "never started",
                  statusName(result.status));
    }
  }
  std::sort(ran.begin(), ran.end(),
            [](const Timing* a, const Timing* b) { return a->took > b->took; });
  std::string slowest;
  for (size_t i = 0; i < ran.size() && i < 5; ++i) {
    char part[96];
    std::snprintf(part, sizeof(part), "%s%s %.2f s", i == 0 ? "" : ", ", ran[i]->id.c_str(),
                  seconds(ran[i]->took));
    slowest += part;
  }
  std::printf("bench: diagnostics   slowest: %s\n", slowest.c_str());
  vesk::diag::DiagnosticRunner::joinAbandonedChecks(
      vesk::diag::DiagnosticRunner::kAbandonedJoinBound);
  linux_term_logs();
  std::filesystem::remove_all(logDir);
  return 0;
}
