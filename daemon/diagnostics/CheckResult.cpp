/*
 * Counts a run's results by status and derives two things from the counts: the overall status as a
 * value, and a text report with the same verdict in words. Both apply one order of precedence,
 * fail before warn before timed out, in two separate places, so a change to the rule has to be
 * made in computeOverallStatus and in statusLine.
 */
#include "CheckResult.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <utility>

namespace vesk::diag {

namespace {

// Each result lands in exactly one counter, so the five add up to the number of results.
struct StatusCounts {
  size_t pass = 0;
  size_t warn = 0;
  size_t fail = 0;
  size_t other = 0;  // skipped, running and any value outside the enumeration
  size_t timed_out = 0;
};

StatusCounts countStatuses(const std::vector<CheckResult>& results) {
  StatusCounts counts;
  for (const CheckResult& result : results) {
    switch (result.status) {
      case CheckStatus::pass:
        ++counts.pass;
        break;
      case CheckStatus::warn:
        ++counts.warn;
        break;
      case CheckStatus::fail:
        ++counts.fail;
        break;
      case CheckStatus::timed_out:
        ++counts.timed_out;
        break;
      default:
        ++counts.other;
        break;
    }
  }
  return counts;
}

// Tags are finer than the counters: a running check is tagged [----] but is counted with the
// skipped ones.
const char* reportTag(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass:
      return "[PASS]";
    case CheckStatus::warn:
      return "[WARN]";
    case CheckStatus::fail:
      return "[FAIL]";
    case CheckStatus::skipped:
      return "[SKIP]";
    case CheckStatus::timed_out:
      return "[TIMEOUT]";
    case CheckStatus::running:
    default:
      return "[----]";
  }
}

// One fail and two timed out give "BLOCKED (partial results)"; two timed out alone give
// INCONCLUSIVE. Skipped checks do not lower the verdict, so a list of nothing but skipped ones
// reads READY.
std::string statusLine(const StatusCounts& counts, bool empty) {
  const char* partial = counts.timed_out > 0 ? " (partial results)" : "";
  if (empty) return "Status: NOT_RUN";
  if (counts.fail > 0) return fmt::format("Status: BLOCKED{}", partial);
  if (counts.warn > 0) return fmt::format("Status: DEGRADED{}", partial);
  if (counts.timed_out > 0) return "Status: INCONCLUSIVE (partial results)";
  return "Status: READY";
}

}  // namespace

CheckResult checkResult(CheckStatus status, std::string summary, std::string evidence) {
  CheckResult result;
  result.status = status;
  result.summary = std::move(summary);
  result.evidence = std::move(evidence);
  return result;
}

// The empty list is handled first, because with all counters at zero it would otherwise come out
// as ready.
OverallStatus computeOverallStatus(const std::vector<CheckResult>& results) {
  if (results.empty()) return OverallStatus::not_run;
  const StatusCounts counts = countStatuses(results);
  if (counts.fail > 0) return OverallStatus::blocked;
  if (counts.warn > 0) return OverallStatus::degraded;
  if (counts.timed_out > 0) return OverallStatus::inconclusive;
  return OverallStatus::ready;
}

std::string formatDiagnosticReport(const std::vector<CheckResult>& results,
                                   const PlatformInfo& platform) {
  return formatDiagnosticReport(results, platform, std::chrono::system_clock::now());
}

// Taking the time as a parameter makes the text depend on the arguments alone.
std::string formatDiagnosticReport(const std::vector<CheckResult>& results,
                                   const PlatformInfo& platform,
                                   std::chrono::system_clock::time_point now) {
  const StatusCounts counts = countStatuses(results);
  // Cutting to whole seconds first leaves to_time_t nothing to round: 12:00:00.900 is reported as
  // 12:00:00.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::string report;
  auto out = std::back_inserter(report);
  fmt::format_to(out, "=== Vesk SDP Connectivity Check Report ===\n");
  fmt::format_to(out, "Platform: {} {}\n", platform.os, platform.osVersion);
  fmt::format_to(out, "Host: {}\n", platform.hostname);
  // The closing Z is literal text, correct only because gmtime yields UTC.
  fmt::format_to(out, "Generated: {:%Y-%m-%dT%H:%M:%SZ}\n", fmt::gmtime(seconds));
  fmt::format_to(out, "\n");
  fmt::format_to(out, "Overall: {} pass, {} warn, {} fail, {} skipped, {} timed out\n", counts.pass,
                 counts.warn, counts.fail, counts.other, counts.timed_out);
  fmt::format_to(out, "{}\n", statusLine(counts, results.empty()));
  fmt::format_to(out, "\n");
  fmt::format_to(out, "--- Checks ---\n");
  for (const CheckResult& result : results) {
    fmt::format_to(out, "{} {} - {}\n", reportTag(result.status), result.title, result.summary);
    // Printed even when the evidence is empty, so every check takes at least two lines.
    fmt::format_to(out, "  Evidence: {}\n", result.evidence);
  }
  fmt::format_to(out, "\n");
  fmt::format_to(out, "=== End of Report ===\n");
  return report;
}

}  // namespace vesk::diag
