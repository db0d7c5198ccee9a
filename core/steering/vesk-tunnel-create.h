// The library API's entries of tunnel creation: discovery, steering and the TLS/DTLS connect
// of one connect attempt, and the geolocation wrappers the daemon calls after sign-in.
#pragma once

#include <cstdint>

struct connect_arg;
struct tunnel_info;

// Creates the tunnel of one connect attempt on a disconnected context: selects and connects a
// PoP (a fixed address, "#" and a PoP name, the office gateway, or steering) and leaves the
// context connected but not yet signed in, with the chosen PoP in info. 0, or a negative ERR_*
// code with the context disconnected again.
int vesk_tunnel_create(void* context, const connect_arg* args, tunnel_info* info);
