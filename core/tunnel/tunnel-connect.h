// Tunnel connect: one PoP candidate turned into a connected, registered tunnel. The context's
// TLS/DTLS client is prepared for the transport, the socket set up and the handshake run over a
// list of tries that alternate between two ports; then the device is described and registered
// anonymously over the in-tunnel request transport. Its callers are steering (one call per
// candidate) and the benchmark client; the tunnel loop runs afterwards on the same thread. Logs
// on "tunnel".
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "vesk-tunnel-info.h"

struct VeskContext;

struct tunnel_connect_args {
  VeskContext* ctx;
  int tries;              // at least 1
  int handshake_timeout;  // seconds for one handshake; 0 means 5
  uint16_t ports[2];      // network order; try n uses ports[n % 2]
  int transport_layer;    // 1 TCP (TLS), 0 UDP (DTLS); anything else is refused
  sockaddr_storage address;  // the PoP (IPv4 or IPv6)
  uint32_t candidate_ipv4;   // for the DNS hint; 0 takes it from the address
  uint16_t local_port;       // network order; the worker search's port, 0 for any
};

// Steps that belong to parts built beside or above the engine; each owner installs its entry,
// an empty one is skipped.
struct tunnel_connect_hooks {
  // Static PoP input: the DNS hint for the PoP address, sent when the setting asks for it.
  void (*dns_hint_for_pop)(VeskContext* ctx, uint32_t ipv4, int formation);
  // The unauthenticated tunnel: allows its HTTP requests again once a tunnel is up.
  void (*unauth_tunnel_reset_stop_req)();
  // Network awareness: 1 when the device is on an IPv6-only network now, 0 when not, -1 when
  // it cannot tell (or detection is off for the context).
  int (*ipv6_only_now)(VeskContext* ctx);
};

// Copies the table; null clears it. Called before the first connect.
void tunnel_set_connect_hooks(const tunnel_connect_hooks* hooks);
const tunnel_connect_hooks& tunnel_get_connect_hooks();

// 0 on success, with `out` (may be null) describing the tunnel; otherwise the magnitude of the
// failure, after one "giving up" report of the category "TunnelConnect". On success the
// context's client stays open and its worker pipe is empty; the caller moves the state on.
int tunnel_connect(tunnel_connect_args* args, tunnel_info* out);
