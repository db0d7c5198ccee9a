// The library's entries that run the tunnel engine on a context: the client thread's tunnel
// loop and disconnect, the fast-reconnect question of the client core, and the context's
// TLS/DTLS client and in-tunnel request transport. They live with the engine, which the library itself cannot call.
#pragma once

#include "ITunnelHttp.h"
#include "IVeskSSL.h"
#include "vesk-tunnel-info.h"

struct VeskContext;

// The context's TLS/DTLS client, made on first use.
IVeskSSL* context_ssl_client(VeskContext* ctx);
// The context's in-tunnel request transport, made on first use (a transport already put there
// is kept) and initialised on the context's timer list; null when it cannot start.
vesk::vesklib::ITunnelDatagramClient* context_tdt(VeskContext* ctx);

// Runs the tunnel loop on the calling thread until the tunnel ends; returns why (a positive
// ERR_* code) and whether a fast reconnection is allowed. Afterwards the request transport's
// flows end, the session's end time is stamped, the session-end block logged and the traffic
// history freed.
int vesk_tunnel_loop(void* context, bool* reconnect);
// Closes the tunnel and empties the worker pipe.
void vesk_lib_disconnect(void* context);
bool vesk_should_fast_reconnect_pre_tunnel_create(void* context, tunnel_info* info);
