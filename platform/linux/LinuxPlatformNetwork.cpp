#include "LinuxPlatformNetwork.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/ipc.pb-c.h"
#include "platform-log-modules.h"
#include "vesk-dns.h"
#include "vesk-routes.h"
#include "vesk-tun.h"
#include "vesk-unique.h"

namespace vesk {

namespace {

constexpr size_t kConfigurationMax = 4096;
constexpr uint32_t kRouteMetricMax = 65535;
constexpr char kTunnelAddressFailed[] = "Failed to update the local tunnel address";
constexpr char kDnsFailed[] = "Failed to configure DNS";

bool same_routes(const std::vector<Ipv4Route>& a, std::span<const Ipv4Route> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].address != b[i].address || a[i].prefixLength != b[i].prefixLength) return false;
  }
  return true;
}

uint32_t server_at(std::span<const uint32_t> servers, size_t index) {
  return index < servers.size() ? servers[index] : 0;
}

// Why a configuration is not applied: the step that refused it, the error and its text.
struct Refusal {
  std::string_view operation;
  int error = 0;
  std::string_view description;
};

std::optional<Refusal> check_entry_counts(const AuthenticatedNetworkConfiguration& configuration) {
  constexpr size_t kMaxEntries = INT32_MAX;
  if (configuration.dnsServers.size() > kMaxEntries ||
      configuration.searchDomains.size() > kMaxEntries ||
      configuration.routes.size() > kMaxEntries) {
    return Refusal{"validate-entry-count", EOVERFLOW, "Too many network configuration entries"};
  }
  return std::nullopt;
}

// The routes a policy takes: some for the routes it includes, none for all traffic.
std::optional<Refusal> check_policy(const AuthenticatedNetworkConfiguration& configuration) {
  switch (configuration.policy) {
    case TrafficPolicy::ExcludeRoutes:
      return std::nullopt;
    case TrafficPolicy::IncludeRoutes:
      if (configuration.routes.empty()) {
        return Refusal{"validate-include-policy", EINVAL,
                       "Included traffic policy requires at least one route"};
      }
      return std::nullopt;
    case TrafficPolicy::AllTraffic:
      if (!configuration.routes.empty()) {
        return Refusal{"validate-all-policy", EINVAL,
                       "All-traffic policy does not accept individual routes"};
      }
      return std::nullopt;
    default:
      return Refusal{"validate-traffic-policy", EINVAL, "Invalid authenticated traffic policy"};
  }
}

// The search domains, host names only: anything else could add lines to the resolver files.
std::optional<Refusal> take_search_domains(const AuthenticatedNetworkConfiguration& configuration,
                                           std::vector<std::string>* domains) {
  for (std::string_view domain : configuration.searchDomains) {
    if (domain.find('\0') != std::string_view::npos) {
      return Refusal{"validate-search-domain", EINVAL,
                     "DNS search domain contains a NUL character"};
    }
    domains->emplace_back(domain);
    if (!dns_search_domain_valid(domains->back().c_str())) {
      return Refusal{"validate-search-domain", EINVAL, "DNS search domain is not a host name"};
    }
  }
  return std::nullopt;
}

}  // namespace

// Derived from a validated configuration for one call.
struct LinuxPlatformNetwork::RoutingPlan {
  std::vector<std::string> searchDomains;
  std::vector<route_subnet> policyRoutes;
  route_subnet primaryRoute{0, 0};
  uint32_t firstDns = 0;
  uint32_t secondDns = 0;
  bool exclude = false;
};

namespace {

// The plan of a configuration, or why it cannot have one.
std::optional<Refusal> plan_routing(const AuthenticatedNetworkConfiguration& configuration,
                                    LinuxPlatformNetwork::RoutingPlan* plan) {
  if (auto refusal = check_entry_counts(configuration)) return refusal;
  if (auto refusal = check_policy(configuration)) return refusal;
  if (auto refusal = take_search_domains(configuration, &plan->searchDomains)) return refusal;
  for (const Ipv4Route& route : configuration.routes) {
    if (route.prefixLength > 32) {
      return Refusal{"validate-route-prefix", EINVAL, "Invalid IPv4 prefix length"};
    }
  }
  if (configuration.policy == TrafficPolicy::AllTraffic) {
    plan->policyRoutes.push_back({0, 0});
  } else {
    for (const Ipv4Route& route : configuration.routes) {
      plan->policyRoutes.push_back({route.address, route.prefixLength});
    }
  }
  if (configuration.policy == TrafficPolicy::IncludeRoutes) {
    plan->primaryRoute = plan->policyRoutes[0];
  }
  plan->firstDns = server_at(configuration.dnsServers, 0);
  plan->secondDns = server_at(configuration.dnsServers, 1);
  plan->exclude = configuration.policy == TrafficPolicy::ExcludeRoutes;
  return std::nullopt;
}

}  // namespace

LinuxPlatformNetwork::LinuxPlatformNetwork(int metric, bool systemdResolved, uint8_t appendMode)
    : routeMetric(metric), useSystemdResolved(systemdResolved), dnsAppendMode(appendMode) {}

LinuxPlatformNetwork::~LinuxPlatformNetwork() { tearDown(); }

std::error_code LinuxPlatformNetwork::prepareConnection(std::string_view packedConfiguration) {
  const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);
  if (packedConfiguration.size() > kConfigurationMax) return invalid;
  // Freed on every way out.
  pbc_ptr<IPCCfg> configuration(
      ipc__cfg__unpack(nullptr, packedConfiguration.size(),
                       reinterpret_cast<const uint8_t*>(packedConfiguration.data())));
  if (!configuration) return invalid;
  uint32_t metric = configuration->has_route_metric ? configuration->route_metric : 0;
  uint32_t append = configuration->has_dns_append ? configuration->dns_append : 0;
  if (metric > kRouteMetricMax || append > DNS_APPEND_TAIL) return invalid;
  tearDown();
  vesk_restart_dns_resolver();
  routeMetric = static_cast<int>(metric);
  useSystemdResolved = configuration->has_use_systemd_resolv && configuration->use_systemd_resolv;
  dnsAppendMode = static_cast<uint8_t>(append);
  return {};
}

NetworkOperationResult LinuxPlatformNetwork::succeeded() const {
  NetworkOperationResult result;
  if (tunnelFd >= 0) result.tunnelDescriptor = tunnelFd;
  return result;
}

NetworkOperationResult LinuxPlatformNetwork::failed(std::string_view operation, int error,
                                                    std::string_view description) const {
  VLOG_E(&ld_platform_net, "Network operation failed: operation=%.*s error=%d description=%.*s",
         static_cast<int>(operation.size()), operation.data(), error,
         static_cast<int>(description.size()), description.data());
  NetworkOperationResult result;
  result.error = std::error_code(error, std::generic_category());
  result.description = std::string(description);
  return result;
}

void LinuxPlatformNetwork::revertNetworkChanges(bool dnsSetupFollows) {
  if (routesInstalled) {
    if (dnsSetupFollows) {
      vesk_restore_network_config_before_update(useSystemdResolved);
    } else {
      vesk_restore_network_config(useSystemdResolved);
    }
    routesInstalled = false;
  }
  appliedState.reset();
}

void LinuxPlatformNetwork::closeDevice() {
  if (tunnelFd >= 0) {
    vesk_close_tun_dev(tunnelFd);
    tunnelFd = -1;
  }
  tunnelName[0] = '\0';
}

void LinuxPlatformNetwork::tearDown() {
  revertNetworkChanges(false);
  closeDevice();
}

void LinuxPlatformNetwork::teardown() { tearDown(); }

NetworkOperationResult LinuxPlatformNetwork::applyUnauthenticatedConfiguration(
    const UnauthenticatedNetworkConfiguration& configuration) {
  vesk_restart_dns_resolver();
  if (tunnelFd < 0) {
    int fd = vesk_create_tun_dev(tunnelName, configuration.tunnelAddress);
    if (fd < 0) {
      tunnelName[0] = '\0';
      return failed("create-tunnel", EIO, "Failed to create the local tunnel");
    }
    tunnelFd = fd;
    int flags = fcntl(tunnelFd, F_GETFL);
    if (flags < 0 || fcntl(tunnelFd, F_SETFL, flags | O_NONBLOCK) < 0) {
      tearDown();
      return failed("set-tunnel-nonblocking", EIO, "Failed to make the local tunnel non-blocking");
    }
  } else if (vesk_set_tun_ip(configuration.tunnelAddress) != 0) {
    tearDown();
    return failed("update-unauthenticated-address", EIO, kTunnelAddressFailed);
  }
  revertNetworkChanges(false);
  routesInstalled = true;
  if (!vesk_setup_unauth_routes(configuration.popServiceAddress, tunnelName,
                                static_cast<uint32_t>(routeMetric))) {
    tearDown();
    return failed("configure-unauthenticated-routes", EIO,
                  "Failed to configure unauthenticated routes");
  }
  return succeeded();
}

NetworkOperationResult LinuxPlatformNetwork::applyAuthenticatedConfiguration(
    const AuthenticatedNetworkConfiguration& configuration) {
  try {
    return applyAuthenticated(configuration);
  } catch (const std::bad_alloc&) {
    return failed("apply-authenticated", ENOMEM, "Out of memory");
  }
}

NetworkOperationResult LinuxPlatformNetwork::applyAuthenticated(
    const AuthenticatedNetworkConfiguration& configuration) {
  RoutingPlan plan;
  if (auto refusal = plan_routing(configuration, &plan)) {
    return failed(refusal->operation, refusal->error, refusal->description);
  }
  if (tunnelFd < 0) return failed("apply-authenticated", ENODEV, "No active local tunnel");

  AppliedNetworkState desired;
  desired.tunnelAddress = configuration.tunnelAddress;
  desired.serverAddress = configuration.serverAddress;
  desired.dnsServers.assign(configuration.dnsServers.begin(), configuration.dnsServers.end());
  desired.searchDomains = plan.searchDomains;
  desired.policy = configuration.policy;
  desired.routes.assign(configuration.routes.begin(), configuration.routes.end());

  if (appliedState && appliedState->tunnelAddress == desired.tunnelAddress &&
      appliedState->serverAddress == desired.serverAddress &&
      appliedState->dnsServers == desired.dnsServers &&
      appliedState->searchDomains == desired.searchDomains &&
      appliedState->policy == desired.policy && same_routes(appliedState->routes, desired.routes)) {
    vesk_restart_dns_resolver();
    return succeeded();
  }
  if (!appliedState || appliedState->tunnelAddress != desired.tunnelAddress) {
    if (vesk_set_tun_ip(desired.tunnelAddress) != 0) {
      tearDown();
      return failed("update-authenticated-address", EIO, kTunnelAddressFailed);
    }
  }
  std::span<const uint32_t> appliedDns;
  if (appliedState) appliedDns = appliedState->dnsServers;
  const bool full = !appliedState || appliedState->serverAddress != desired.serverAddress ||
                    server_at(appliedDns, 0) != plan.firstDns ||
                    (desired.dnsServers.empty() && !appliedDns.empty()) ||
                    server_at(appliedDns, 1) != plan.secondDns;
  if (!full) return updateAuthenticated(std::move(desired), plan);
  return setUpAuthenticated(std::move(desired), plan);
}

bool LinuxPlatformNetwork::applyDns(const AppliedNetworkState& state, bool restoreOnFailure) const {
  std::vector<const char*> domains;
  for (const std::string& domain : state.searchDomains) domains.push_back(domain.c_str());
  return apply_dns_config(state.dnsServers.data(), static_cast<int>(state.dnsServers.size()),
                          domains.data(), static_cast<int>(domains.size()), dnsAppendMode,
                          restoreOnFailure, useSystemdResolved);
}

const char* LinuxPlatformNetwork::changePolicyRoutes(const RoutingPlan& plan) const {
  return vesk_change_tun_routes(tunnelName, plan.policyRoutes.data(), plan.policyRoutes.size(),
                                plan.exclude, static_cast<uint32_t>(routeMetric), true);
}

NetworkOperationResult LinuxPlatformNetwork::updateAuthenticated(AppliedNetworkState desired,
                                                                 const RoutingPlan& plan) {
  const bool dnsUnchanged = appliedState->dnsServers == desired.dnsServers &&
                            appliedState->searchDomains == desired.searchDomains;
  if (desired.dnsServers.empty() || dnsUnchanged) {
    vesk_restart_dns_resolver();
  } else if (!applyDns(desired, false)) {
    appliedState.reset();
    return failed("update-authenticated-dns", EIO, kDnsFailed);
  }
  if (appliedState->policy != desired.policy ||
      !same_routes(appliedState->routes, desired.routes)) {
    if (const char* error = changePolicyRoutes(plan)) {
      appliedState.reset();
      return failed("update-authenticated-routes", EIO, error);
    }
  }
  appliedState = std::move(desired);
  return succeeded();
}

NetworkOperationResult LinuxPlatformNetwork::setUpAuthenticated(AppliedNetworkState desired,
                                                                const RoutingPlan& plan) {
  revertNetworkChanges(!desired.dnsServers.empty());
  routesInstalled = true;
  if (!desired.dnsServers.empty() && !applyDns(desired, true)) {
    tearDown();
    return failed("configure-authenticated-dns", EIO, kDnsFailed);
  }
  const char* error = vesk_setup_routes(
      desired.serverAddress, tunnelName, plan.primaryRoute.network, plan.primaryRoute.prefix,
      plan.firstDns, plan.secondDns, static_cast<uint32_t>(routeMetric));
  if (error == nullptr) error = changePolicyRoutes(plan);
  if (error != nullptr) {
    // The text lives in the route manager, which the tear down rewrites.
    std::string description = error;
    tearDown();
    return failed("configure-authenticated-routes", EIO, description);
  }
  appliedState = std::move(desired);
  return succeeded();
}

NetworkOperationResult LinuxPlatformNetwork::updateOfficeModeAddress(
    const UnauthenticatedNetworkConfiguration& configuration) {
  if (tunnelFd < 0) {
    revertNetworkChanges(false);
    return succeeded();
  }
  if (vesk_set_tun_ip(configuration.tunnelAddress) != 0) {
    tearDown();
    return failed("update-office-mode-address", EIO, kTunnelAddressFailed);
  }
  // In office mode no route or DNS change stays in force, but the device stays open.
  revertNetworkChanges(false);
  return succeeded();
}

}  // namespace vesk
