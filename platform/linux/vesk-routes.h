// The routes the daemon wants in the kernel's main table (the route manager), the operation
// that brings the kernel in line with them, the route set-ups of each connection phase, and
// two remembered facts about the physical network that other threads read.
//
// Addresses are IPv4 in network byte order. The list and the set-ups are used by one thread at
// a time (the client thread or the platform network object's caller); the remembered facts
// may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What put a route into the list. The split-tunnel kinds are those with the value-2 bit set.
enum route_kind : uint32_t {
  ROUTE_KIND_EXCLUDED = 2,      // an excluded subnet through the physical gateway
  ROUTE_KIND_TUNNEL = 3,        // a subnet, or the default route, through the tun interface
  ROUTE_KIND_SERVICE_HOST = 5,  // a PoP service address or a DNS server, /32 via the tun
  ROUTE_KIND_POP_HOST = 8,      // the PoP itself, /32 via the gateway that reached it before
};

enum route_flags : uint8_t {
  ROUTE_FLAG_INSTALLED = 1,  // in the kernel's table, put there or found there by this process
  ROUTE_FLAG_REMOVE = 2,     // to be deleted and dropped at the next apply
  ROUTE_FLAG_DISABLED = 4,   // out of the kernel but kept in the list
  // Found in the kernel already when it was added: somebody else's route, so it is never
  // deleted, only forgotten.
  ROUTE_FLAG_ADOPTED = 8,
};

struct route_entry {
  uint32_t destination;
  uint8_t prefix;
  uint8_t flags;
  uint32_t gateway;  // 0: through the interface alone
  uint32_t metric;
  uint32_t interface;
  uint32_t kind;
};

// One split-tunnel subnet of the configuration.
struct route_subnet {
  uint32_t network;
  uint8_t prefix;
};

// Route manager operations on the one process-wide list.
void route_manager_add(uint32_t destination, uint8_t prefix, uint32_t gateway, uint32_t interface,
                       uint32_t metric, uint32_t kind);
void route_manager_remove_all();
void route_manager_remove_matching(bool (*predicate)(const route_entry& entry));
void route_manager_disable_all();
void route_manager_enable_all();
// Deletes, adds and drops entries as their flags say; true when every step succeeded. A route
// whose deletion failed stays in the list and is tried again by the next apply.
bool route_manager_apply();
// The reason of the first failed addition of the last apply ("" when it had none), or the
// netlink error when the apply could not open its handle.
const char* route_manager_error();
// Netlink requests (additions and deletions) the last apply sent.
size_t route_manager_last_apply_requests();
// The list as it stands, newest first, for callers that report it; at most max entries.
size_t route_manager_snapshot(route_entry* out, size_t max);

// Route set-ups of the connection phases (channel "linux").
bool vesk_setup_unauth_routes(uint32_t service_address, const char* tun_name, uint32_t metric);
// The authenticated route table; null on success, else the error text.
const char* vesk_setup_routes(uint32_t pop_address, const char* tun_name, uint32_t tunnel_network,
                              uint8_t tunnel_prefix, uint32_t first_host, uint32_t second_host,
                              uint32_t metric);
// Replaces the split-tunnel routes; null on success, else the error text.
const char* vesk_change_tun_routes(const char* tun_name, const route_subnet* routes, size_t count,
                                   bool exclude, uint32_t metric, bool enable);
void vesk_disable_all_routes();
// Forgets the remembered facts, removes every managed route, and deletes routes of this
// client's protocol that an earlier process left in the main table.
void restore_routing_table();

bool get_existing_route(uint32_t destination, uint32_t* gateway, uint32_t* interface);
bool lookup_default_route(uint32_t excluded_interface, uint32_t* gateway, uint32_t* interface);

// Readers of the remembered facts (any thread).
int vesk_get_default_route_ifindex();
void vesk_get_default_route(uint32_t* gateway, int* interface);
bool vesk_default_route_moved(int* old_interface, int* new_interface);
