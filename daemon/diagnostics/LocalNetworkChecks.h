// The checks of the device's own attachment to its network: an active interface behind the
// default route, the route and its gateway, the gateway's answer to a short ping, the Wi-Fi
// signal, and the client's tunnel adapter while the client is disconnected. Also the summary
// line of a ping's output, which the Internet ping shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "DiagnosticCheckBase.h"

namespace vesk::diag {

// The round-trip summary line of a ping's output: from the first of "Minimum", "round-trip " and
// "rtt " (tried in this order, wherever it stands) to the end of its line, trailing blanks and
// carriage returns removed; none when no marker occurs.
std::optional<std::string> extractPingSummary(std::string_view output);

namespace detail {

class ActiveInterfaceCheck : public RunnerCheck {
 public:
  explicit ActiveInterfaceCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class DefaultRouteCheck : public RunnerCheck {
 public:
  explicit DefaultRouteCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class GatewayLatencyCheck : public RunnerCheck {
 public:
  explicit GatewayLatencyCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class WifiStateCheck : public RunnerCheck {
 public:
  explicit WifiStateCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

// Runs only while the tunnel is down, so an adapter it finds belongs to a disconnected client.
class VeskAdapterCheck : public RunnerCheck {
 public:
  explicit VeskAdapterCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

}  // namespace detail

}  // namespace vesk::diag
