/*
 * Moves the request's strings and working folder into the options of one run.
 */
#include "DiagnosticRunOptions.h"

#include <limits>
#include <utility>

namespace vesk::diag {

// An account id above 4294967295 becomes 0 because a bare cast would keep only its low 32 bits:
// 4294967301 would turn into 5, the id of some other account.
DiagnosticRunOptions::DiagnosticRunOptions(DiagnosticsRequest request)
    : timeLimitMs(kTimeLimitMs),
      postureCacheEnabled(request.postureCacheEnabled),
      tunnelConnected(request.tunnelConnected),
      accountId(request.accountId <= std::numeric_limits<uint32_t>::max()
                    ? static_cast<uint32_t>(request.accountId)
                    : 0),
      userId(request.userId),
      formation(std::move(request.formation)),
      workingPath(std::move(request.workingPath)),
      steeringUrl(std::move(request.steeringUrl)),
      countryLimitationsUrl(std::move(request.countryLimitationsUrl)),
      geoinfoUrl(std::move(request.geoinfoUrl)),
      tunnelLocalAddress(std::move(request.tunnelLocalAddress)),
      artifacts(std::make_shared<DiagnosticArtifacts>(std::move(request.workingFolder))) {}

}  // namespace vesk::diag
