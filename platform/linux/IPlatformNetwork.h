// The local side of a tunnel as the class-based connection code drives it: the tun device,
// the route into it while the user is not yet signed in, the authenticated address, DNS and
// traffic policy, office mode and teardown. Addresses are IPv4 in network byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

// A non-zero error means failure; then there is no descriptor and description says why.
struct NetworkOperationResult {
  std::optional<int> tunnelDescriptor;
  std::error_code error;  // an errno value in the generic category
  std::string description;
};

struct UnauthenticatedNetworkConfiguration {
  uint32_t tunnelAddress;
  uint32_t popServiceAddress;
  std::span<const uint32_t> dnsServers;
  std::span<const std::string_view> searchDomains;
  int tunnelSocket;
};

enum class TrafficPolicy : uint8_t {
  AllTraffic = 0,     // everything through the tunnel; no individual routes allowed
  IncludeRoutes = 1,  // only the listed routes; at least one
  ExcludeRoutes = 2,  // everything but the listed routes; the list may be empty
};

struct Ipv4Route {
  uint32_t address;
  uint8_t prefixLength;  // 0 to 32
};

struct AuthenticatedNetworkConfiguration {
  uint32_t tunnelAddress;
  uint32_t serverAddress;  // the PoP the tunnel is connected to
  std::span<const uint32_t> dnsServers;
  std::span<const std::string_view> searchDomains;
  TrafficPolicy policy;
  std::span<const Ipv4Route> routes;
  int tunnelSocket;
  uint32_t popServiceAddress;
};

class IPlatformNetwork {
 public:
  virtual ~IPlatformNetwork() = default;

  // Takes the packed connection configuration of a connect command.
  virtual std::error_code prepareConnection(std::string_view packedConfiguration) = 0;
  virtual NetworkOperationResult applyUnauthenticatedConfiguration(
      const UnauthenticatedNetworkConfiguration& configuration) = 0;
  virtual NetworkOperationResult applyAuthenticatedConfiguration(
      const AuthenticatedNetworkConfiguration& configuration) = 0;
  virtual NetworkOperationResult updateOfficeModeAddress(
      const UnauthenticatedNetworkConfiguration& configuration) = 0;
  virtual void teardown() = 0;
  // The tun device's name; "" when there is none.
  virtual const char* tunnelDeviceName() const = 0;
};

}  // namespace vesk
