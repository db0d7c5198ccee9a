// Carrying what the PoP and the authentication service send into the library context: a new
// configuration, and the authentication service's answer (its reader and the answer of a
// logout). The configuration and logout requests of the tunnel engine call these.
//
// Interim form: only what the in-tunnel requests need is here, and each function does the
// least its callers rely on (the configuration's DNS servers and domains, the daemon's
// configuration callback, the service range and logout callback of an answer, the answer's
// result and device authorization). The full application of configurations and sign-in
// answers replaces this file.
#pragma once

#include <cstddef>
#include <cstdint>

struct VeskContext;
class VeskConfig;

// The authentication service's answer, as far as the in-tunnel requests read it.
struct unauth_tunnel_register_response {
  uint32_t vpn_reg_result;    // "vpn_reg_result", 13 (FAILURE) when absent
  char* service_range;        // "service_range", "FROM-TO"; null when absent
  char* device_code;          // "device_authorization"."device_code"
  char* user_code;            // "device_authorization"."user_code"
  char* message;              // "device_authorization"."message"
  char* verification_url;     // "device_authorization"."verification_url"
  char* verification_url_complete;
  uint32_t interval;          // seconds
  uint32_t expires_in;        // seconds
};

// Null for a text that is not a JSON object. Free with vesk_free_unauth_tunnel_register_response.
unauth_tunnel_register_response* vesk_parse_unauth_tunnel_register_response(const char* text);
void vesk_free_unauth_tunnel_register_response(unauth_tunnel_register_response* response);

// Whether a configuration update may be asked for: only on an authenticated tunnel.
bool checkIfUpdatesEnabled(VeskContext* ctx);
// Copies the configuration's values into the context (DNS servers and domains).
void vesk_update_context_settings(VeskContext* ctx, VeskConfig* conf);
// Hands the (masked) configuration text and the configuration to the daemon (slot 13).
void tdt_cb_on_conf_update(VeskContext* ctx, const char* text, size_t length, VeskConfig* conf);
// The answer of a logout: its service range moves the PoP service table and the daemon hears of
// it (slot 17). A null response changes nothing.
void tdt_cb_on_unauth_register_response(VeskContext* ctx,
                                        const unauth_tunnel_register_response* response);

// The headless login's sign-in path: "/login?redirect_uri=<redirect_uri>&interactive=false&
// headless=true" then "&ws=", "&account_id=" (when not 0) and "&device_code=" (when given),
// every value escaped; the redirect URI is taken as it is (already escaped). False, with `out`
// empty, when it does not fit in `capacity` bytes.
bool vesk_unauth_get_headless_login_path_and_params(const char* workspace, const char* redirect_uri,
                                                    const char* device_code, uint32_t account_id,
                                                    char* out, size_t capacity);
