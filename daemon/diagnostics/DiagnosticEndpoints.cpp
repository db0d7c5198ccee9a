#include "DiagnosticEndpoints.h"

#include <algorithm>
#include <array>

#include "diagnostics-build-config.h"
#include "steering-build-config.h"

namespace vesk::diag {

namespace {

// The host of an authority written host or host:port (an IPv6 literal in brackets keeps them).
constexpr std::string_view authorityHost(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return authority.substr(1, close == std::string_view::npos ? close : close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The host of a base URL "https://host[:port]", without a path.
constexpr std::string_view baseUrlHost(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (base.substr(0, kScheme.size()) == kScheme) base.remove_prefix(kScheme.size());
  return base.substr(0, base.find('/'));
}

// The texts joined, in an array made while compiling.
template <const std::string_view&... Parts>
constexpr auto kJoined = [] {
  std::array<char, (Parts.size() + ...)> text{};
  auto end = text.begin();
  ((end = std::copy(Parts.begin(), Parts.end(), end)), ...);
  return text;
}();

template <const std::string_view&... Parts>
constexpr std::string_view joined() {
  return {kJoined<Parts...>.data(), kJoined<Parts...>.size()};
}

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kGeolocationHost =
    baseUrlHost(vesk::steering_config::kGeoinfoBaseProduction);
constexpr std::string_view kLocationPath = "/pub/getMyLocation";
constexpr std::string_view kTunnelApiAuthority = config::kTunnelApiAuthority;
constexpr std::string_view kOfficeInfoPath = "/office_info";

}  // namespace

constinit const std::string_view vpnDiscoveryHost = config::kVpnDiscoveryHost;
constinit const std::string_view yuxSsoHost = config::kSignInHost;
constinit const std::string_view yuxSsoAddress = config::kSignInAddress;
constinit const std::string_view globalRegistrationHost = config::kRegistrationHost;
constinit const std::string_view eppControlPlaneHost = config::kControlPlaneHost;
constinit const std::string_view tunnelApiHost = authorityHost(kTunnelApiAuthority);
constinit const std::string_view clientDownloadPortalHost = config::kClientPortalHost;
constinit const std::string_view clientCdnHost = config::kClientCdnHost;
constinit const std::string_view clientVersionServiceHost = config::kClientVersionHost;
constinit const std::string_view geolocationServiceHost = kGeolocationHost;
constinit const std::string_view geolocationServiceUrl =
    joined<kHttps, kGeolocationHost, kLocationPath>();
constinit const std::string_view officeInfoUrl =
    joined<kHttps, kTunnelApiAuthority, kOfficeInfoPath>();
constinit const std::string_view publicTunnelApiAddress = config::kTunnelApiPublicAddress;
constinit const std::string_view internetPingTarget = config::kInternetPingTarget;

std::vector<std::string> hostsOverrideDomains() {
  return {config::kCompanyDomain, config::kServiceDomain, config::kNonProductionDomain};
}

}  // namespace vesk::diag
