// The in-tunnel TCP endpoint: a user-space TCP/IP stack (Debian's lwIP, raw TCP API) on the
// client's tunnel-side address 169.254.1.3, with
//   - an HTTP server on port 80 whose requests go to the local HTTP server, one request per
//     connection, answered when the page answers (now or later);
//   - HTTP/1.1 client connections that carry the library's in-tunnel requests to port 80 of a
//     PoP service address (169.254.254.253 unless the request names another), one connection
//     per request; the request decides which statuses complete it (ITunnelHttp.h).
// IP packets for 169.254.1.3 come from the tunnel loop; packets lwIP sends leave as tunnel data
// messages through the tunnel record. lwIP is one stack per process, so one endpoint at a time
// is initialised.
//
// One thread: every entry point runs on the client thread that runs the tunnel loop; callbacks
// of requests and pages are made from it while the endpoint delivers what completed. Logs on
// "tunnel".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ITunnelHttp.h"

struct tunnel_link;
struct VeskContext;

namespace vesk::vesklib {

constexpr uint16_t LWIP_HTTP_PORT = 80;
constexpr uint16_t LWIP_MTU = 1280;
constexpr size_t LWIP_HTTP_LIMIT = 262144;     // request and answer bytes of one connection
constexpr uint32_t LWIP_DEADLINE_MS = 10000;   // to receive a request; for a whole request
constexpr size_t LWIP_MAX_PACKET = 8184;       // the largest packet one data message carries

// The endpoint of one library context: its packets go through `link` (the tunnel record), its
// server sessions are served with `http_context` (may be null). Made uninitialised; the owner
// calls init when a tunnel is being created and destroy when it ends.
std::unique_ptr<VeskLwip> createVeskLwip(tunnel_link* link, VeskContext* http_context);

// The endpoint's random numbers: each from a process-wide random device (token "default"),
// made on first successful use; when making or reading the device throws, from a process-wide
// Mersenne Twister seeded once from the clock (the first such failure logged once), and the
// next call tries the device again. Client connections take their first local port from it.
uint32_t vesk_lwip_rand();
// The same with the random device of another token (one that cannot be made shows the
// fallback).
uint32_t vesk_lwip_rand_from(const char* device_token);

}  // namespace vesk::vesklib

// Gives the context its endpoint when its creation arguments ask for one (sending through
// `link`) and points the tunnel record at it; a context without the switch gets none.
void tunnel_attach_lwip(VeskContext* context, tunnel_link* link);

// Sends one tunnel data message (header and IP packet) through the tunnel record; false when the
// record has no channel or the send failed.
bool vesk_lwip_link_send(tunnel_link* link, const uint8_t* message);
