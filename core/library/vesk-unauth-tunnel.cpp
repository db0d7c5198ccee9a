#include "vesk-unauth-tunnel.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VeskContext.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-pop-services.h"
#include "vesk-unique.h"

namespace {

log_desc* const ld = &ld_veskapi;

AtomicStopFlag g_stop_req;

const char* const kLoginErrors[] = {
    nullptr,
    "MFA error",
    "Incorrect credentials",
    "Cannot connect from this device",
    "SSO cookie expired",
    "Connecting from this operating system is forbidden",
    "Must login with SSO",
    "Login with SSO is not allowed",
    "Device Certificate is needed",
    "Device Challenge is needed",
    "Failed to authenticate with Certificate",
    "Device posture is needed",
    "SMS Code sent",
    "Failed to login",
    "Failed to authenticate with Device Posture",
    "Unknown Workspace",
    "Wrong login",
    "Invalid registration code",
};
constexpr int kLoginErrorsN = static_cast<int>(sizeof(kLoginErrors) / sizeof(kLoginErrors[0]));

bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// Appends a literal part (no outside bytes in it) or fails when it does not fit.
bool append_literal(char* out, size_t size, const char* part) {
  const size_t used = strnlen(out, size);
  const size_t length = std::strlen(part);
  if (used + length >= size) return false;
  std::memcpy(out + used, part, length + 1);
  return true;
}

// An empty output and false, for every builder's failure.
bool fail_empty(char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  return false;
}

}  // namespace

vesk_signin_state::~vesk_signin_state() {
  OPENSSL_cleanse(token, sizeof(token));
  disconnect_info_release(&disconnect);
}

bool signin_store_token(VeskContext* ctx, const char* token) {
  if (ctx == nullptr || token == nullptr) return false;
  vesk_signin_state& s = ctx->signin;
  std::lock_guard<std::mutex> lock(s.token_lock);
  OPENSSL_cleanse(s.token, sizeof(s.token));
  const size_t length = strnlen(token, MAX_UNAUTH_TUN_TOKEN_LEN);
  if (length >= MAX_UNAUTH_TUN_TOKEN_LEN) {
    VLOG_E(ld, "sign-in token is too long, not stored");
    return false;
  }
  std::memcpy(s.token, token, length);
  return true;
}

bool signin_has_token(const VeskContext* ctx) {
  if (ctx == nullptr) return false;
  std::lock_guard<std::mutex> lock(ctx->signin.token_lock);
  return ctx->signin.token[0] != '\0';
}

void vesk_tunnel_entered_unauth_state(VeskContext* ctx, int code, const uint8_t* data,
                                      int data_length) {
  VLOG_I(ld, "vesk_tunnel_entered_unauth_state");
  if (ctx == nullptr) return;
  ctx->signin.is_tun_auth = false;
  if (code == 0) ctx->signin.authenticated_since_sec = 0;
  const std::string server = pop_services_identity_text();
  VLOG_I(ld, "auth_server_addr as str: %s", server.c_str());
  vesk_call_callback(ctx, &callbacks::connected_with_unauth_tunnel, static_cast<void*>(ctx),
                     server.c_str(), static_cast<int>(server.size()), code, data, data_length);
}

void early_reauth_cancel_timer(VeskContext* ctx) {
  if (ctx == nullptr) return;
  uint32_t& id = ctx->tunnel.timer_early_reauth;
  if (id != 0 && ctx->tunnel.timers != nullptr) timer_remove(ctx->tunnel.timers, id);
  id = 0;
}

namespace {

// Stores the settings; true when a pending timer is to go.
bool store_early_reauth(VeskContext* ctx, bool enabled, int32_t margin_sec) {
  const uint32_t margin =
      margin_sec <= 0 ? EARLY_REAUTH_DEFAULT_MARGIN_SEC : static_cast<uint32_t>(margin_sec);
  ctx->settings.early_reauth_browser_enabled = enabled;
  ctx->settings.early_reauth_before_expiry_sec = margin;
  VLOG_I(ld, "%s: %s, interval=%us", "vesk_set_early_reauth_browser",
         enabled ? "enabled" : "disabled", margin);
  return !enabled;
}

void cancel_on_loop(void* arg) { early_reauth_cancel_timer(static_cast<VeskContext*>(arg)); }

}  // namespace

void vesk_set_early_reauth_browser(VeskContext* ctx, bool enabled, int32_t margin_sec) {
  if (ctx != nullptr && store_early_reauth(ctx, enabled, margin_sec))
    early_reauth_cancel_timer(ctx);
}

void vesk_set_early_reauth_browser_posted(VeskContext* ctx, bool enabled, int32_t margin_sec) {
  if (ctx == nullptr || !store_early_reauth(ctx, enabled, margin_sec)) return;
  // Without a tunnel no loop runs the timer list, and it may be changed here.
  if (!dispatch_callback_to_worker_thread(ctx, cancel_on_loop, ctx)) early_reauth_cancel_timer(ctx);
}

uint32_t vesk_get_early_reauth_browser_interval(const VeskContext* ctx) {
  if (ctx == nullptr || ctx->settings.early_reauth_before_expiry_sec == 0) {
    return EARLY_REAUTH_DEFAULT_MARGIN_SEC;
  }
  return ctx->settings.early_reauth_before_expiry_sec;
}

bool generate_http_url(const char* legacy_server, char* buffer, size_t size) {
  (void)legacy_server;  // every caller leaves it empty
  if (buffer == nullptr || size == 0) return false;
  VLOG_D(ld, "using https url");
  const std::string host = pop_services_identity_host();
  if (host.empty()) {
    VLOG_E(ld, "generate_http_url: no identity service host is set");
    return fail_empty(buffer, size);
  }
  const int n = std::snprintf(buffer, size, "https://%s", host.c_str());
  if (n < 0 || static_cast<size_t>(n) >= size) return fail_empty(buffer, size);
  VLOG_D(ld, "generate_http_url: %s", buffer);
  return true;
}

int unauth_curl_send_req(bool get, const char* url, const void* body, size_t body_length,
                         char* response, size_t response_size, const ICancellation* cancel,
                         const char* extra_header) {
  if (url == nullptr || response == nullptr || response_size == 0)
    return CURLE_BAD_FUNCTION_ARGUMENT;
  response[0] = '\0';
  const std::string host = pop_services_identity_host();
  in_addr pinned{};
  pinned.s_addr = pop_services_identity_pinned_address();
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &pinned, address, sizeof(address));

  vesk::curl_slist_ptr resolve;
  vesk::curl_slist_ptr headers;
  if (!host.empty() && pinned.s_addr != 0) {
    for (const char* port : {"443", "80"}) {
      const std::string entry = host + ":" + port + ":" + address;
      curl_slist* head = curl_slist_append(resolve.get(), entry.c_str());
      if (head == nullptr) return CURLE_OUT_OF_MEMORY;
      if (resolve == nullptr) resolve.reset(head);
    }
  }
  if (extra_header != nullptr) {
    headers.reset(curl_slist_append(nullptr, extra_header));
    if (headers == nullptr) return CURLE_OUT_OF_MEMORY;
  }
  vesk_curl_req_settings settings{};
  settings.ipv4_only = true;
  settings.no_proxy = true;
  settings.resolve = resolve.get();
  settings.headers = headers.get();
  const int out_len = response_size > INT32_MAX ? INT32_MAX : static_cast<int>(response_size);
  return vesk_curl_send_req_ex(get ? 1 : 0, url, body, body_length, response, out_len, cancel,
                               &settings);
}

int vesk_unauth_tunnel_prepare_request_data(const unauth_request_params* params, char* url,
                                            size_t size) {
  if (params == nullptr || url == nullptr || size == 0) return ERR_ARG;
  url[0] = '\0';
  char base[UNAUTH_BASE_URL_SIZE];
  if (!generate_http_url("", base, sizeof(base))) return ERR_INTERNAL;
  const int n = std::snprintf(url, size, "%s/login?redirect_uri=%s", base,
                              params->redirect_uri != nullptr ? params->redirect_uri : "");
  if (n < 0 || static_cast<size_t>(n) >= size) {
    url[0] = '\0';
    return ERR_INTERNAL;
  }
  bool ok = append_literal(url, size, "&interactive=false");
  if (ok && params->headless) ok = append_literal(url, size, "&headless=true");
  if (ok && non_empty(params->workspace)) {
    ok = url_append_query_arg_escaped(url, size, "ws", params->workspace, false);
  }
  if (ok && params->account_id != 0) {
    ok = url_append_query_arg_uint(url, size, "account_id", params->account_id, false);
  }
  if (ok && non_empty(params->state)) {
    ok = url_append_query_arg_escaped(url, size, "state", params->state, false);
  }
  if (!ok) {
    OPENSSL_cleanse(url, size);
    url[0] = '\0';
    return ERR_INTERNAL;
  }
  if (non_empty(params->device_code) &&
      !url_append_query_arg_escaped(url, size, "device_code", params->device_code, false)) {
    VLOG_E(ld, "Failed to append headless device code");
    OPENSSL_cleanse(url, size);
    url[0] = '\0';
    return ERR_INTERNAL;
  }
  return 0;
}

int vesk_unauth_tunnel_connect_with_parameters_with_stop_req(const unauth_request_params* params,
                                                             const ICancellation* cancel,
                                                             char* response, size_t size) {
  if (params == nullptr || response == nullptr || size == 0) return ERR_ARG;
  char url[UNAUTH_URL_SIZE];
  int rc = vesk_unauth_tunnel_prepare_request_data(params, url, sizeof(url));
  if (rc != 0) return rc;
  rc = unauth_curl_send_req(true, url, nullptr, 0, response, size,
                            cancel != nullptr ? cancel : &g_stop_req, nullptr);
  OPENSSL_cleanse(url, sizeof(url));
  if (rc != 0) VLOG_E(ld, "vesk_unauth_tunnel_connect_with_parameters: vesk_curl_send_req failed");
  return rc;
}

int vesk_unauth_tunnel_connect_with_parameters(const unauth_request_params* params, char* response,
                                               size_t size) {
  return vesk_unauth_tunnel_connect_with_parameters_with_stop_req(params, &g_stop_req, response,
                                                                  size);
}

bool vesk_get_login_path_and_params(const char* workspace, const char* redirect_uri, int code,
                                    char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  const bool with_data = code == 8 || code == 9 || code == 11;
  bool ok = append_literal(out, size, "/login?interactive=false");
  if (ok)
    ok =
        url_append_query_arg_escaped(out, size, "ws", workspace != nullptr ? workspace : "", false);
  if (ok) {
    ok = append_literal(out, size,
                        with_data ? "&token_n_device_posture=true" : "&state_by_post=true");
  }
  if (ok) ok = append_literal(out, size, "&redirect_uri=");
  if (ok) ok = append_literal(out, size, redirect_uri != nullptr ? redirect_uri : "");
  return ok ? true : fail_empty(out, size);
}

bool vesk_unauth_get_headless_login_path_and_params(const char* workspace, const char* redirect_uri,
                                                    const char* device_code, uint32_t account_id,
                                                    char* out, size_t size) {
  static constexpr const char* kName = "vesk_unauth_get_headless_login_path_and_params";
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  const int n = std::snprintf(out, size, "/login?redirect_uri=%s&interactive=false&headless=true",
                              redirect_uri != nullptr ? redirect_uri : "");
  if (n < 0 || static_cast<size_t>(n) >= size) {
    VLOG_E(ld, "%s: request does not fit", kName);
    return fail_empty(out, size);
  }
  if (non_empty(workspace) && !url_append_query_arg_escaped(out, size, "ws", workspace, false)) {
    VLOG_E(ld, "%s: failed to append workspace", kName);
    return fail_empty(out, size);
  }
  if (account_id != 0 && !url_append_query_arg_uint(out, size, "account_id", account_id, false)) {
    VLOG_E(ld, "%s: failed to append account_id", kName);
    return fail_empty(out, size);
  }
  if (non_empty(device_code) &&
      !url_append_query_arg_escaped(out, size, "device_code", device_code, false)) {
    VLOG_E(ld, "%s: failed to append device code", kName);
    return fail_empty(out, size);
  }
  return true;
}

void unauth_login_error_str(int code, char* out, size_t size, bool with_prefix) {
  if (out == nullptr || size == 0 || code < 1 || code >= kLoginErrorsN) return;
  const char* text = kLoginErrors[code];
  if (!with_prefix) {
    std::snprintf(out, size, "%s", text);
    return;
  }
  out[0] = '\0';
  if (!url_append_query_arg_escaped(out, size, "error", text, false)) out[0] = '\0';
}

void vesk_set_headless_transport(VeskContext* ctx, int32_t transport) {
  VLOG_I(ld, "headless: transport set to %s", transport == 1 ? "TDT" : "HTTP");
  if (ctx != nullptr) context_set_headless_transport(ctx, transport);
}

bool vesk_get_enable_tdt_login(const VeskContext* ctx) {
  return ctx != nullptr && context_get_enable_tdt_login(ctx);
}

void vesk_unauth_tunnel_stop_curl_req() {
  VLOG_I(ld, "vesk_unauth_tunnel_stop_curl_req");
  g_stop_req.set(true);
}

void vesk_unauth_tunnel_reset_stop_req() {
  VLOG_I(ld, "vesk_unauth_tunnel_reset_stop_req");
  g_stop_req.clear();
}

AtomicStopFlag* vesk_unauth_tunnel_get_stop_req() { return &g_stop_req; }

