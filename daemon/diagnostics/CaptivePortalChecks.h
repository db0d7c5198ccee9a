// Whether the local network reaches the Internet, and whether a captive portal or an HTTP
// interceptor sits in the path. Both checks rest on one sweep: a GET to every captive-portal
// probe page the environment lists (the pages after the first on threads of their own, side by
// side), each answer classified, the classes reduced to one verdict. Each check makes its own
// sweep.
#pragma once

#include "DiagnosticCheckBase.h"

namespace vesk::diag::detail {

// Skipped, with nothing sent, without a default route whose interface has an IPv4 address.
class InternetAccessCheck : public RunnerCheck {
 public:
  explicit InternetAccessCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

// Sweeps without looking at routes; labels its verdict "Out", "In", "Mixed" or "Unknown".
class CaptivePortalCheck : public RunnerCheck {
 public:
  explicit CaptivePortalCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

}  // namespace vesk::diag::detail
