/*
 * Binds each probe family to concrete hosts, ports and ids, and assembles the full list of checks.
 * The constructors only pass arguments to their base classes, which hold the probing logic; two
 * steering checks instead read their URL from the options of each run. The status each constructor
 * passes matters for the whole run, because computeOverallStatus lets one fail result block it
 * while a warn only degrades it. Every check receives the same raw environment pointer, so the
 * environment has to outlive the list.
 */
#include "CheckCatalogue.h"

#include <fmt/format.h>

#include "CaptivePortalChecks.h"
#include "DiagnosticEndpoints.h"
#include "DiagnosticRunOptions.h"
#include "InternetChecks.h"
#include "LocalNetworkChecks.h"
#include "OfficeChecks.h"
#include "PostureCacheCheck.h"

namespace vesk::diag {

namespace detail {

// Passes fail where the other four DNS checks here pass warn. The four transport checks at the end
// of this namespace target the same host, so a change of vpnDiscoveryHost moves all five.
VpnDiscoveryDnsCheck::VpnDiscoveryDnsCheck(DiagEnvironmentBase* environment)
    : DnsProbeCheck(environment, "dns.vpn.global", "VPN discovery DNS", vpnDiscoveryHost,
                    CheckStatus::fail, "", "") {}

// The one DNS check here that also passes an address, together with the words that describe it.
YuxSsoDnsCheck::YuxSsoDnsCheck(DiagEnvironmentBase* environment)
    : DnsProbeCheck(environment, "dns.sso.yux", "YUX SSO DNS", yuxSsoHost, CheckStatus::warn,
                    yuxSsoAddress, "the static YUX SSO address") {}

// Shares its host with GlobalRegistrationServiceCheck, which passes fail where this one passes
// warn.
GlobalRegistrationDnsCheck::GlobalRegistrationDnsCheck(DiagEnvironmentBase* environment)
    : DnsProbeCheck(environment, "dns.registration", "Global registration DNS",
                    globalRegistrationHost, CheckStatus::warn, "", "") {}

// Paired in the same way with EppControlPlaneServiceCheck: one host constant, warn for the name
// and fail for the service.
EppControlPlaneDnsCheck::EppControlPlaneDnsCheck(DiagEnvironmentBase* environment)
    : DnsProbeCheck(environment, "dns.control_plane", "EPP control-plane DNS", eppControlPlaneHost,
                    CheckStatus::warn, "", "") {}

TunnelApiDnsCheck::TunnelApiDnsCheck(DiagEnvironmentBase* environment)
    : DnsProbeCheck(environment, "dns.tunnel_api", "Tunnel API DNS", tunnelApiHost,
                    CheckStatus::warn, "", "") {}

// The URL is put together once, at construction, so it stays the same for the life of the object.
ClientDownloadPortalCheck::ClientDownloadPortalCheck(DiagEnvironmentBase* environment)
    : HttpsProbeCheck(environment, "vesk.clients", "Client download portal",
                      fmt::format("https://{}/", clientDownloadPortalHost), CheckStatus::warn,
                      false) {}

ClientCdnCheck::ClientCdnCheck(DiagEnvironmentBase* environment)
    : HttpsProbeCheck(environment, "vesk.clients_cdn", "Client CDN",
                      fmt::format("https://{}/", clientCdnHost), CheckStatus::warn, false) {}

// Unlike the two client checks above, this one asks for a named path on its host, not the root
// page.
ClientVersionServiceCheck::ClientVersionServiceCheck(DiagEnvironmentBase* environment)
    : HttpsProbeCheck(environment, "vesk.client_version", "Client version service",
                      fmt::format("https://{}/getClientVersion", clientVersionServiceHost),
                      CheckStatus::warn, false) {}

// A fail result here is enough to make the overall status blocked, even if every other check
// passes.
GlobalRegistrationServiceCheck::GlobalRegistrationServiceCheck(DiagEnvironmentBase* environment)
    : HttpsProbeCheck(environment, "vesk.registration", "Global registration service",
                      fmt::format("https://{}/connectivity-check", globalRegistrationHost),
                      CheckStatus::fail, false) {}

// The URL ends at the host, with neither a path nor a closing slash.
EppControlPlaneServiceCheck::EppControlPlaneServiceCheck(DiagEnvironmentBase* environment)
    : HttpsProbeCheck(environment, "vesk.control_plane", "EPP control-plane service",
                      fmt::format("https://{}", eppControlPlaneHost), CheckStatus::fail, false) {}

// No URL is passed here, since it is known only when a run supplies its options.
SteeringSegmentCheck::SteeringSegmentCheck(DiagEnvironmentBase* environment)
    : RuntimeHttpsProbeCheck(environment, "steering.segment_url", "Steering segment",
                             "Probes the runtime steering segment URL.", CheckStatus::warn, false) {
}

// Returns the option as it stands, an empty one included, so dealing with a missing URL is left to
// the base class.
std::string SteeringSegmentCheck::runtimeUrl(const DiagnosticRunOptions& options) const {
  return options.steeringUrl;
}

SteeringCountryLimitationsCheck::SteeringCountryLimitationsCheck(DiagEnvironmentBase* environment)
    : RuntimeHttpsProbeCheck(
          environment, "steering.country_limitations_url", "Steering country limitations",
          "Probes the runtime steering country limitations URL.", CheckStatus::warn, false) {}

// Reads a different option from the segment check, so a run can supply one of the two URLs without
// the other.
std::string SteeringCountryLimitationsCheck::runtimeUrl(const DiagnosticRunOptions& options) const {
  return options.countryLimitationsUrl;
}

// The port appears in the id, the title and the argument, and all three have to change together.
// Port 443 passes fail and port 1337 passes warn, for TCP and UDP alike.
VpnTransportTcpPrimaryCheck::VpnTransportTcpPrimaryCheck(DiagEnvironmentBase* environment)
    : PortProbeCheck(environment, "transport.vpn_tcp_443", "VPN transport TCP 443",
                     vpnDiscoveryHost, 443, CheckStatus::fail) {}

// Same host, port and status as the TCP check above, but through the UDP steering probe, so the
// two can give different verdicts for one port.
VeskUdpSteeringPrimaryCheck::VeskUdpSteeringPrimaryCheck(DiagEnvironmentBase* environment)
    : UdpSteeringProbeCheck(environment, "transport.vpn_udp_443", "Vesk UDP steering probe 443",
                            vpnDiscoveryHost, 443, CheckStatus::fail) {}

// With warn here, a network that closes only port 1337 degrades the overall status and does not
// block it.
VpnTransportTcpFallbackCheck::VpnTransportTcpFallbackCheck(DiagEnvironmentBase* environment)
    : PortProbeCheck(environment, "transport.vpn_tcp_1337", "VPN transport TCP 1337",
                     vpnDiscoveryHost, 1337, CheckStatus::warn) {}

// Completes the set of two protocols by two ports; its id must stay distinct from the TCP one for
// the same port.
VeskUdpSteeringFallbackCheck::VeskUdpSteeringFallbackCheck(DiagEnvironmentBase* environment)
    : UdpSteeringProbeCheck(environment, "transport.vpn_udp_1337", "Vesk UDP steering probe 1337",
                            vpnDiscoveryHost, 1337, CheckStatus::warn) {}

}  // namespace detail

// Makes new check objects on each call, so two lists share nothing but the environment. A new
// check needs a line here to run, and its position decides where its result appears.
std::vector<std::shared_ptr<IDiagnosticCheck>> builtinDiagnosticChecks(
    DiagEnvironmentBase* environment) {
  using namespace detail;
  // A braced list is evaluated from left to right, so the checks are also constructed in this
  // order. Each pointer converts to the interface type, which is why unrelated families can share
  // one vector.
  return {
      std::make_shared<ActiveInterfaceCheck>(environment),
      std::make_shared<DefaultRouteCheck>(environment),
      std::make_shared<InternetAccessCheck>(environment),
      std::make_shared<GatewayLatencyCheck>(environment),
      std::make_shared<WifiStateCheck>(environment),
      std::make_shared<CaptivePortalCheck>(environment),
      std::make_shared<PublicIpLocationCheck>(environment),
      std::make_shared<InternetPingCheck>(environment),
      std::make_shared<Ipv4OnlyDnsCheck>(environment),
      std::make_shared<LocalhostResolutionCheck>(environment),
      std::make_shared<LoopbackLiteralCheck>(environment),
      std::make_shared<VeskAdapterCheck>(environment),
      std::make_shared<HostsOverridesCheck>(environment),
      std::make_shared<PostureCacheCheck>(environment),
      std::make_shared<VpnDiscoveryDnsCheck>(environment),
      std::make_shared<YuxSsoDnsCheck>(environment),
      std::make_shared<GlobalRegistrationDnsCheck>(environment),
      std::make_shared<EppControlPlaneDnsCheck>(environment),
      std::make_shared<TunnelApiDnsCheck>(environment),
      std::make_shared<ClientDownloadPortalCheck>(environment),
      std::make_shared<ClientCdnCheck>(environment),
      std::make_shared<ClientVersionServiceCheck>(environment),
      std::make_shared<GlobalRegistrationServiceCheck>(environment),
      std::make_shared<EppControlPlaneServiceCheck>(environment),
      std::make_shared<LocationServiceCheck>(environment),
      std::make_shared<SteeringSegmentCheck>(environment),
      std::make_shared<SteeringCountryLimitationsCheck>(environment),
      std::make_shared<SteeringGeolocationCheck>(environment),
      std::make_shared<VpnTransportTcpPrimaryCheck>(environment),
      std::make_shared<VeskUdpSteeringPrimaryCheck>(environment),
      std::make_shared<VpnTransportTcpFallbackCheck>(environment),
      std::make_shared<VeskUdpSteeringFallbackCheck>(environment),
      std::make_shared<OfficeTunnelApiInfoCheck>(environment),
      std::make_shared<OfficeVpnDnsCheck>(environment),
  };
}

}  // namespace vesk::diag
