// What the PoP and the authentication service send, carried into the library context: a new
// configuration (its values into the context, then the daemon's callback, settings and
// timers), the unauthenticated sign-in's answer with its certificate and posture steps, the
// logout's answer, and whether a configuration update may be asked for.
#pragma once

#include <cstddef>

class VeskConfig;
struct VeskContext;
struct unauth_tunnel_register_response;

// Copies the configuration's values into the context (before tdt_cb_on_conf_update, which
// the tunnel engine holds: conf-update.h). The configuration's posture part and early
// re-authentication flag are completed from the context on the way.
void vesk_update_context_settings(VeskContext* ctx, VeskConfig* config);
// A logout request ended; response null when it failed.
void tdt_cb_on_unauth_register_response(VeskContext* ctx,
                                        const unauth_tunnel_register_response* response);
// The authentication service's answer: 0 or a negative error code (posted to the worker as a
// critical connect error where the answer refuses the sign-in).
int vesk_handle_unauthenticated_response(void* context, const char* json);
// The certificate, challenge or posture step an answer asks for: 0 or a negative error code.
int handle_cert_posture_login(VeskContext* ctx, const unauth_tunnel_register_response* response);

bool checkIfUpdatesEnabled(const VeskContext* ctx);
// Asks the PoP for the configuration's revision at once, or (post) through the worker pipe.
void requestConfigurationUpdate(VeskContext* ctx, bool post);
// The library's explicit setting of the in-tunnel login flag: configuration updates then leave
// it alone.
void context_override_enable_tdt_login(VeskContext* ctx, bool enabled);
