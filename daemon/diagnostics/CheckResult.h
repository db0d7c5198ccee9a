// The result of one diagnostic check, the engine's two status enumerations, the rule that
// reduces a run's results to one verdict, and the plain-text connectivity report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "IDiagEnvironment.h"

namespace vesk::diag {

// On the wire (diagnostics.proto) every value is one higher, so that 0 stays "unknown".
enum class CheckStatus : int32_t {
  pass = 0,       // nothing wrong
  warn = 1,       // a problem that degrades connectivity
  fail = 2,       // a problem that blocks connectivity
  skipped = 3,    // not performed, or not to the end (also a check that threw)
  running = 4,    // no verdict yet
  timed_out = 5,  // not finished before the run's time limit
};

enum class OverallStatus : int32_t {
  ready = 0,
  degraded = 1,
  blocked = 2,
  needs_admin_review = 3,  // part of the schema; no rule of the engine produces it
  inconclusive = 4,
  not_run = 5,
};

struct CheckResult {
  std::string id;     // the runner always sets it to the check's own id
  std::string title;  // the runner always sets it to the check's own title
  CheckStatus status = CheckStatus::pass;
  std::string summary;       // one sentence for the user
  std::string evidence;      // the details behind the verdict; may be empty
  std::string status_label;  // a short label of the verdict, empty for none
  bool show_in_ui = true;    // whether the desktop UI lists the check
};

// A check's verdict with its texts, id and title left for the runner, no label, listed by the
// desktop UI.
CheckResult checkResult(CheckStatus status, std::string summary, std::string evidence);

// Any fail: blocked; else any warn: degraded; else any timed_out: inconclusive; else ready.
// An empty list was not run.
OverallStatus computeOverallStatus(const std::vector<CheckResult>& results);

// The report of the results (all of them, whatever show_in_ui), stamped with the time now, in
// UTC whole seconds.
std::string formatDiagnosticReport(const std::vector<CheckResult>& results,
                                   const PlatformInfo& platform);
std::string formatDiagnosticReport(const std::vector<CheckResult>& results,
                                   const PlatformInfo& platform,
                                   std::chrono::system_clock::time_point now);

}  // namespace vesk::diag
