/*
 * Carries received configurations and sign-in answers into the context. A configuration is spread
 * over the DNS, telemetry, posture and re-authentication fields, and each part has its own rule
 * for missing values. A sign-in answer is parsed, its identity is stored and reported, and its
 * result code then ends the sign-in, posts a critical error to the worker thread, or runs a
 * certificate, challenge or posture step through the posture hooks. The output of such a step goes
 * back into the unauthenticated tunnel. The early re-authentication property links both paths: a
 * configuration records it, and a later successful answer prefers it to its own value.
 */
#include "vesk-context-updates.h"

#include <cstring>
#include <string>

#include "VeskContext.h"
#include "utils/base/vesk_addr.h"
#include "vesk-config.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-pop-services.h"
#include "vesk-status.h"
#include "vesk-unauth-response.h"
#include "vesk-unauth-tunnel.h"

namespace {

log_desc* const ld = &ld_veskapi;
constexpr size_t kUrlMax = 256;
constexpr size_t kDnsTestServersMax = 1024;
// Connect-time ids of the sign-in's device steps (client_time.proto).
constexpr int32_t kConnectTimeAuthCertGet = 14;
constexpr int32_t kConnectTimeAuthCertChallenge = 15;
constexpr int32_t kConnectTimeAuthDevPosture = 16;
// Capacity for the output of one certificate, challenge or posture step; the hooks receive it as
// their limit.
constexpr size_t kStepBufferSize = 8192;

// Stores a URL text (at most 256 characters) when none is stored or it differs.
bool update_url(std::string* stored, const char* text) {
  // The text is cut before it is compared; otherwise an overlong URL would differ from its stored,
  // cut form every time. A null text counts as empty and so clears a stored URL.
  const std::string next = text != nullptr ? std::string(text, strnlen(text, kUrlMax)) : "";
  if (*stored == next) return false;
  *stored = next;
  return true;
}

// Zeroing the whole field first supplies the terminator and removes the rest of a longer earlier
// name. In a field of 113 bytes, 112 characters fit whole, while 113 are cut to 112 with the
// warning. A null text leaves the field empty.
void copy_name(char* field, size_t size, const vesk_cstr& text, const char* warning) {
  std::memset(field, 0, size);
  if (text == nullptr) return;
  const size_t length = std::strlen(text.get());
  if (length >= size) VLOG_W(ld, "%s", warning);
  std::memcpy(field, text.get(), length >= size ? size - 1 : length);
}

// Returns the code whatever becomes of the message, so a caller can end with this call; a failed
// post is just logged.
int post_error(VeskContext* ctx, int code) {
  const int32_t value = code;
  if (dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR, sizeof(value),
                                          &value) != 0) {
    VLOG_E(ld, "could not post the connect error %d to the worker thread", code);
  }
  return code;
}

// The daemon may fill in the user details. If it returns false or has no callback set, telemetry
// gets the two ids alone.
void report_identity(VeskContext* ctx, const unauth_tunnel_register_response& r) {
  const sdp_user_id id{r.account_id, static_cast<uint32_t>(r.site_id)};
  sdp_user_info info{};
  const bool user_info = vesk_call_callback_result(ctx, &callbacks::on_unauth_response, false,
                                                   static_cast<void*>(ctx), &id, &info);
  if (user_info) {
    telemetry_dispatch_set_sdp_user_info(&id, &info);
  } else {
    telemetry_dispatch_set_account_user_id(r.account_id, static_cast<uint32_t>(r.site_id));
  }
}

}  // namespace

namespace {

// The first two servers (the second repeats the first when there is one), and at most the
// context's share of search domains; the domains of an earlier configuration are forgotten.
void update_dns(VeskContext* ctx, const vesk_dns_config_t& dns) {
  const auto& servers = dns.servers;
  ctx->dns_server1 = servers.empty() ? 0 : servers[0].ip;
  // A single server fills both fields, and an empty list sets both to 0, because the fallback is
  // the value assigned just above.
  ctx->dns_server2 = servers.size() > 1 ? servers[1].ip : ctx->dns_server1;
  // All slots are cleared, not just those about to be filled: vesk_get_dns_domain goes by the flag
  // and not by the count, so after a change from five domains to two, slots 2 to 4 would still be
  // handed out.
  for (int i = 0; i < CONTEXT_MAX_DNS_DOMAINS; ++i) {
    ctx->dns_domains[i].clear();
    ctx->dns_domain_set[i] = false;
  }
  int count = 0;
  for (const std::string& domain : dns.domains) {
    if (count == CONTEXT_MAX_DNS_DOMAINS) break;
    ctx->dns_domains[count] = domain;
    ctx->dns_domain_set[count] = true;
    ++count;
  }
  ctx->num_dns_domains = count;
}

void update_telemetry(VeskContext* ctx, const VeskConfig& config) {
  // State 0 leaves the current mode as it is and calls nobody.
  if (config.telemetry_state != 0) {
    VLOG_D(ld, "update conf for telemetry_state:%d", config.telemetry_state);
    // Stored before the callback, since vesk_call_callback reads telemetry_mode: when the mode
    // leaves 0, the telemetry hook already hears of this very change.
    ctx->telemetry_mode = config.telemetry_state;
    vesk_call_callback(ctx, &callbacks::on_telemetry_state_update, config.telemetry_state);
  }
  // A configuration without this URL clears the stored one; the second condition just keeps an
  // empty URL out of the log.
  if (update_url(&ctx->telemetry_server_url, config.telemetry_url.get()) &&
      !ctx->telemetry_server_url.empty()) {
    VLOG_D(ld, "update conf for telemetry server url:%s", ctx->telemetry_server_url.c_str());
  }
}

// A configuration without a posture version takes the stored one's version, and its posture
// configurations when it has none; then it is stored as the current one.
void update_posture(vesk_dev_posture_config_t* posture) {
  const vesk_posture_hooks& hooks = vesk_get_posture_hooks();
  if (posture->posture_config_version == 0 && hooks.copy_stored_config != nullptr) {
    vesk_dev_posture_config_t stored;
    if (hooks.copy_stored_config(0, &stored)) {
      posture->posture_config_version = stored.posture_config_version;
      // The configuration's own posture entries win over the stored ones. Moving is enough,
      // because the local record ends with this block.
      if (posture->posture_configs == nullptr)
        posture->posture_configs = std::move(stored.posture_configs);
    }
  }
  if (hooks.store_config != nullptr) {
    hooks.store_config(0, posture);
  } else {
    VLOG_D(ld, "no posture store for the configuration's posture part");
  }
}

// The property, when the configuration has it, sets the setting; without it the configuration
// reads what the setting holds.
void update_early_reauth(VeskContext* ctx, VeskConfig* config) {
  vesk_signin_state& s = ctx->signin;
  // Presence is kept apart from the value, since an absent property and an explicit false both
  // store false below, and the sign-in must tell them apart.
  s.early_reauth_property_present = config->vpn_client_early_reauth_browser.has_value();
  s.early_reauth_property = config->vpn_client_early_reauth_browser.value_or(false);
  if (s.early_reauth_property_present) {
    ctx->settings.early_reauth_browser_enabled = s.early_reauth_property;
  } else {
    config->early_reauth_browser = ctx->settings.early_reauth_browser_enabled;
  }
}

}  // namespace

void vesk_update_context_settings(VeskContext* ctx, VeskConfig* config) {
  if (ctx == nullptr || config == nullptr) return;
  // Without a DNS part, the servers and domains of the earlier configuration stay in force.
  if (config->dns != nullptr) update_dns(ctx, *config->dns);
  // If either revision is 0, both settings keep their values, so the defaults of such a
  // configuration do not overwrite them.
  if (config->revision_account != 0 && config->revision_site != 0) {
    ctx->args.force_tcp_connection = config->force_tcp_connection;
    ctx->resiliency_disabled = config->disable_vpn_clnt_resiliency != 0;
  }
  update_telemetry(ctx, *config);
  // Unlike the telemetry URL, a missing upload URL keeps the stored one.
  if (config->client_logs_upload_service_url != nullptr &&
      update_url(&ctx->log_upload_server, config->client_logs_upload_service_url.get())) {
    VLOG_D(ld, "update conf for multi regional logs upload url: %s",
           ctx->log_upload_server.c_str());
  }

  // A reference, so the completed mask lands in the caller's configuration. This must come before
  // update_posture, which hands the same record to the store.
  vesk_dev_posture_config_t& posture = config->dev_posture_config;
  if (posture.posture_products_bitmask == 0) {
    posture.posture_products_bitmask = ctx->posture.devposture.posture_products_bitmask;
  }
  if (config->vpn_client_dns_test_server_ips_mac != nullptr) {
    const char* text = config->vpn_client_dns_test_server_ips_mac.get();
    ctx->dns_test_server_ips.assign(text, strnlen(text, kDnsTestServersMax));
  }
  update_posture(&posture);
  update_early_reauth(ctx, config);
}

// The service range is applied even without a context, and before the daemon is told; a text that
// does not parse leaves the addresses alone. A null response ends the call without the
// auth_tun_logout callback.
void tdt_cb_on_unauth_register_response(VeskContext* ctx,
                                        const unauth_tunnel_register_response* response) {
  if (response == nullptr) {
    VLOG_W(ld, "register response is NULL, do nothing");
    return;
  }
  ipv4_range range{};
  if (response->service_range != nullptr &&
      parse_ipv4_range(response->service_range.get(), std::strlen(response->service_range.get()),
                       &range)) {
    update_pop_services_addresses(range);
  }
  if (ctx != nullptr) {
    vesk_call_callback(ctx, &callbacks::auth_tun_logout, static_cast<void*>(ctx), response);
  }
}

// Runs the step named by the answer's result code (11 posture, 9 challenge, 8 certificate) into a
// local buffer, then passes the output on if the tunnel can still use it. Other codes run no step
// and return 0.
int handle_cert_posture_login(VeskContext* ctx, const unauth_tunnel_register_response* response) {
  if (ctx == nullptr || response == nullptr) return -ERR_ARG;
  // Taken before the step, so the connect-time entries include the time spent in the hook.
  const uint64_t start = context_time_measure_now_ms(&ctx->time_measure);
  // Cleared so that the state of an earlier step does not mix with this one.
  ctx->posture.cert_state = vesk_dev_cert_state_t{};
  uint8_t out[kStepBufferSize] = {};
  size_t out_size = 0;
  const vesk_posture_hooks& hooks = vesk_get_posture_hooks();
  int step = 0;
  const int result = static_cast<int>(response->vpn_reg_result);
  switch (result) {
    case 11: {
      VLOG_I(ld, "handle_cert_posture_login: DEVICE_POSTURE_NEEDED");
      std::atomic<uint64_t>& bitmask = ctx->posture.devposture.posture_products_bitmask;
      // The answer's mask wins when it is not 0. An answer of 0 keeps a stored mask such as 6, and
      // turns a stored 0 into all 64 bits, so the step never starts with an empty mask.
      if (response->device_posture != 0 || bitmask == 0) {
        bitmask = response->device_posture != 0 ? response->device_posture : ~uint64_t{0};
      }
      // A missing hook counts as a failed step, here and in the two cases below, so the sign-in
      // ends with an error instead of waiting.
      step = hooks.get_posture_pb != nullptr
                 ? hooks.get_posture_pb(ctx, out, &out_size, sizeof(out))
                 : -ERR_POSTURE_REPORT_FAILED;
      context_time_measure_add_since_ms(&ctx->time_measure, kConnectTimeAuthDevPosture, start);
      break;
    }
    case 9:
      VLOG_I(ld, "handle_cert_posture_login: CHALLENGE_NEEDED");
      step = hooks.challenge_step != nullptr
                 ? hooks.challenge_step(ctx, response->challenge.get(), response->challenge_len,
                                        out, &out_size, sizeof(out))
                 : -ERR_CERT_FAILED;
      context_time_measure_add_since_ms(&ctx->time_measure, kConnectTimeAuthCertChallenge, start);
      // The decrypted challenge is a secret: it is not logged.
      VLOG_D(ld, "challenge string:%s", step == 0 ? "<answered>" : "<none>");
      break;
    case 8:
      VLOG_I(ld, "handle_cert_posture_login: CERT_NEEDED");
      VLOG_D(ld, "HINT: %s", response->cert_hint != nullptr ? response->cert_hint.get() : "");
      step =
          hooks.certificate_step != nullptr
              ? hooks.certificate_step(ctx, response->cert_hint.get(), out, &out_size, sizeof(out))
              : -ERR_CERT_FAILED;
      context_time_measure_add_since_ms(&ctx->time_measure, kConnectTimeAuthCertGet, start);
      break;
    default:
      VLOG_D(ld, "Not handle this state yet: %d", result);
      return 0;
  }
  // The tunnel may have been stopped, suspended or dropped while the step ran. These checks come
  // before the step's own result, so a failure during a stop returns as an interruption and posts
  // no critical error.
  if (ctx->tunnel.is_interrupted.isStopRequested()) return -ERR_USER_INTERRUPTED;
  if (ctx->tunnel.suspended) {
    VLOG_D(ld, "user is in sleep mode, return error");
    return -ERR_SUSPEND_LOOP;
  }
  if (ctx->tunnel.state < STATE_CONNECTED_UNAUTH) {
    VLOG_D(ld, "user is disconnected or in connecting state, return error");
    return -ERR_NO_CONNECTIVITY;
  }
  if (step != 0) return post_error(ctx, step);
  // The result code goes along with the output, which by itself does not show which step produced
  // it.
  vesk_tunnel_entered_unauth_state(ctx, result, out, static_cast<int>(out_size));
  return 0;
}

// The identity is stored before the result code is judged, so a refused sign-in leaves its account
// and user in the context too. Text that cannot be parsed changes nothing there and posts no
// error.
int vesk_handle_unauthenticated_response(void* context, const char* json) {
  static constexpr const char* kName = "vesk_handle_unauthenticated_response";
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return -ERR_ARG;
  unauth_response_ptr r = unauth_tun_parse_register_json(json);
  if (r == nullptr) {
    VLOG_E(ld, "received invalid authenticate json from veskd");
    return -ERR_UNKNOWN;
  }
  vesk_signin_state& s = ctx->signin;
  s.cert_required = r->cert_required;
  copy_name(ctx->account_name, sizeof(ctx->account_name), r->account,
            "account name is too long, trimming!");
  ctx->account_id = r->account_id;
  copy_name(ctx->user_name, sizeof(ctx->user_name), r->user, "user name is too long, trimming!");
  s.site_id = r->site_id;
  ctx->in_office = r->office_mode ? 1 : 0;
  ctx->office_mode.is_office_mode = r->office_mode ? 1 : 0;

  if (r->authenticated && r->registered) {
    // The configuration's property decides even when it is false; the answer's idp_token_validity
    // counts when no property came.
    const bool enabled =
        s.early_reauth_property_present ? s.early_reauth_property : r->idp_token_validity;
    vesk_set_early_reauth_browser_posted(
        ctx, enabled, static_cast<int32_t>(vesk_get_early_reauth_browser_interval(ctx)));
  }
  report_identity(ctx, *r);

  log_desc* const posture_ld = &ld_posture;
  std::atomic<bool>& cache_enabled = ctx->posture.devposture.cache_enabled;
  // A copy: the retry in case 14 changes the code inside the response, not this value.
  int result = static_cast<int>(r->vpn_reg_result);
  // A failed step has posted its error already (-50, -47 and -45 among them): once is enough.
  auto cert_posture_step = [&]() { return handle_cert_posture_login(ctx, r.get()); };
  auto posture_needed = [&]() {
    VLOG_IN("vesk_handle_unauthenticated_response", posture_ld, LOG_LEVEL_DEBUG,
            "device posture cache is %s", r->device_posture_cache_enabled ? "enabled" : "disabled");
    // The cache flag and the posture configuration are put in place before the step runs, so the
    // posture hook finds the settings of this answer and not those of an earlier one.
    cache_enabled = r->device_posture_cache_enabled;
    // The answer does not decide this; the local setting is written in before the record is
    // stored.
    r->posture_config.spawn_process = ctx->settings.posture_spawn_process;
    const vesk_posture_hooks& hooks = vesk_get_posture_hooks();
    if (hooks.store_config != nullptr) hooks.store_config(0, &r->posture_config);
    return cert_posture_step();
  };
  switch (result) {
    case 0:
      VLOG_D(posture_ld, "%s: SUCCESS", kName);
      // Both marks are cleared, so a later posture failure is not mistaken for one caused by
      // cached data.
      s.posture_sent_from_cache = false;
      ctx->posture.cached_data = false;
      return 0;
    case 1:
      VLOG_W(posture_ld, "%s: invalid mfa cookie", kName);
      return post_error(ctx, -ERR_MFA_COOKIE_INVALID);
    case 2:
      VLOG_I(posture_ld, "%s: USER_NOT_ALLOWED", kName);
      return post_error(ctx, -ERR_REG_ACCESS_DENIED);
    case 3:
      VLOG_I(posture_ld, "%s: DEVICE_REVOKED", kName);
      return post_error(ctx, -ERR_MFA_DEVICE_REVOKED);
    case 5:
      VLOG_I(posture_ld, "%s: OS_IN_BLACKLIST", kName);
      return post_error(ctx, -ERR_OS_IN_BLACKLIST);
    case 7:
      VLOG_I(posture_ld, "%s: Login with SSO is not allowed", kName);
      return post_error(ctx, -ERR_SSO_NOT_ALLOWED);
    case 10:
      VLOG_I(posture_ld, "%s: CERT_FAILED", kName);
      return post_error(ctx, -ERR_CERT_FAILED);
    case 11:
      return posture_needed();
    case 8:
    case 9:
      // Certificate and challenge answers update the cache flag but leave the stored posture
      // configuration alone.
      cache_enabled = r->device_posture_cache_enabled;
      return cert_posture_step();
    case 14: {
      const vesk_posture_hooks& hooks = vesk_get_posture_hooks();
      // Comes before the retry, so that the new report is not built from the cached data that was
      // just refused.
      if (hooks.clear_cache_if_enabled != nullptr) hooks.clear_cache_if_enabled(ctx);
      // The flag here is still the one an earlier answer set, since this case has not taken over
      // the current answer's value.
      if (cache_enabled && ctx->posture.cached_data) {
        VLOG_I(posture_ld, "%s: POSTURE_FAILED with cached dp retrying", kName);
        // handle_cert_posture_login reads the code from the response. Left at 14, it would reach
        // the default branch and return 0 with nothing sent; as 11 it runs the posture step.
        r->vpn_reg_result = 11;
        return posture_needed();
      }
      VLOG_I(posture_ld, "%s: POSTURE_FAILED", kName);
      return post_error(ctx, -ERR_POSTURE_REPORT_FAILED);
    }
    case 37:
      VLOG_I(posture_ld, "%s: POP_NOT_ALLOWED_FOR_ACCOUNT", kName);
      return post_error(ctx, -ERR_POP_NOT_ALLOWED_FOR_ACCOUNT);
    default:
      VLOG_E(posture_ld, "%s: unknown: %d", kName, result);
      // Unlike the refusals above, an unknown code is returned without a message to the worker.
      return -ERR_UNKNOWN;
  }
}

// A null context counts as not enabled, so requestConfigurationUpdate can pass its argument on
// unchecked.
bool checkIfUpdatesEnabled(const VeskContext* ctx) {
  if (ctx == nullptr) return false;
  if (!ctx->signin.is_tun_auth) {
    VLOG_V(&ld_vesktdt, "tunnel is unauth, don't request conf updates");
    return false;
  }
  if (ctx->signin.config_updates_paused) {
    VLOG_V(&ld_vesktdt, "config updates are paused, don't request conf updates");
    return false;
  }
  return true;
}

// The permission is checked when the call is made, for both ways. Without post, the hook runs on
// the calling thread.
void requestConfigurationUpdate(VeskContext* ctx, bool post) {
  if (!checkIfUpdatesEnabled(ctx)) return;
  if (post) {
    if (dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_REQUEST_CONFIG_UPDATE, 0, nullptr) !=
        0) {
      VLOG_W(ld, "could not post the configuration update request");
    }
    // A failed post is logged and not replaced by a direct send.
    return;
  }
  const tunnel_session_hooks& hooks = ctx->tunnel.session;
  if (hooks.send_revision_request != nullptr) {
    hooks.send_revision_request(hooks.arg);
  } else {
    VLOG_W(ld, "no configuration revision request to send");
  }
}

void context_override_enable_tdt_login(VeskContext* ctx, bool enabled) {
  if (ctx == nullptr) return;
  ctx->enable_tdt_login = enabled;
  // Set for false as well as true, so an explicit "off" holds just as firmly. Nothing here takes
  // the mark back.
  ctx->signin.enable_tdt_login_overridden = true;
}
