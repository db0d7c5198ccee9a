// The unauthenticated phase of a tunnel, as the library context keeps it: the sign-in block of
// the context (authenticated flag, since when, the token, the PoP's last disconnect notice),
// the entry into the unauthenticated state, the early browser re-authentication settings, the
// identity service's base URL with its pinned resolution, the sign-in URLs and the sign-in
// request itself, the process-wide stop request of these requests and the device-code
// transport switch. What needs the tunnel engine (the authenticated state's timers, the expiry
// notices) is in core/tunnel's unauth-session.h.
//
// Every value put into a sign-in URL is percent-encoded once; the redirect URI arrives encoded
// and goes in as it is. A URL that carries the token is never logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ICancellation.h"
#include "tun-cmd-payloads.h"

struct VeskContext;

constexpr size_t MAX_UNAUTH_TUN_TOKEN_LEN = 4096;  // the buffer: at most 4095 characters
constexpr size_t UNAUTH_URL_SIZE = 8192;
constexpr size_t UNAUTH_ERROR_TEXT_SIZE = 256;
constexpr size_t UNAUTH_BASE_URL_SIZE = 69;
constexpr uint32_t EARLY_REAUTH_DEFAULT_MARGIN_SEC = 60;

// The sign-in block of a context.
struct vesk_signin_state {
  std::atomic<bool> is_tun_auth{false};
  std::atomic<int64_t> authenticated_since_sec{0};  // wall clock; 0 none
  std::atomic<bool> config_updates_paused{false};
  // The PoP's last disconnect notice (filled on the tunnel loop's thread).
  disconnect_info disconnect{};
  // From the last unauthenticated answer.
  std::atomic<bool> cert_required{false};
  int32_t site_id = -1;
  // The configuration's "vpn_client_early_reauth_browser" property.
  bool early_reauth_property_present = false;
  bool early_reauth_property = false;
  // The configuration's periodic-log interval (minutes).
  int32_t periodic_logs_interval_mins = 0;
  // Set by context_override_enable_tdt_login: configuration updates leave the flag alone.
  std::atomic<bool> enable_tdt_login_overridden{false};
  // A posture report for the sign-in came from the posture cache.
  std::atomic<bool> posture_sent_from_cache{false};

  // The token, guarded by token_lock; wiped on every change and when the context goes.
  mutable std::mutex token_lock;
  char token[MAX_UNAUTH_TUN_TOKEN_LEN] = {};

  vesk_signin_state() = default;
  ~vesk_signin_state();
  vesk_signin_state(const vesk_signin_state&) = delete;
  vesk_signin_state& operator=(const vesk_signin_state&) = delete;
};

// Stores the token (a longer one is refused: false, and the stored one is cleared).
bool signin_store_token(VeskContext* ctx, const char* token);
bool signin_has_token(const VeskContext* ctx);

// The context moves to the unauthenticated tunnel: flags cleared, the client told with the
// identity service's in-tunnel address.
void vesk_tunnel_entered_unauth_state(VeskContext* ctx, int code, const uint8_t* data,
                                      int data_length);

// The early browser re-authentication: the settings, and the margin before expiry (60 without
// a context or a margin). Disabling cancels a pending timer: at once on the tunnel loop's thread
// (vesk_set_early_reauth_browser), through the worker pipe from any other thread while the
// tunnel is up (vesk_set_early_reauth_browser_posted).
void vesk_set_early_reauth_browser(VeskContext* ctx, bool enabled, int32_t margin_sec);
void vesk_set_early_reauth_browser_posted(VeskContext* ctx, bool enabled, int32_t margin_sec);
uint32_t vesk_get_early_reauth_browser_interval(const VeskContext* ctx);
// Removes the pending early re-authentication timer, if any.
void early_reauth_cancel_timer(VeskContext* ctx);

// Sign-in request parameters (texts borrowed).
struct unauth_request_params {
  const char* redirect_uri;  // already URL-encoded
  const char* workspace;
  uint32_t account_id;
  const char* state;
  bool headless;
  const char* device_code;
};

// "https://" and the identity service's host; false (empty output) when it does not fit or no
// host is set. Every caller passes an empty legacy server name.
bool generate_http_url(const char* legacy_server, char* buffer, size_t size);
// One request to the identity service: IPv4 only, no proxy, its host pinned on ports 443 and
// 80 to its pinned address. The curl result (0 success); the body is copied, cut to the buffer.
int unauth_curl_send_req(bool get, const char* url, const void* body, size_t body_length,
                         char* response, size_t response_size, const ICancellation* cancel,
                         const char* extra_header);
// 0, 14 (no params or output) or 77 (too long).
int vesk_unauth_tunnel_prepare_request_data(const unauth_request_params* params, char* url,
                                            size_t size);
int vesk_unauth_tunnel_connect_with_parameters_with_stop_req(const unauth_request_params* params,
                                                             const ICancellation* cancel,
                                                             char* response, size_t size);
int vesk_unauth_tunnel_connect_with_parameters(const unauth_request_params* params, char* response,
                                               size_t size);
// The in-tunnel login path; false (empty output) when it does not fit.
bool vesk_get_login_path_and_params(const char* workspace, const char* redirect_uri, int code,
                                    char* out, size_t size);
bool vesk_unauth_get_headless_login_path_and_params(const char* workspace, const char* redirect_uri,
                                                    const char* device_code, uint32_t account_id,
                                                    char* out, size_t size);
// The login-error text of a registration result (1 to 17), "&error=" and the escaped text when
// with_prefix is set; other codes leave out unchanged.
void unauth_login_error_str(int code, char* out, size_t size, bool with_prefix);

// 1: the in-tunnel datagram transport; anything else HTTP.
void vesk_set_headless_transport(VeskContext* ctx, int32_t transport);
bool vesk_get_enable_tdt_login(const VeskContext* ctx);

// The process-wide stop request of sign-in requests.
void vesk_unauth_tunnel_stop_curl_req();
void vesk_unauth_tunnel_reset_stop_req();
AtomicStopFlag* vesk_unauth_tunnel_get_stop_req();

