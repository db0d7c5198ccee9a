#include "DiagnosticCheckBase.h"

#include <utility>

namespace vesk::diag {

DiagnosticCheckBase::DiagnosticCheckBase(std::string id, std::string title, std::string description,
                                         CheckApplicability applicability)
    : id_(std::move(id)),
      title_(std::move(title)),
      description_(std::move(description)),
      applicability_(applicability) {}

bool DiagnosticCheckBase::isApplicable(bool tunnelConnected) const {
  switch (applicability_) {
    case CheckApplicability::Always:
      return true;
    case CheckApplicability::TunnelDisconnected:
      return !tunnelConnected;
    case CheckApplicability::TunnelConnected:
      return tunnelConnected;
  }
  return false;
}

namespace detail {

RunnerCheck::RunnerCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                         std::string description, CheckApplicability applicability)
    : DiagnosticCheckBase(std::move(id), std::move(title), std::move(description), applicability),
      environment_(environment) {}

}  // namespace detail

}  // namespace vesk::diag
