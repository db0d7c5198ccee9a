// The daemon's platform network object: a stateful layer over the tun, route and DNS functions
// that decides which of them to call, in which order, and what to undo when a step fails. The
// lower layers keep process-wide state, so one instance exists; calls must not overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IPlatformNetwork.h"

namespace vesk {

class LinuxPlatformNetwork final : public IPlatformNetwork {
 public:
  // routeMetric 0 to 65535; dnsAppendMode 0 to 2.
  LinuxPlatformNetwork(int routeMetric, bool useSystemdResolved, uint8_t dnsAppendMode);
  ~LinuxPlatformNetwork() override;
  LinuxPlatformNetwork(const LinuxPlatformNetwork&) = delete;
  LinuxPlatformNetwork& operator=(const LinuxPlatformNetwork&) = delete;

  std::error_code prepareConnection(std::string_view packedConfiguration) override;
  NetworkOperationResult applyUnauthenticatedConfiguration(
      const UnauthenticatedNetworkConfiguration& configuration) override;
  NetworkOperationResult applyAuthenticatedConfiguration(
      const AuthenticatedNetworkConfiguration& configuration) override;
  NetworkOperationResult updateOfficeModeAddress(
      const UnauthenticatedNetworkConfiguration& configuration) override;
  void teardown() override;
  const char* tunnelDeviceName() const override { return tunnelName; }

  // What one authenticated configuration asks of the routes and the DNS (the source file's).
  struct RoutingPlan;

 private:
  // The last authenticated configuration applied completely, kept to tell what changed.
  struct AppliedNetworkState {
    uint32_t tunnelAddress = 0;
    uint32_t serverAddress = 0;
    std::vector<uint32_t> dnsServers;
    std::vector<std::string> searchDomains;
    TrafficPolicy policy = TrafficPolicy::AllTraffic;
    std::vector<Ipv4Route> routes;
  };

  NetworkOperationResult applyAuthenticated(const AuthenticatedNetworkConfiguration& configuration);
  // Only what changed since the applied state: the DNS, then the policy routes.
  NetworkOperationResult updateAuthenticated(AppliedNetworkState desired, const RoutingPlan& plan);
  // Everything anew: the DNS, the routes around the tunnel, then the policy routes.
  NetworkOperationResult setUpAuthenticated(AppliedNetworkState desired, const RoutingPlan& plan);
  bool applyDns(const AppliedNetworkState& state, bool restoreOnFailure) const;
  // Null, or the route manager's failure text.
  const char* changePolicyRoutes(const RoutingPlan& plan) const;
  void revertNetworkChanges(bool dnsSetupFollows);
  void closeDevice();
  void tearDown();
  NetworkOperationResult succeeded() const;
  NetworkOperationResult failed(std::string_view operation, int error,
                                std::string_view description) const;

  char tunnelName[16] = {};
  int routeMetric;
  int tunnelFd = -1;
  bool useSystemdResolved;
  uint8_t dnsAppendMode;
  bool routesInstalled = false;
  std::optional<AppliedNetworkState> appliedState;
};

}  // namespace vesk
