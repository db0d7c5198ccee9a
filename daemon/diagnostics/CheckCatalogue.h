// The catalogue of the built-in checks: the members of the probe families, each bound to its
// endpoint, and builtinDiagnosticChecks, which makes all 34 in the order of their results.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IDiagnosticCheck.h"
#include "ProbeChecks.h"

namespace vesk::diag {

// Only pointers to it are passed around here, so a declaration is enough.
class DiagEnvironmentBase;

// The 34 built-in checks, bound to environment, in report order.
std::vector<std::shared_ptr<IDiagnosticCheck>> builtinDiagnosticChecks(
    DiagEnvironmentBase* environment);

namespace detail {

// Like the other classes below, it adds no state of its own: the constructor hands fixed arguments
// to the family's base. A change to how a check probes therefore belongs in the base and affects
// the whole family.
class VpnDiscoveryDnsCheck : public DnsProbeCheck {
 public:
  // Being explicit, it keeps an environment pointer from turning silently into a check.
  explicit VpnDiscoveryDnsCheck(DiagEnvironmentBase* environment);
};

class YuxSsoDnsCheck : public DnsProbeCheck {
 public:
  explicit YuxSsoDnsCheck(DiagEnvironmentBase* environment);
};

class GlobalRegistrationDnsCheck : public DnsProbeCheck {
 public:
  explicit GlobalRegistrationDnsCheck(DiagEnvironmentBase* environment);
};

class EppControlPlaneDnsCheck : public DnsProbeCheck {
 public:
  explicit EppControlPlaneDnsCheck(DiagEnvironmentBase* environment);
};

class TunnelApiDnsCheck : public DnsProbeCheck {
 public:
  explicit TunnelApiDnsCheck(DiagEnvironmentBase* environment);
};

// The five HTTPS checks from here on have addresses fixed at construction, unlike the steering
// checks after them.
class ClientDownloadPortalCheck : public HttpsProbeCheck {
 public:
  explicit ClientDownloadPortalCheck(DiagEnvironmentBase* environment);
};

class ClientCdnCheck : public HttpsProbeCheck {
 public:
  explicit ClientCdnCheck(DiagEnvironmentBase* environment);
};

class ClientVersionServiceCheck : public HttpsProbeCheck {
 public:
  explicit ClientVersionServiceCheck(DiagEnvironmentBase* environment);
};

class GlobalRegistrationServiceCheck : public HttpsProbeCheck {
 public:
  explicit GlobalRegistrationServiceCheck(DiagEnvironmentBase* environment);
};

class EppControlPlaneServiceCheck : public HttpsProbeCheck {
 public:
  explicit EppControlPlaneServiceCheck(DiagEnvironmentBase* environment);
};

// One object can probe a different address in each run, because the URL comes from that run's
// options and is not stored.
class SteeringSegmentCheck : public RuntimeHttpsProbeCheck {
 public:
  explicit SteeringSegmentCheck(DiagEnvironmentBase* environment);
  // Const and free of side effects: the answer depends on the options alone.
  std::string runtimeUrl(const DiagnosticRunOptions& options) const override;
};

// Differs from the segment check only in its texts, its id and the option it reads.
class SteeringCountryLimitationsCheck : public RuntimeHttpsProbeCheck {
 public:
  explicit SteeringCountryLimitationsCheck(DiagEnvironmentBase* environment);
  std::string runtimeUrl(const DiagnosticRunOptions& options) const override;
};

// The four transport checks vary in two ways, protocol and port, and all aim at the VPN discovery
// host.
class VpnTransportTcpPrimaryCheck : public PortProbeCheck {
 public:
  explicit VpnTransportTcpPrimaryCheck(DiagEnvironmentBase* environment);
};

class VeskUdpSteeringPrimaryCheck : public UdpSteeringProbeCheck {
 public:
  explicit VeskUdpSteeringPrimaryCheck(DiagEnvironmentBase* environment);
};

// Its counterpart on the primary port carries the heavier status.
class VpnTransportTcpFallbackCheck : public PortProbeCheck {
 public:
  explicit VpnTransportTcpFallbackCheck(DiagEnvironmentBase* environment);
};

class VeskUdpSteeringFallbackCheck : public UdpSteeringProbeCheck {
 public:
  explicit VeskUdpSteeringFallbackCheck(DiagEnvironmentBase* environment);
};

}  // namespace detail

}  // namespace vesk::diag
