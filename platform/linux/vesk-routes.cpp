#include "vesk-routes.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <new>

#include "netlink-route.h"
#include "platform-log-modules.h"

// The four bytes of an address in network byte order, for "%d.%d.%d.%d".
#define IPV4_BYTES(address)                                                                \
  static_cast<int>(ntohl(address) >> 24), static_cast<int>((ntohl(address) >> 16) & 0xff), \
      static_cast<int>((ntohl(address) >> 8) & 0xff), static_cast<int>(ntohl(address) & 0xff)

namespace {

constexpr char kDefaultRouteExists[] =
    "Failed to connect: Cannot create VPN default route: A default route with metric 0 already "
    "exists on this system. To fix this: change the default routes metric to a value greater "
    "than 0. ";

struct route_manager {
  std::forward_list<route_entry> entries;  // newest first
  char error[256];
  size_t last_apply_requests;
};

route_manager g_manager;

// Gateway (upper half) and interface index (lower half) of the route that reached the PoP
// before the tunnel's routes were installed.
std::atomic<uint64_t> g_pop_route{0};
// Tun interface index (upper half) and the physical default route's interface (lower half).
std::atomic<uint64_t> g_default_route_interface{0};

void set_error(const char* text) {
  size_t length = strnlen(text, sizeof(g_manager.error) - 1);
  std::memcpy(g_manager.error, text, length);
  g_manager.error[length] = '\0';
}

uint64_t pack(uint32_t upper, uint32_t lower) { return (uint64_t{upper} << 32) | lower; }
uint32_t upper_half(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t lower_half(uint64_t word) { return static_cast<uint32_t>(word); }

void list_devices() {
  VLOG_I(&ld_routes, "list of existing interfaces:");
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) {
    VLOG_E(&ld_routes, "cannot list interfaces: %s", std::strerror(errno));
    return;
  }
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    VLOG_D(&ld_routes, "%3u: %s", i->if_index, i->if_name);
  }
  if_freenameindex(interfaces);
}

// Takes a route out of the kernel; true when it is gone (or was never this client's).
bool take_out(netlink_handle* netlink, route_entry& entry) {
  if ((entry.flags & ROUTE_FLAG_INSTALLED) == 0) return true;
  if ((entry.flags & ROUTE_FLAG_ADOPTED) != 0) {
    // Somebody else's route: it stays in the kernel and is only forgotten here.
    entry.flags &= ~(ROUTE_FLAG_INSTALLED | ROUTE_FLAG_ADOPTED);
    return true;
  }
  VLOG_D(&ld_routes, "deleting route %d.%d.%d.%d/%d", IPV4_BYTES(entry.destination), entry.prefix);
  ++g_manager.last_apply_requests;
  if (netlink_route_request(netlink, false, entry.destination, entry.prefix, entry.gateway,
                            entry.interface, UINT32_MAX) ||
      netlink->error == ESRCH) {
    entry.flags &= ~ROUTE_FLAG_INSTALLED;
    return true;
  }
  return false;
}

// Puts a route into the kernel; false with the reason in the manager's text (when it is the
// run's first) otherwise. *no_device is set for a missing interface.
bool put_in(netlink_handle* netlink, route_entry& entry, bool* first_failure, bool* no_device) {
  ++g_manager.last_apply_requests;
  bool added = netlink_route_request(netlink, true, entry.destination, entry.prefix, entry.gateway,
                                     entry.interface, entry.metric);
  VLOG_D(&ld_routes,
         "creating route %d.%d.%d.%d/%d via %d.%d.%d.%d dev %u metric %u success %d errno %d",
         IPV4_BYTES(entry.destination), entry.prefix, IPV4_BYTES(entry.gateway), entry.interface,
         entry.metric, added ? 1 : 0, netlink->error);
  if (added) {
    entry.flags |= ROUTE_FLAG_INSTALLED;
    return true;
  }
  bool is_default = entry.destination == 0 && entry.prefix == 0;
  if (netlink->error == EEXIST && !is_default) {
    entry.flags |= ROUTE_FLAG_INSTALLED | ROUTE_FLAG_ADOPTED;
    return true;
  }
  if (netlink->error == EEXIST) {
    VLOG_E(&ld_routes, "%s", kDefaultRouteExists);
    syslog(LOG_ERR, "%s", kDefaultRouteExists);
    if (*first_failure) set_error(kDefaultRouteExists);
  } else {
    if (*first_failure) {
      // The handle's text comes last, so a long one is what gets cut.
      int n = std::snprintf(g_manager.error, sizeof(g_manager.error),
                            "failed to add route for %d.%d.%d.%d/%d via %d.%d.%d.%d dev %u: %s",
                            IPV4_BYTES(entry.destination), entry.prefix, IPV4_BYTES(entry.gateway),
                            entry.interface, netlink->error_text);
      if (n < 0) set_error("failed to add route");
    }
    if (netlink->error == ENODEV) *no_device = true;
  }
  *first_failure = false;
  return false;
}

bool tun_index(const char* tun_name, uint32_t* index) {
  *index = tun_name != nullptr ? if_nametoindex(tun_name) : 0;
  if (*index == 0) {
    VLOG_E(&ld_linux, "Invalid tun device '%s'", tun_name != nullptr ? tun_name : "");
    return false;
  }
  return true;
}

bool opened(const NetlinkScope& netlink) {
  if (!netlink.opened())
    VLOG_E(&ld_routes, "Failed to initialize netlink: %s", netlink.error_text());
  return netlink.opened();
}

bool is_split_tunnel_route(const route_entry& entry) { return (entry.kind & 2) != 0; }

}  // namespace

void route_manager_add(uint32_t destination, uint8_t prefix, uint32_t gateway, uint32_t interface,
                       uint32_t metric, uint32_t kind) {
  for (route_entry& entry : g_manager.entries) {
    if (entry.destination == destination && entry.prefix == prefix && entry.gateway == gateway &&
        entry.interface == interface && entry.metric == metric) {
      entry.flags &= ~ROUTE_FLAG_REMOVE;
      entry.kind = kind;
      return;
    }
  }
  try {
    g_manager.entries.push_front(
        route_entry{destination, prefix, 0, gateway, metric, interface, kind});
  } catch (const std::bad_alloc&) {
    // Out of memory: the route is not added, and the next apply does not see it.
  }
}

void route_manager_remove_all() {
  for (route_entry& entry : g_manager.entries) entry.flags |= ROUTE_FLAG_REMOVE;
}

void route_manager_remove_matching(bool (*predicate)(const route_entry& entry)) {
  for (route_entry& entry : g_manager.entries) {
    if (predicate(entry)) entry.flags |= ROUTE_FLAG_REMOVE;
  }
}

void route_manager_disable_all() {
  for (route_entry& entry : g_manager.entries) entry.flags |= ROUTE_FLAG_DISABLED;
}

void route_manager_enable_all() {
  for (route_entry& entry : g_manager.entries) entry.flags &= ~ROUTE_FLAG_DISABLED;
}

bool route_manager_apply() {
  g_manager.last_apply_requests = 0;
  NetlinkScope netlink;
  if (!netlink.opened()) {
    set_error(netlink.error_text());
    return false;
  }
  // A reason from an earlier run would describe a failure that no longer holds.
  g_manager.error[0] = '\0';
  bool ok = true;
  bool first_failure = true;
  bool no_device = false;
  auto before = g_manager.entries.before_begin();
  for (auto it = g_manager.entries.begin(); it != g_manager.entries.end();) {
    route_entry& entry = *it;
    if ((entry.flags & (ROUTE_FLAG_REMOVE | ROUTE_FLAG_DISABLED)) != 0) {
      bool gone = take_out(netlink.get(), entry);
      if (!gone) ok = false;
      // An entry whose deletion failed stays, so that the route is not lost from sight.
      if ((entry.flags & ROUTE_FLAG_REMOVE) != 0 && gone) {
        it = g_manager.entries.erase_after(before);
        continue;
      }
    } else if ((entry.flags & ROUTE_FLAG_INSTALLED) == 0) {
      if (!put_in(netlink.get(), entry, &first_failure, &no_device)) ok = false;
    }
    before = it;
    ++it;
  }
  if (no_device) list_devices();
  return ok;
}

const char* route_manager_error() { return g_manager.error; }

size_t route_manager_last_apply_requests() { return g_manager.last_apply_requests; }

size_t route_manager_snapshot(route_entry* out, size_t max) {
  size_t n = 0;
  for (const route_entry& entry : g_manager.entries) {
    if (n == max) break;
    out[n++] = entry;
  }
  return n;
}

bool get_existing_route(uint32_t destination, uint32_t* gateway, uint32_t* interface) {
  NetlinkScope netlink;
  if (!opened(netlink)) return false;
  bool found = netlink_get_route(netlink.get(), destination, 32, gateway, interface);
  if (!found) {
    VLOG_E(&ld_routes, "Failed to find route to %d.%d.%d.%d: %s", IPV4_BYTES(destination),
           netlink.error_text());
  }
  return found;
}

bool lookup_default_route(uint32_t excluded_interface, uint32_t* gateway, uint32_t* interface) {
  NetlinkScope netlink;
  if (!opened(netlink)) return false;
  bool found = netlink_find_default_route(netlink.get(), excluded_interface, gateway, interface);
  if (!found) VLOG_D(&ld_routes, "No IPv4 default route: %s", netlink.error_text());
  return found && *interface != 0;
}

bool vesk_setup_unauth_routes(uint32_t service_address, const char* tun_name, uint32_t metric) {
  uint32_t index = 0;
  if (!tun_index(tun_name, &index)) return false;
  VLOG_D(&ld_linux, "tun device %s index is %d", tun_name, static_cast<int>(index));
  uint32_t gateway = 0;
  uint32_t interface = 0;
  // The address must be routable before the tunnel carries it.
  if (!get_existing_route(service_address, &gateway, &interface)) return false;
  route_manager_add(service_address, 32, 0, index, metric, ROUTE_KIND_SERVICE_HOST);
  if (!route_manager_apply()) {
    VLOG_E(&ld_linux, "Failed to set routes: %s", route_manager_error());
    return false;
  }
  return true;
}

const char* vesk_setup_routes(uint32_t pop_address, const char* tun_name, uint32_t tunnel_network,
                              uint8_t tunnel_prefix, uint32_t first_host, uint32_t second_host,
                              uint32_t metric) {
  uint32_t index = 0;
  if (!tun_index(tun_name, &index)) return "Invalid tun device";
  VLOG_D(&ld_linux, "tun device %s index is %d", tun_name, static_cast<int>(index));
  uint32_t pop_gateway = 0;
  uint32_t pop_interface = 0;
  if (!get_existing_route(pop_address, &pop_gateway, &pop_interface)) {
    return "Failed to get existing route to veskd";
  }
  route_manager_remove_all();
  // The tunnel's own packets keep their physical path.
  route_manager_add(pop_address, 32, pop_gateway, pop_interface, metric, ROUTE_KIND_POP_HOST);
  g_pop_route.store(pack(pop_gateway, pop_interface));
  uint32_t default_gateway = 0;
  uint32_t default_interface = 0;
  if (!lookup_default_route(index, &default_gateway, &default_interface)) default_interface = 0;
  g_default_route_interface.store(pack(index, default_interface));

  for (uint32_t host : {first_host, second_host}) {
    if (host != 0) route_manager_add(host, 32, 0, index, metric, ROUTE_KIND_SERVICE_HOST);
  }
  route_manager_add(tunnel_network, tunnel_prefix, 0, index, metric, ROUTE_KIND_TUNNEL);
  if (!route_manager_apply()) {
    VLOG_E(&ld_linux, "Failed to set routes: %s", route_manager_error());
    return route_manager_error()[0] != '\0' ? route_manager_error() : "Failed to set routes";
  }
  return nullptr;
}

const char* vesk_change_tun_routes(const char* tun_name, const route_subnet* routes, size_t count,
                                   bool exclude, uint32_t metric, bool enable) {
  uint32_t index = 0;
  if (!tun_index(tun_name, &index)) return "Invalid tun device";
  route_manager_remove_matching(is_split_tunnel_route);
  if (exclude) {
    uint64_t pop_route = g_pop_route.load();
    if (lower_half(pop_route) < 1) {
      VLOG_E(&ld_linux, "Failed to find default route");
      return "Failed to find default route";
    }
    for (size_t i = 0; i < count; ++i) {
      route_manager_add(routes[i].network, routes[i].prefix, upper_half(pop_route),
                        lower_half(pop_route), metric, ROUTE_KIND_EXCLUDED);
    }
    route_manager_add(0, 0, 0, index, metric, ROUTE_KIND_TUNNEL);
  } else {
    for (size_t i = 0; i < count; ++i) {
      route_manager_add(routes[i].network, routes[i].prefix, 0, index, metric, ROUTE_KIND_TUNNEL);
    }
  }
  if (enable) {
    route_manager_enable_all();
  } else {
    route_manager_disable_all();
  }
  if (!route_manager_apply()) {
    VLOG_E(&ld_linux, "Failed to apply new routing table");
    return route_manager_error()[0] != '\0' ? route_manager_error()
                                            : "Failed to apply new routing table";
  }
  return nullptr;
}

void vesk_disable_all_routes() {
  route_manager_disable_all();
  if (!route_manager_apply()) VLOG_E(&ld_linux, "Failed to disable all routes");
}

void restore_routing_table() {
  g_pop_route.store(0);
  g_default_route_interface.store(0);
  route_manager_remove_all();
  if (!route_manager_apply()) VLOG_E(&ld_routes, "failed to remove some routes");

  // Routes of this client's protocol that no entry tracks were left by a run that ended
  // without cleaning up.
  NetlinkScope netlink;
  if (!opened(netlink)) return;
  int deleted = 0;
  if (!netlink_flush_own_routes(netlink.get(), &deleted)) {
    VLOG_E(&ld_routes, "failed to remove routes left by an earlier run: %s", netlink.error_text());
  }
  if (deleted > 0) VLOG_I(&ld_routes, "removed %d routes left by an earlier run", deleted);
}

int vesk_get_default_route_ifindex() {
  uint32_t interface = lower_half(g_pop_route.load());
  return interface >= 1 ? static_cast<int>(interface) : -2;
}

void vesk_get_default_route(uint32_t* gateway, int* interface) {
  uint64_t pop_route = g_pop_route.load();
  if (lower_half(pop_route) >= 1) {
    *gateway = upper_half(pop_route);
    *interface = static_cast<int>(lower_half(pop_route));
    return;
  }
  *gateway = 0;
  *interface = -2;
  uint32_t found_gateway = 0;
  uint32_t found_interface = 0;
  if (lookup_default_route(0, &found_gateway, &found_interface)) {
    *gateway = found_gateway;
    *interface = static_cast<int>(found_interface);
  }
}

bool vesk_default_route_moved(int* old_interface, int* new_interface) {
  uint64_t remembered = g_default_route_interface.load();
  if (lower_half(remembered) == 0) return false;
  uint32_t gateway = 0;
  uint32_t interface = 0;
  if (!lookup_default_route(upper_half(remembered), &gateway, &interface)) return false;
  if (interface == lower_half(remembered)) return false;
  *old_interface = static_cast<int>(lower_half(remembered));
  *new_interface = static_cast<int>(interface);
  return true;
}
