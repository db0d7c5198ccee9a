// The two signals of Office Mode (the device inside a site the provider's network already
// serves, so no tunnel is built), seen from the device: what the tunnel API's office information
// says about where a request bound to the physical adapter came from, and whether the VPN
// discovery name resolves to a private address of the reserved range. Both leave through the
// physical adapter where they can: their probes bind to its address and ask its own DNS servers
// first.
#pragma once

#include <optional>
#include <string>

#include "DiagnosticCheckBase.h"
#include "IDiagEnvironment.h"

namespace vesk::diag {

struct DiagnosticRunOptions;

// The address the office probes bind to: the run's tunnelLocalAddress when it is an IPv4
// address, else the physical adapter's, else none.
std::optional<std::string> officeSourceAddress(const std::optional<PhysicalAdapter>& adapter,
                                               const DiagnosticRunOptions& options);

// The details text of an office-information answer and what it makes of it.
struct OfficeInfo {
  enum class Kind { Unusable, NotOffice, Office } kind = Kind::Unusable;
  bool isVpn = false;
  std::string details;
};

// Reads the tunnel API's office-information JSON; never throws.
OfficeInfo readOfficeInfo(const std::string& body);

namespace detail {

class OfficeTunnelApiInfoCheck : public RunnerCheck {
 public:
  explicit OfficeTunnelApiInfoCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class OfficeVpnDnsCheck : public RunnerCheck {
 public:
  explicit OfficeVpnDnsCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

}  // namespace detail

}  // namespace vesk::diag
