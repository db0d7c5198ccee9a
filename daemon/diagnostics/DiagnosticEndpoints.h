// The endpoints the checks probe: the provider's services and the outside parties' test points,
// the same for every run (deployment settings fixed when the tree is configured).
#pragma once

#include <string>
#include <vector>

namespace vesk::diag {

extern const std::string vpnDiscoveryHost;  // the DNS name under which the client finds its PoPs
extern const std::string yuxSsoHost;        // the identity service's single sign-on host
extern const std::string yuxSsoAddress;     // the identity service's static address (IPv4)
extern const std::string globalRegistrationHost;
extern const std::string eppControlPlaneHost;
extern const std::string tunnelApiHost;  // the name alone, where the setting also gives a port
extern const std::string clientDownloadPortalHost;
extern const std::string clientCdnHost;
extern const std::string clientVersionServiceHost;
extern const std::string geolocationServiceHost;
// "https://" + geolocationServiceHost + "/pub/getMyLocation".
extern const std::string geolocationServiceUrl;
// The tunnel API's office information, "https://" + the tunnel API (port included) +
// "/office_info".
extern const std::string officeInfoUrl;
extern const std::string publicTunnelApiAddress;  // IPv4, dotted decimal
extern const std::string internetPingTarget;      // IPv4, dotted decimal

// The provider's company domain, its service domain and the domain of its non-production
// services, in this order.
const std::vector<std::string>& hostsOverrideDomains();

}  // namespace vesk::diag
