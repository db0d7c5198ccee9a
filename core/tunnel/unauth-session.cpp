/*
 * Moves a tunnel between its unauthenticated and authenticated states and handles the PoP's
 * notices that a session has ended or soon will. Sign-in sets the flags and state and calls the
 * client on the calling thread, then posts a message so that timers and bypass reports start on
 * the tunnel loop's thread. Expiry notices arrive through the session hooks or the logout.pb page
 * and end in the same two handlers, which share the context's signin.disconnect record. Notice
 * codes are kept negative there, while step reports use the positive form.
 */
#include "unauth-session.h"

#include <cstdio>
#include <ctime>

#include "VeskContext.h"
#include "bypass-report.h"
#include "dtls_commands_v2.pb-c.h"
#include "tunnel-msg.h"
#include "tunnel-timers.h"
#include "vesk-context-updates.h"
#include "vesk-errors.h"
#include "vesk-http-server.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-pop-services.h"
#include "vesk-unauth-tunnel.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_veskapi;

namespace {

// Reports carry the positive form of the code, so a notice code of -7 is reported as 7.
void report_step(VeskContext* ctx, const char* function, const char* reason, int code) {
  tunnel_report(&ctx->tunnel, "SessionExpiry", function, reason, code < 0 ? -code : code);
}

// Reached from the timer or directly when too little time is left. The id is zeroed first because
// no timer is pending any more, and this holds even when no callback is registered.
void trigger_early_reauth(VeskContext* ctx) {
  ctx->tunnel.timer_early_reauth = 0;
  if (ctx->cb.on_early_reauth_browser == nullptr) {
    VLOG_W(ld, "early_reauth_browser_timer_cb: callback not registered");
    return;
  }
  VLOG_I(ld, "early_reauth_browser_timer_cb: triggering early browser reauth");
  vesk_call_callback(ctx, &callbacks::on_early_reauth_browser, static_cast<void*>(ctx));
}

// The argument is the context, not the tunnel_link that callbacks added through set_timer_by_id
// receive. This timer must therefore be added with timer_add directly.
void early_reauth_browser_timer_cb(timer_list*, void* arg) {
  auto* ctx = static_cast<VeskContext*>(arg);
  // Disabled meanwhile, from a thread that could only post the cancellation.
  if (!ctx->settings.early_reauth_browser_enabled) {
    ctx->tunnel.timer_early_reauth = 0;
    return;
  }
  trigger_early_reauth(ctx);
}

const char* state_name(int32_t state) { return vesk_state_name(state); }

// The loop's hooks, with the context as their argument.
void hook_entered_auth_state(void* arg) {
  unauth_session_on_authenticated(static_cast<VeskContext*>(arg));
}

// Brings the code to its negative form whichever sign the loop uses: 7 and -7 both become -7. Only
// the code and the time are written; the record's other fields stay as they were.
void hook_session_will_expire(void* arg, int code, int64_t time_to_expire_sec) {
  auto* ctx = static_cast<VeskContext*>(arg);
  disconnect_info& notice = ctx->signin.disconnect;
  notice.code = code > 0 ? -code : code;
  notice.time_to_expire = time_to_expire_sec;
  vesk_unauth_tunnel_session_will_expire(ctx, &notice);
}

// Sets just the code, since the expired handler does not read the time left.
void hook_session_expired(void* arg, int code) {
  auto* ctx = static_cast<VeskContext*>(arg);
  disconnect_info& notice = ctx->signin.disconnect;
  notice.code = code > 0 ? -code : code;
  vesk_unauth_tunnel_session_expired(ctx, &notice);
}

// "logout.pb": the PoP's logout notice, on the tunnel loop's thread (the in-tunnel transports
// serve the local pages there).
void logout_page(VeskContext* ctx, const vesk::http::Request* req, vesk::http::Response* res) {
  if (ctx == nullptr) {
    vesk_http_res_set_status(res, 500);
    return;
  }
  // The body is a packed DisconnectReq. The unpacked message is owned by the pbc_ptr, so the early
  // returns below need no freeing of their own.
  const vesk_http_str body = vesk_http_req_get_body(req);
  vesk::pbc_ptr<Proto__DtlsCmdV2__DisconnectReq> message(proto__dtls_cmd_v2__disconnect_req__unpack(
      nullptr, body.len, reinterpret_cast<const uint8_t*>(body.ptr)));
  if (!message) {
    VLOG_W(ld, "failed unpacking logout.pb request body");
    vesk_http_res_set_status(res, 400);
    return;
  }
  if (!message->has_reason) {
    VLOG_W(ld, "Got logout without any reason! Failed");
    return;
  }
  VLOG_I(ld, "Got logout, reason %u ", static_cast<unsigned>(message->reason));
  vesk_http_res_append(res, "OK", 2);
  disconnect_info& notice = ctx->signin.disconnect;
  // The record is shared with the hooks and may still hold an earlier notice, so its contents are
  // released before parsing fills it again. The second release waits until the handler has
  // returned, because the handler passes the record on by pointer.
  disconnect_info_release(&notice);
  parse_disconnect_pbs(message.get(), &notice);
  // Having time left is not enough for a mere warning. With 600 s and no grace flag the session
  // will expire; with 600 s and the flag set, or with 0 s, it is handled as expired now.
  if (notice.time_to_expire <= 0 || notice.grace) {
    vesk_unauth_tunnel_session_expired(ctx, &notice);
  } else {
    vesk_unauth_tunnel_session_will_expire(ctx, &notice);
  }
  disconnect_info_release(&notice);
}

const vesk::http::HandlerRegistrar kLogoutPage("", {{"logout.pb", CONTENT_TYPE_TEXT_PLAIN,
                                                     vesk::http::rawAdapter(logout_page)}});

}  // namespace

// Safe to repeat for a tunnel that is already signed in: the token is replaced if one is given,
// the callback and the loop message go out again, and the session's start time stays.
void vesk_tunnel_entered_auth_state(void* context, const char* token) {
  VLOG_I(ld, "at vesk_tunnel_entered_auth_state");
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return;
  vesk_signin_state& s = ctx->signin;
  // Only the change from signed out to signed in stamps the start time, so a re-authentication
  // within the session does not restart it. The expired handler clears is_tun_auth on logout,
  // which makes the next sign-in a new session.
  if (!s.is_tun_auth) {
    // The session of this tunnel starts with its sign-in; tunnel creation cleared both.
    s.authenticated_since_sec = static_cast<int64_t>(std::time(nullptr));
    ctx->session_start_time = static_cast<uint64_t>(s.authenticated_since_sec.load());
  }
  s.is_tun_auth = true;
  s.config_updates_paused = false;
  if (token != nullptr) signin_store_token(ctx, token);
  const int32_t state = ctx->tunnel.state;
  // An unexpected state is only logged; the change to authenticated goes ahead regardless.
  if (state != STATE_CONNECTED_UNAUTH && state != STATE_AUTHENTICATED) {
    VLOG_W(ld, "Current state is %s but changing to STATE_AUTHENTICATED, how strange...",
           state_name(state));
  }
  // Has to be set before the message is posted, because unauth_session_on_authenticated does
  // nothing unless it finds this state.
  ctx->tunnel.state = STATE_AUTHENTICATED;
  VLOG_I(ld, "state=%s", state_name(STATE_AUTHENTICATED));
  vesk_call_callback(ctx, &callbacks::on_tunnel_entered_auth_state, static_cast<void*>(ctx));
  // Timers and bypass reports belong to the loop's thread.
  if (dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_ENTERED_AUTH_STATE, 0, nullptr) != 0) {
    VLOG_W(ld, "vesk_tunnel_entered_auth_state: could not reach the tunnel loop");
  }
}

void unauth_session_on_authenticated(VeskContext* ctx) {
  // The message is handled later than it was posted, and the session may have expired in between.
  // The check keeps a tunnel that is unauthenticated again from starting the authenticated timers.
  if (ctx == nullptr || ctx->tunnel.state != STATE_AUTHENTICATED) return;
  ctx->signin.disconnect.time_to_expire = 0;  // the loop's record
  if (ctx->use_steering) {
    if (ctx->pop_selection_hooks != nullptr) {
      ctx->pop_selection_hooks->tunnel_authenticated(ctx);
    } else {
      VLOG_D(ld, "no periodic PoP selection to tell of the authenticated tunnel");
    }
  }
  // Also sends a configuration revision request straight away, before the first timer interval.
  set_recurring_auth_tunnel_loop_timers(&ctx->tunnel);
  check_and_send_bypass_report_pending(&ctx->tunnel);
}

// Offers the expiry to the client first and logs the tunnel out only if the client does not take
// it. A null notice is handled as -ERR_UNKNOWN, and that code is worked out before the context is
// checked so that the log line has it.
void vesk_unauth_tunnel_session_expired(VeskContext* ctx, const disconnect_info* notice) {
  const int code = notice != nullptr ? notice->code : -ERR_UNKNOWN;
  VLOG_I(ld, "%s, error:%d", "vesk_unauth_tunnel_session_expired", code);
  if (ctx == nullptr) {
    VLOG_E(ld, "ctx is nil");
    return;
  }
  static constexpr const char* kName = "vesk_unauth_tunnel_session_expired";
  // In report-only mode a changed posture configuration does not end the session. Returning here,
  // ahead of the cancellation below, also leaves a scheduled early re-authentication in place.
  if (code == -ERR_POSTURE_CONFIG_VERSION_CHANGED &&
      ctx->settings.posture_config_change_report_only) {
    report_step(ctx, kName, "posture_config_version_changed_reporting_posture", code);
    VLOG_I(ld,
           "vesk_unauth_tunnel_session_expired: posture config version changed - forcing fresh "
           "posture collection, staying authenticated");
    set_force_periodic_posture(ctx, true);
    requestConfigurationUpdate(ctx, false);
    return;
  }
  // The session is already over, so a browser prompt timed for before its expiry has no purpose
  // left.
  early_reauth_cancel_timer(ctx);
  char reason[128];
  std::snprintf(reason, sizeof(reason), "session_expired_error=%s", error_to_str(code));
  report_step(ctx, kName, reason, code);
  const std::string server = pop_services_identity_text();
  VLOG_I(ld, "server_ip_str:%s", server.c_str());

  int taken = 0;
  bool asked = false;
  // The record-form callback takes precedence, and the code-form one is tried only when the first
  // is not registered. A client that registers both gets a single call.
  if (ctx->cb.on_session_expired != nullptr) {
    asked = true;
    taken =
        vesk_call_callback_result(ctx, &callbacks::on_session_expired, 0, static_cast<void*>(ctx),
                                  notice, server.c_str(), static_cast<int>(server.size()));
  } else if (ctx->cb.ut_connected_reauthentication != nullptr) {
    asked = true;
    taken = vesk_call_callback_result(ctx, &callbacks::ut_connected_reauthentication, 0,
                                      static_cast<void*>(ctx), code, server.c_str(),
                                      static_cast<int>(server.size()));
  }
  // A nonzero result means the client has taken over the re-authentication, so the tunnel stays
  // authenticated meanwhile. Zero, or no callback at all, leads to the logout below.
  if (asked && taken != 0) return;

  report_step(ctx, kName, "reauth_failed_logging_out", code);
  // The local state is changed before the logout request goes out, so the tunnel counts as
  // unauthenticated even when no hook is there to send it.
  ctx->signin.is_tun_auth = false;
  ctx->tunnel.state = STATE_CONNECTED_UNAUTH;
  VLOG_I(ld, "state=%s", state_name(STATE_CONNECTED_UNAUTH));
  VLOG_I(ld, "tunnel state changed to unauthenticated!");
  const tunnel_session_hooks& hooks = ctx->tunnel.session;
  if (hooks.send_logout_request != nullptr) {
    hooks.send_logout_request(hooks.arg);
  } else {
    VLOG_E(ld, "no logout request to send to the authentication service");
  }
}

// Tells the client about the coming expiry, then plans a browser re-authentication a margin ahead
// of it. The notification does not depend on the early re-authentication setting.
void vesk_unauth_tunnel_session_will_expire(VeskContext* ctx, const disconnect_info* notice) {
  static constexpr const char* kName = "vesk_unauth_tunnel_session_will_expire";
  if (ctx == nullptr || notice == nullptr) return;
  const int64_t left = notice->time_to_expire;
  VLOG_I(ld, "error:%d, timeout:%ld", notice->code, static_cast<long>(left));
  char reason[64];
  std::snprintf(reason, sizeof(reason), "session_will_expire_in_%lds", static_cast<long>(left));
  report_step(ctx, kName, reason, notice->code);

  if (ctx->cb.on_session_will_expire != nullptr) {
    vesk_call_callback(ctx, &callbacks::on_session_will_expire, static_cast<void*>(ctx), notice);
  } else if (ctx->cb.on_session_will_expire_code != nullptr) {
    vesk_call_callback(ctx, &callbacks::on_session_will_expire_code, static_cast<void*>(ctx),
                       notice->code, left);
  } else {
    VLOG_I(ld, "Callback not implemented");
  }

  if (ctx->cb.on_early_reauth_browser == nullptr || !ctx->settings.early_reauth_browser_enabled ||
      left <= 0) {
    return;
  }
  // A newer notice replaces the schedule of an earlier one; without this, the old timer could fire
  // as well.
  early_reauth_cancel_timer(ctx);
  const uint32_t margin = vesk_get_early_reauth_browser_interval(ctx);
  // With a margin of 300 s, a notice of 200 s triggers at once, while one of 1000 s sets a timer
  // for 700 s. Ruling out the first case here keeps the delay computed below above zero.
  if (static_cast<int64_t>(margin) >= left) {
    VLOG_I(ld, "%s: remaining time %lds <= margin %us, triggering early browser reauth immediately",
           kName, static_cast<long>(left), margin);
    trigger_early_reauth(ctx);
    return;
  }
  const int64_t delay = left - margin;
  VLOG_I(ld, "%s: scheduling early browser reauth in %lds (%us before expiry)", kName,
         static_cast<long>(delay), margin);
  // A missing timer list is treated like a failed add: it is logged and the id is left at 0, the
  // value for no pending timer.
  const uint32_t id =
      ctx->tunnel.timers != nullptr
          ? timer_add(ctx->tunnel.timers, early_reauth_browser_timer_cb, ctx, delay, 0, 0)
          : TIMER_INVALID_ID;
  if (id == TIMER_INVALID_ID) {
    VLOG_E(ld, "%s: failed to schedule early browser reauth timer", kName);
    ctx->tunnel.timer_early_reauth = 0;
    return;
  }
  ctx->tunnel.timer_early_reauth = id;
}

// The single arg is handed to the other session hooks too, such as the keepalive and revision
// requests in the tunnel timers, so these must also expect the context.
void unauth_session_attach(VeskContext* ctx) {
  if (ctx == nullptr) return;
  tunnel_session_hooks& hooks = ctx->tunnel.session;
  hooks.arg = ctx;
  hooks.entered_auth_state = hook_entered_auth_state;
  hooks.session_will_expire = hook_session_will_expire;
  hooks.session_expired = hook_session_expired;
}
