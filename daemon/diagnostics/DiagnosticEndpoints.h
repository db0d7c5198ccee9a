// The endpoints the checks probe: the provider's services and the outside parties' test points,
// the same for every run (deployment settings fixed when the tree is configured). Constants made
// while compiling, with no destructor: a check abandoned at its run's deadline may still read
// them while the process exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::diag {

// The DNS name under which the client finds its PoPs.
extern const std::string_view vpnDiscoveryHost;
extern const std::string_view yuxSsoHost;     // the identity service's single sign-on host
extern const std::string_view yuxSsoAddress;  // the identity service's static address (IPv4)
extern const std::string_view globalRegistrationHost;
extern const std::string_view eppControlPlaneHost;
extern const std::string_view tunnelApiHost;  // the name alone, where the setting also gives a port
extern const std::string_view clientDownloadPortalHost;
extern const std::string_view clientCdnHost;
extern const std::string_view clientVersionServiceHost;
extern const std::string_view geolocationServiceHost;
// "https://" + geolocationServiceHost + "/pub/getMyLocation".
extern const std::string_view geolocationServiceUrl;
// The tunnel API's office information, "https://" + the tunnel API (port included) +
// "/office_info".
extern const std::string_view officeInfoUrl;
extern const std::string_view publicTunnelApiAddress;  // IPv4, dotted decimal
extern const std::string_view internetPingTarget;      // IPv4, dotted decimal

// The provider's company domain, its service domain and the domain of its non-production
// services, in this order (a list of its own for each caller).
std::vector<std::string> hostsOverrideDomains();

}  // namespace vesk::diag
