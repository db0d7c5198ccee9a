// One connectivity check behind the interface the runner drives: its identity, whether it takes
// part in a run, and its run, which answers one result. A check reports every failure through its
// result; a standard exception that leaves run is turned into a result by the runner.
#pragma once

#include <string>

#include "CheckResult.h"
#include "DiagnosticRunOptions.h"

namespace vesk::diag {

class IDiagnosticCheck {
 public:
  virtual ~IDiagnosticCheck() = default;
  virtual std::string id() const = 0;
  virtual std::string title() const = 0;
  virtual std::string description() const = 0;
  // tunnelConnected: the run's DiagnosticRunOptions::tunnelConnected.
  virtual bool isApplicable(bool tunnelConnected) const = 0;
  // Called on a pool thread of the runner, possibly beside other checks.
  virtual CheckResult run(const DiagnosticRunOptions& options) const = 0;
};

}  // namespace vesk::diag
