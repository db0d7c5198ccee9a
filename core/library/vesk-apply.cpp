/*
 * Carries server answers and configurations into the library context and on to the daemon's
 * callbacks. A register answer is parsed into a heap record that owns its strings and is released
 * by its own free function; a configuration has its DNS part copied into the context and is handed
 * on with its text. The last function is independent of these and builds the headless login path
 * in a buffer of the caller's.
 */
#include "vesk-apply.h"

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VeskContext.h"
#include "utils/base/vesk_addr.h"
#include "utils/base/vesk_json.h"
#include "vesk-config.h"
#include "vesk-curl.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-pop-services.h"
#include "vesk-unique.h"

namespace {

constexpr uint32_t kRegResultFailure = 13;

// Answers null both for a missing object and for a field that cannot be read, so callers need no
// separate check. The caller owns the copy.
char* dup_field(const cJSON* object, const char* key) {
  char* out = nullptr;
  return object != nullptr && json_get_str_field_dup(object, key, &out) ? out : nullptr;
}

}  // namespace

unauth_tunnel_register_response* vesk_parse_unauth_tunnel_register_response(const char* text) {
  if (text == nullptr) return nullptr;
  // The parsed tree is freed on every return from here, which is why the record keeps duplicates
  // of the strings and no pointers into the tree.
  const vesk::cjson_ptr root(cJSON_Parse(text));
  if (!json_is_object(root.get())) {
    VLOG_W(&ld_veskapi, "received invalid register response from server");
    return nullptr;
  }
  // Zeroed memory makes every string null and every number 0, so an answer without
  // device_authorization is still a complete record that can be read and freed.
  auto* r = static_cast<unauth_tunnel_register_response*>(
      std::calloc(1, sizeof(unauth_tunnel_register_response)));
  if (r == nullptr) return nullptr;
  // An absent result reads as 13, so it cannot be mistaken for a 0 sent by the server.
  r->vpn_reg_result = json_get_uint_field_or(root.get(), "vpn_reg_result", kRegResultFailure);
  r->service_range = dup_field(root.get(), "service_range");
  const cJSON* device = json_get_object_field(root.get(), "device_authorization");
  if (json_is_object(device)) {
    r->device_code = dup_field(device, "device_code");
    r->user_code = dup_field(device, "user_code");
    r->message = dup_field(device, "message");
    r->verification_url = dup_field(device, "verification_url");
    r->verification_url_complete = dup_field(device, "verification_url_complete");
    r->interval = json_get_uint_field_or(device, "interval", 0);
    r->expires_in = json_get_uint_field_or(device, "expires_in", 0);
  }
  return r;
}

void vesk_free_unauth_tunnel_register_response(unauth_tunnel_register_response* r) {
  if (r == nullptr) return;
  // Strings that were absent are null, which free ignores. A string field added to the record has
  // to be added to this list too, or it leaks.
  for (char* text : {r->service_range, r->device_code, r->user_code, r->message,
                     r->verification_url, r->verification_url_complete}) {
    std::free(text);
  }
  std::free(r);
}

bool checkIfUpdatesEnabled(VeskContext* ctx) {
  if (ctx == nullptr || ctx->tunnel.state.load() != STATE_AUTHENTICATED) {
    VLOG_V(&ld_vesktdt, "tunnel is unauth, don't request conf updates");
    return false;
  }
  return true;
}

void vesk_update_context_settings(VeskContext* ctx, VeskConfig* conf) {
  // A configuration without a DNS section leaves the context's earlier servers and domains as they
  // are.
  if (ctx == nullptr || conf == nullptr || !conf->dns) return;
  const auto& servers = conf->dns->servers;
  ctx->dns_server1 = servers.empty() ? 0 : servers[0].ip;
  // A single server fills both places, and an empty list sets both to 0.
  ctx->dns_server2 = servers.size() > 1 ? servers[1].ip : ctx->dns_server1;
  const auto& domains = conf->dns->domains;
  ctx->num_dns_domains = 0;
  // Walks every slot, not just the given domains, so a shorter list leaves nothing of a longer
  // earlier one. With two domains, slots 0 and 1 are set, the rest are emptied and the count is 2;
  // domains beyond CONTEXT_MAX_DNS_DOMAINS are dropped.
  for (int i = 0; i < CONTEXT_MAX_DNS_DOMAINS; i++) {
    const bool set = size_t(i) < domains.size();
    ctx->dns_domains[i] = set ? domains[size_t(i)] : std::string();
    ctx->dns_domain_set[i] = set;
    if (set) ctx->num_dns_domains++;
  }
}

void tdt_cb_on_conf_update(VeskContext* ctx, const char* text, size_t length, VeskConfig* conf) {
  if (ctx == nullptr) return;
  // The configuration goes out as an untyped pointer because the callback table does not name its
  // type.
  vesk_call_callback(ctx, &callbacks::on_received_conf, text, static_cast<int>(length),
                     static_cast<const void*>(conf), ctx->user_data);
}

void tdt_cb_on_unauth_register_response(VeskContext* ctx,
                                        const unauth_tunnel_register_response* response) {
  if (response == nullptr) {
    VLOG_W(&ld_vesktdt, "register response is NULL, do nothing");
    return;
  }
  ipv4_range range{};
  // The service table moves only when a range is present and parses; otherwise it keeps its
  // addresses.
  if (response->service_range != nullptr &&
      parse_ipv4_range(response->service_range, std::strlen(response->service_range), &range)) {
    update_pop_services_addresses(range);
  }
  if (ctx != nullptr) vesk_call_callback(ctx, &callbacks::auth_tun_logout, ctx->user_data);
}

bool vesk_unauth_get_headless_login_path_and_params(const char* workspace, const char* redirect_uri,
                                                    const char* device_code, uint32_t account_id,
                                                    char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  const int n = std::snprintf(out, capacity, "/login?redirect_uri=%s&interactive=false&headless=true",
                              redirect_uri != nullptr ? redirect_uri : "");
  const char* failed = nullptr;
  // snprintf answers the length it needed without the terminator, so a result equal to the
  // capacity is already cut short. With an empty redirect URI the text is 52 characters, so 53
  // bytes is the smallest buffer that passes.
  if (n < 0 || size_t(n) >= capacity) {
    failed = "request does not fit";
  } else if (workspace != nullptr && workspace[0] != '\0' &&
             !url_append_query_arg_escaped(out, capacity, "ws", workspace, false)) {
    failed = "failed to append workspace";
  } else if (account_id != 0 &&
             !url_append_query_arg_uint(out, capacity, "account_id", account_id, false)) {
    failed = "failed to append account_id";
  } else if (device_code != nullptr && device_code[0] != '\0' &&
             !url_append_query_arg_escaped(out, capacity, "device_code", device_code, false)) {
    failed = "failed to append device code";
  }
  if (failed == nullptr) return true;
  VLOG_W(&ld_veskapi, "vesk_unauth_get_headless_login_path_and_params: %s", failed);
  // Removes the partly built path, so a caller that ignores the result finds an empty string and
  // not a truncated request.
  out[0] = '\0';
  return false;
}
