/*
 * Copies the engine's results into the protobuf message in their given order and derives the
 * overall status from the same list.
 */
#include "DiagnosticRunResult.h"

namespace vesk::diag {

namespace {

// The range test relies on pass being the first enumerator and timed_out the last: a status added
// after timed_out would go out as unknown until the upper bound moves with it.
diagnostics::CheckStatus wireStatus(CheckStatus status) {
  const auto value = static_cast<int32_t>(status);
  if (value < static_cast<int32_t>(CheckStatus::pass) ||
      value > static_cast<int32_t>(CheckStatus::timed_out)) {
    return diagnostics::CHECK_STATUS_UNKNOWN;
  }
  return static_cast<diagnostics::CheckStatus>(value + 1);
}

}  // namespace

diagnostics::DiagnosticRunResult buildDiagnosticRunResult(const std::vector<CheckResult>& results,
                                                          const PlatformInfo& platform,
                                                          const std::string& reportText) {
  diagnostics::DiagnosticRunResult message;
  // The whole list goes into the overall status, including results whose show_in_ui is false.
  message.set_overall_status(static_cast<diagnostics::OverallStatus>(
      static_cast<int32_t>(computeOverallStatus(results)) + 1));
  message.set_report_text(reportText);
  message.set_platform_os(platform.os);
  message.set_platform_os_version(platform.osVersion);
  message.set_platform_hostname(platform.hostname);
  for (const CheckResult& result : results) {
    diagnostics::DiagnosticCheckResult* check = message.add_checks();
    check->set_id(result.id);
    check->set_title(result.title);
    check->set_status(wireStatus(result.status));
    check->set_status_label(result.status_label);
    check->set_summary(result.summary);
    check->set_evidence(result.evidence);
    check->set_show_in_ui(result.show_in_ui);
  }
  return message;
}

}  // namespace vesk::diag
