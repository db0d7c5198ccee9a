// The library API's entries of tunnel creation: discovery, steering and the TLS/DTLS connect
// of one connect attempt, the static PoP input it starts from, the context's steering
// location, and the geolocation wrapper the daemon calls after sign-in.
#pragma once

#include <cstdint>

struct connect_arg;
struct tunnel_info;
struct GeoInfo;
struct VeskContext;
class Steering;

// Creates the tunnel of one connect attempt on a disconnected context: selects and connects a
// PoP (a fixed address, "#" and a PoP name, the office gateway, the previous tunnel, or
// steering) and leaves the context connected but not yet signed in, with the chosen PoP in
// info and in the context's current tunnel. 0, or a negative ERR_* code with the context
// disconnected again (the connection cache is told unless a stop ended it). A context that is
// not disconnected is a programming error: the process stops.
int vesk_tunnel_create(void* context, const connect_arg* args, tunnel_info* info);

// The fixed PoP of a connect attempt into info: the previous tunnel's record when it is valid
// (and not the office gateway's), else the PoP the arguments name (an address literal or
// "#name", port 443, worker -1); with no PoP named, info stays as it is and steering runs. A
// formation of 24 or above with no PoP named fails. 0 or a negative ERR_* code.
int handle_static_input(VeskContext* context, const Steering& steering, connect_arg* args,
                        tunnel_info* info);

// Keeps the location's coordinates as the context's steering location; null clears it.
void context_set_steering_location(VeskContext* context, const GeoInfo* geo);
// True, with both coordinates, when a steering run left a location; false, writing nothing,
// otherwise.
bool vesk_get_steering_location(void* context, float* latitude, float* longitude);

// After sign-in: stores the location the PoP saw (country and coordinates; the per-network
// copy too when the connection cache keeps one) and, when it changed or could not be stored,
// checks the country limitations for the PoP's country. *allowed says whether the tunnel may
// stay; *changed (may be null) whether the client moved beyond the reconnect distance. 0 or an
// ERR_* code (ERR_INTERNAL without a context or allowed).
int vesk_geoinfo_update_and_check_if_allowed(void* context, const char* client_country,
                                             const char* pop_country, bool* allowed,
                                             bool* changed, double latitude, double longitude);
