// The bases of the catalogue's checks: DiagnosticCheckBase carries the identity and the
// applicability rule, detail::RunnerCheck adds the run's environment. A check keeps no state but
// these constants, so one object can run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "IDiagnosticCheck.h"

namespace vesk::diag {

class DiagEnvironmentBase;

enum class CheckApplicability : int32_t {
  Always = 0,
  TunnelDisconnected = 1,
  TunnelConnected = 2,
  // Any other value: the check never applies.
};

class DiagnosticCheckBase : public IDiagnosticCheck {
 public:
  DiagnosticCheckBase(std::string id, std::string title, std::string description,
                      CheckApplicability applicability);

  std::string id() const override { return id_; }
  std::string title() const override { return title_; }
  std::string description() const override { return description_; }
  bool isApplicable(bool tunnelConnected) const override;

 private:
  const std::string id_;           // a dotted lower-case name such as local.default_route
  const std::string title_;        // short and human-readable; summaries use it too
  const std::string description_;  // one sentence; read by nothing in the engine
  const CheckApplicability applicability_;
};

namespace detail {

class RunnerCheck : public DiagnosticCheckBase {
 public:
  // environment: the run's, created before the checks and destroyed after the run is done with
  // them; not owned.
  RunnerCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
              std::string description, CheckApplicability applicability);

 protected:
  DiagEnvironmentBase* environment() const { return environment_; }

 private:
  DiagEnvironmentBase* const environment_;
};

}  // namespace detail

}  // namespace vesk::diag
