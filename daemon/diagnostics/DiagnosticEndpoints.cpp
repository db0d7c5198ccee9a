#include "DiagnosticEndpoints.h"

#include <string_view>

#include "diagnostics-build-config.h"
#include "steering-build-config.h"

namespace vesk::diag {

namespace {

// The host of an authority written host or host:port (an IPv6 literal in brackets keeps them).
std::string authorityHost(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// The host of a base URL "https://host[:port]", without a path.
std::string baseUrlHost(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (base.substr(0, kScheme.size()) == kScheme) base.remove_prefix(kScheme.size());
  return std::string(base.substr(0, base.find('/')));
}

}  // namespace

// Defined in this order: the URLs are built from the hosts above them.
const std::string vpnDiscoveryHost = config::kVpnDiscoveryHost;
const std::string yuxSsoHost = config::kSignInHost;
const std::string yuxSsoAddress = config::kSignInAddress;
const std::string globalRegistrationHost = config::kRegistrationHost;
const std::string eppControlPlaneHost = config::kControlPlaneHost;
const std::string tunnelApiHost = authorityHost(config::kTunnelApiAuthority);
const std::string clientDownloadPortalHost = config::kClientPortalHost;
const std::string clientCdnHost = config::kClientCdnHost;
const std::string clientVersionServiceHost = config::kClientVersionHost;
const std::string geolocationServiceHost =
    baseUrlHost(vesk::steering_config::kGeoinfoBaseProduction);
const std::string geolocationServiceUrl =
    "https://" + geolocationServiceHost + "/pub/getMyLocation";
const std::string officeInfoUrl =
    std::string("https://") + config::kTunnelApiAuthority + "/office_info";
const std::string publicTunnelApiAddress = config::kTunnelApiPublicAddress;
const std::string internetPingTarget = config::kInternetPingTarget;

const std::vector<std::string>& hostsOverrideDomains() {
  static const std::vector<std::string> domains = {config::kCompanyDomain, config::kServiceDomain,
                                                   config::kNonProductionDomain};
  return domains;
}

}  // namespace vesk::diag
