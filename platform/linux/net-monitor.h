// The network change monitor: a thread on the kernel's IPv4 address and route events that
// wakes the reconnect at once when the uplink carrying the tunnel is hit (at most every 3 s),
// and calls a change callback once per burst of events, more than 5 s after its last event,
// from a short-lived thread that also wakes the reconnect when the physical default route moved.
#pragma once

#include <cstddef>
#include <cstdint>

// Both callbacks run on the monitor's threads and must be thread-safe.
using net_monitor_callback = void (*)();

// Starts the thread "network_monitor"; false when it cannot be started.
bool net_monitor_start(net_monitor_callback change_callback, net_monitor_callback wake_callback);
// Stops both threads and returns once they ended (within about 50 ms plus the callbacks' time).
bool net_monitor_stop();
// The daemon's own tun interface, whose events are not an underlay change; null or "" clears it.
// Does nothing before the first start.
void net_monitor_set_tun_name(const char* name);
// True while the monitor's socket is subscribed to the kernel's events.
bool net_monitor_listening();

// One event of a datagram of the kernel's route multicast groups.
enum net_monitor_event_kind {
  NET_MONITOR_ADDRESS_ADDED,
  NET_MONITOR_ADDRESS_REMOVED,
  NET_MONITOR_DEFAULT_ROUTE,  // a main-table IPv4 default route appeared, changed or went
};

struct net_monitor_event {
  net_monitor_event_kind kind;
  uint32_t interface;  // the address's interface, or the route's output interface (0: none)
  uint32_t address;    // the local address (network byte order); 0 for routes
  uint8_t protocol;    // the route's protocol; 0 for addresses
};

// Walks one datagram and hands each IPv4 local-address event and each main-table default
// route event to visit, in order, until visit returns false. Never reads past length.
void net_monitor_scan(const void* datagram, size_t length,
                      bool (*visit)(void* context, const net_monitor_event& event), void* context);
