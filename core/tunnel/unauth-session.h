// The sign-in states of a tunnel that need the engine: entering the authenticated state (its
// timers, the pending always-on bypass reports, periodic PoP selection), the PoP's
// session-expired and session-will-expire notices with the early browser re-authentication
// timer, and the tunnel record's hooks that bring the loop's notices here.
#pragma once

#include "tun-cmd-payloads.h"

struct VeskContext;

// The context's tunnel goes authenticated with the token (null keeps the stored one): flags,
// state and the client's callback at once; the engine's part (timers, bypass reports, PoP
// selection) on the tunnel loop's thread, through the worker pipe. Any thread.
void vesk_tunnel_entered_auth_state(void* context, const char* token);
// The engine's part, on the tunnel loop's thread.
void unauth_session_on_authenticated(VeskContext* ctx);

// The PoP's notices, on the tunnel loop's thread: only the record's code and time to expire
// are read here; the whole record goes to the client's record-form callbacks.
void vesk_unauth_tunnel_session_expired(VeskContext* ctx, const disconnect_info* notice);
void vesk_unauth_tunnel_session_will_expire(VeskContext* ctx, const disconnect_info* notice);

// Points the tunnel record's sign-in hooks (authenticated state, expiry notices) at the above
// for this context; the other hooks are left as they are.
void unauth_session_attach(VeskContext* ctx);
