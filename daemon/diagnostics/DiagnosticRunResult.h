// The result message of a run (diagnostics.proto) as the daemon fills it from the engine's
// results, the platform description and the text report.
#pragma once

#include <string>
#include <vector>

#include "CheckResult.h"
#include "IDiagEnvironment.h"
#include "diagnostics.pb.h"

namespace vesk::diag {

// Statuses move up by one on the wire; a check status outside the enumeration becomes
// CHECK_STATUS_UNKNOWN. show_in_ui is always written, also when false. purpose and method stay
// empty.
diagnostics::DiagnosticRunResult buildDiagnosticRunResult(const std::vector<CheckResult>& results,
                                                          const PlatformInfo& platform,
                                                          const std::string& reportText);

}  // namespace vesk::diag
