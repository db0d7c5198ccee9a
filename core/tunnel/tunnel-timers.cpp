/*
 * Runs a tunnel's recurring work as one-shot timers that re-arm themselves, and decides whether a
 * dropped tunnel may be reconnected quickly. A timer's id lives in the tunnel_link, where zero
 * means nothing is pending, so a callback clears its id before asking set_timer_by_id for the next
 * run. The liveness keepalive is a bounded round rather than an endless chain: it ends when the
 * PoP has responded, or posts a message to the worker pipe once its tries are used up. The
 * reconnection checks read the same link's last read time, worker and reconnection type.
 */
#include "tunnel-timers.h"

#include <cstdio>

#include "VeskContext.h"
#include "platform/posix/vesk_os_thread.h"
#include "tunnel-connect.h"
#include "tunnel-msg.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-status.h"

static log_desc& ld = ld_tunnel;

namespace {

constexpr int kRttIntervalSec = 30;
constexpr int kConfigPullSec = 30;
// How recent the last tunnel read must be for a fast reconnection, and for one to the same
// worker.
constexpr int64_t kFastReconnectIdleSec = 300;
constexpr int64_t kMultiTunnelIdleSec = 30;

// Works as a chain: a run sends one keepalive request through the session hook and arms the next
// run. A failed re-arm is just logged, so the chain then stays stopped until
// set_recurring_unauth_tunnel_loop_timers starts it again.
void update_rtt_cb(timer_list*, void* arg) {
  auto* link = static_cast<tunnel_link*>(arg);
  // The id belongs to the run now in progress. It has to be cleared before set_timer_by_id, which
  // would otherwise look it up and could take the job for one that is already scheduled.
  link->timer_rtt = 0;
  if (link->session.send_keepalive_request) link->session.send_keepalive_request(link->session.arg);
  VLOG_V(&ld, "Scheduling an update RTT timer to %d seconds from now", kRttIntervalSec);
  if (set_timer_by_id(link, &link->timer_rtt, kRttIntervalSec, 0, update_rtt_cb) != 0) {
    VLOG_W(&ld, "Could not set update RTT timer");
  }
}

void pull_config_cb(timer_list*, void* arg) {
  auto* link = static_cast<tunnel_link*>(arg);
  if (link->session.send_revision_request) link->session.send_revision_request(link->session.arg);
  // Must come before the re-arm below, for the same reason as in update_rtt_cb: a stale id could
  // make set_timer_by_id return 0 without adding a timer.
  link->timer_config_pull = 0;
  VLOG_V(&ld, "Scheduling configuration pull timer to %d seconds from now", kConfigPullSec);
  if (set_timer_by_id(link, &link->timer_config_pull, kConfigPullSec, 0, pull_config_cb) != 0) {
    VLOG_W(&ld, "Could not set configuration pull timer");
  }
}

// One step of a keepalive round, started by set_recurring_tunnel_timer_keepalive. A step first
// looks at whether the PoP has responded since the round began, then either sends another request
// or gives up. A response is therefore acted on when the timer next fires, not at the moment it
// arrives.
void send_keepalive_cb(timer_list*, void* arg) {
  auto* link = static_cast<tunnel_link*>(arg);
  link->timer_keepalive = 0;
  if (link->pop_responded) {
    // The tries it took before the PoP answered again, for the manager's next upload.
    telemetry_dispatch_set_client_stats_value(
        TELEMETRY_STATS_NUM_FAILED_KEEPALIVES_RECOVERED,
        static_cast<uint64_t>(link->keepalive_tries));
    // keepalive_tries counts requests already sent, so even an answer to the first request reaches
    // here with 1 and raises the notice. The count is reset only after both uses, and the reset is
    // what lets a new round start.
    if (link->keepalive_tries > 0 && link->cb.on_keepalive_notice) {
      link->cb.on_keepalive_notice(link->cb.user_data);
    }
    link->keepalive_tries = 0;
    VLOG_V(&ld, "Pop responded, stop sending keepalives");
    return;
  }
  // With 3 tries and a timeout of 5 s, requests go out at about 0, 5 and 10 s, and the step at
  // about 15 s finds 3 < 3 false and reports the server as not responding. The last request thus
  // gets its full timeout too.
  const int tries = link->settings->keepalive_total_tries;
  const int timeout = link->settings->keepalive_timeout_in_sec;
  if (link->keepalive_tries < tries) {
    // A count above zero means that an earlier request of this round has gone unanswered. The
    // first step has nothing to time out, so it skips the warning and the report.
    if (link->keepalive_tries > 0) {
      link_stat_add(link->counters.info.COUNTER_WRN_KEEPALIVE_TIMEOUT, uint64_t(1));
      VLOG_W(&ld, "Keepalive timed out! retrying with timeout %dsec (avg rtt=%ums), %d tries left",
             timeout, link->rtt.avg, tries - link->keepalive_tries);
      char text[96];
      // The counter is not yet incremented here, hence the + 1: after one unanswered request out
      // of 3 the text reads "keepalive_retry_2_of_3_no_response".
      std::snprintf(text, sizeof(text), "keepalive_retry_%d_of_%d_no_response",
                    link->keepalive_tries + 1, tries);
      tunnel_report(link, "Keepalive", "send_keepalive_cb", text, 0);
    }
    link->keepalive_tries++;
    link_stat_add(link->counters.info.COUNTER_KEEPALIVES, uint64_t(1));
    if (link->session.send_keepalive_request) {
      link->session.send_keepalive_request(link->session.arg);
    }
    if (set_timer_by_id(link, &link->timer_keepalive, timeout, 0, send_keepalive_cb) != 0) {
      VLOG_W(&ld, "Could not set keepalives timer");
    }
    return;
  }
  link_stat_add(link->counters.info.COUNTER_WRN_KEEPALIVE_TIMEOUT, uint64_t(1));
  VLOG_E(&ld, "Last keepalive timed out - server not responding");
  char text[96];
  // The inactivity is measured from the last tunnel read, not from the start of the round, so it
  // can be longer than the tries multiplied by the timeout.
  std::snprintf(text, sizeof(text), "keepalive_exhausted_%d_tries_total_inactivity_%lus",
                link->keepalive_tries, (unsigned long)(int64_t(monotonic_seconds()) - link->last_read_sec));
  tunnel_report(link, "Keepalive", "send_keepalive_cb", text, ERR_SERVER_NOT_RESPONDING);
  telemetry_dispatch_set_client_stats_value(TELEMETRY_STATS_NUM_FAILED_KEEPALIVES_DISCONNECTED,
                                            static_cast<uint64_t>(link->keepalive_tries));
  // The loop ends in its own order: the message is read on its next pass.
  if (link->pipe == nullptr ||
      worker_pipe_write_local(link->pipe->write_fd.get(), LOCAL_MSG_SERVER_NOT_RESPONDING, 0,
                              nullptr) != 0) {
    VLOG_E(&ld, "cannot post SERVER_NOT_RESPONDING to the worker pipe");
  }
}

}  // namespace

// Adds a one-shot timer whose callback receives the link, and stores its id in *id. If *id still
// names a live timer, that one is kept with its own due time and callback, and the call counts as
// a success: asking for 30 s while 10 s remain still fires in 10 s. Without a timer list, or when
// adding fails, *id becomes 0 and the result is -1.
int set_timer_by_id(tunnel_link* link, uint32_t* id, long sec, long usec, timer_callback cb) {
  if (*id != TIMER_INVALID_ID && link->timers && timer_task_exists(link->timers, *id)) {
    VLOG_V(&ld, "Timer of ID=%d already exists", int(*id));
    return 0;
  }
  uint32_t added =
      link->timers ? timer_add(link->timers, cb, link, sec, usec, 0) : TIMER_INVALID_ID;
  if (added == TIMER_INVALID_ID) {
    VLOG_W(&ld, "Failed to add timer of ID=%d, this should not happen", int(*id));
    *id = 0;
    return -1;
  }
  *id = added;
  VLOG_V(&ld, "Successfully added timer of ID=%d", int(added));
  return 0;
}

// Sends nothing now: the first request leaves after a full interval. Calling it again while the
// timer is pending changes nothing.
void set_recurring_unauth_tunnel_loop_timers(tunnel_link* link) {
  VLOG_D(&ld, "Setting recurring unauth tunnel timers");
  VLOG_I(&ld, "Scheduling a recurring update RTT timer to %d seconds from now", kRttIntervalSec);
  if (set_timer_by_id(link, &link->timer_rtt, kRttIntervalSec, 0, update_rtt_cb) != 0) {
    VLOG_E(&ld, "Could not set recurring TCP RTT timer");
  }
}

// Unlike the RTT job, this asks for the configuration revision at once and then every interval. A
// repeated call sends another immediate request but leaves a pending timer as it is.
void set_recurring_auth_tunnel_loop_timers(tunnel_link* link) {
  VLOG_D(&ld, "Setting recurring auth tunnel timers");
  if (link->session.send_revision_request) link->session.send_revision_request(link->session.arg);
  VLOG_I(&ld, "Scheduling a recurring configuration pull timer to %d seconds from now",
         kConfigPullSec);
  if (set_timer_by_id(link, &link->timer_config_pull, kConfigPullSec, 0, pull_config_cb) != 0) {
    VLOG_E(&ld, "Could not set recurring configuration update timer");
  }
}

// Starts a liveness round unless one is under way. Clearing pop_responded here is essential,
// because a response from before the round would make the first step stop without sending
// anything.
void set_recurring_tunnel_timer_keepalive(tunnel_link* link) {
  if (link->keepalive_tries > 0) {
    VLOG_V(&ld, "Recurring keepalive timer is ongoing");
    return;
  }
  // With no tries counted, a pending timer belongs to a round that has not sent yet. It is removed
  // so that set_timer_by_id does not keep it in place of the new one.
  if (link->timer_keepalive != TIMER_INVALID_ID && link->timers) {
    timer_remove(link->timers, link->timer_keepalive);
  }
  link->timer_keepalive = 0;
  link->keepalive_tries = 0;
  link->pop_responded = false;
  VLOG_V(&ld, "Sending keepalive");
  // The zero delay leaves the first send to send_keepalive_cb on the timer list, so the first try
  // and the retries share the same counting.
  if (set_timer_by_id(link, &link->timer_keepalive, 0, 0, send_keepalive_cb) != 0) {
    VLOG_W(&ld, "Could not set keepalives timer");
  }
}

// Sets no timer and still returns 0, so the lack of support does not reach the caller as an error.
int set_recurring_tunnel_timer_periodic_logs(tunnel_link*) {
  VLOG_W(&ld, "Linux client does not support periodic logs update");
  return 0;
}

// Removes the pending timers and zeroes their ids, so that the set_recurring functions can arm
// them afresh. Without a timer list the ids are still zeroed.
void cancel_recurring_tunnel_loop_timers(tunnel_link* link) {
  VLOG_I(&ld, "Cancelling recurring tunnel timers");
  struct {
    uint32_t* id;
    const char* name;
  } timers[] = {{&link->timer_config_pull, "configuration pull"},
                {&link->timer_rtt, "update RTT"},
                {&link->timer_periodic_logs, nullptr},
                {&link->timer_keepalive, "keepalives"},
                {&link->timer_early_reauth, "early browser reauth"},
                {&link->timer_send_pause, nullptr}};
  for (auto& t : timers) {
    if (*t.id == 0) continue;
    if (t.name) {
      VLOG_I(&ld, "Cancelling %s timer", t.name);
    } else if (t.id == &link->timer_periodic_logs) {
      VLOG_I(&ld, "Cancelling periodic logs recurring timer & thread");
    }
    if (link->timers) timer_remove(link->timers, *t.id);
    *t.id = 0;
  }
  // The send-pause timer was among those just cancelled, so the flag is dropped with it and does
  // not outlast its timer.
  link->sending_paused = false;
  if (link->session.cancel_periodic_posture) {
    link->session.cancel_periodic_posture(link->session.arg);
  }
}

// Judges by the error that ended the loop. The listed codes, a normal end and a user's
// interruption among them, rule out an automatic retry; an error not listed allows one unless the
// segment was updated.
bool should_fast_reconnect_post_tunnel_loop(const tunnel_link* link, int error) {
  if (link->fast_reconnection_type == FR_DISABLED) {
    VLOG_D(&ld, "Fast reconnect: disabled");
    return false;
  }
  switch (error) {
    case ERR_OK:
    case ERR_USER_INTERRUPTED:
    case ERR_MFA_DEVICE_REVOKED:
    case ERR_OS_IN_BLACKLIST:
    case ERR_SITE_IN_BLACKLIST:
    case ERR_ROUTE_LOOP_DETECTED:
    case ERR_SSO_LOGIN_NEEDED:
    case ERR_SSO_NOT_ALLOWED:
    case ERR_CERT_FAILED:
    case ERR_POSTURE_REPORT_FAILED:
    case ERR_POSTURE_CRITICAL_FAILED:
    case ERR_SUSPEND_LOOP:
      VLOG_I(&ld, "Cannot fast reconnect, need user action due to %s", error_to_str(error));
      return false;
    default:
      break;
  }
  if (link->settings->steering_update_segment) {
    VLOG_I(&ld, "Cannot fast reconnect, segment was updated");
    return false;
  }
  VLOG_D(&ld, "Fast reconnect post tunnel loop: TRUE");
  return true;
}

// Reads the worker id and transport layer from info, so the caller must fill them in first. The
// idle limit is inclusive: a last read 30 s ago still passes, 31 s does not.
bool should_fast_reconnect_to_multi_tunnel(const VeskContext* ctx, const tunnel_info* info) {
  const tunnel_link& link = ctx->tunnel;
  if (link.fast_reconnection_type != FR_MULTI_TUNNEL) {
    VLOG_I(&ld, "Fast reconnection to multi tunnel: disabled");
    return false;
  }
  if (info->worker_id < 0) {
    VLOG_I(&ld, "Fast reconnection to multi tunnel: no previous worker ID");
    return false;
  }
  if (info->transport_layer != 0 || ctx->args.force_tcp_connection != 0) {
    VLOG_I(&ld, "Fast reconnection to multi tunnel: is/was connected via TCP");
    return false;
  }
  if (context_in_office_mode(ctx) != info->in_office_mode) {
    VLOG_I(&ld, "Fast reconnection to multi tunnel: different office mode");
    return false;
  }
  if (int64_t(monotonic_seconds()) - link.last_read_sec > kMultiTunnelIdleSec) {
    VLOG_I(&ld, "Fast reconnection to multi tunnel: recent tunnel activity was too long ago");
    return false;
  }
  VLOG_D(&ld, "Fast reconnection to multi tunnel: TRUE");
  return true;
}

// Returning true does not promise the same worker. With the last read 100 s ago the 300 s limit
// passes but the 30 s one fails, so the result is true with worker_id -1.
bool should_fast_reconnect_pre_tunnel_create(VeskContext* ctx, tunnel_info* info) {
  const tunnel_link& link = ctx->tunnel;
  VLOG_D(&ld, "Checking if should fast reconnect");
  if (int64_t(monotonic_seconds()) - link.last_read_sec > kFastReconnectIdleSec) {
    VLOG_I(&ld, "Fast reconnect: recent tunnel activity was too long ago, don't fast reconnect");
    return false;
  }
  const auto ipv6_only_now = tunnel_get_connect_hooks().ipv6_only_now;
  const int now = ipv6_only_now != nullptr ? ipv6_only_now(ctx) : -1;
  const int then = ctx->tunnel_created_ipv6_only;
  // A negative value means the state is unknown, as when no hook is installed. The versions are
  // compared only when both are known, so missing knowledge does not block the reconnection.
  if (now >= 0 && then >= 0 && now != then) {
    auto name = [](int ipv6_only) { return ipv6_only ? "IPv6 Only" : "IPv4 or dual stack"; };
    VLOG_I(&ld,
           "Fast reconnect: recent tunnel was on a different IP version (%s) than the current "
           "state (%s)",
           name(then), name(now));
    return false;
  }
  // Must precede the check below, which rejects a negative info->worker_id.
  info->worker_id = link.worker_id;
  if (!should_fast_reconnect_to_multi_tunnel(ctx, info)) {
    VLOG_I(&ld,
           "Fast reconnect: cannot fast reconnect to multi tunnel, resetting worker ID & "
           "transport layer");
    info->worker_id = -1;
    // TCP is chosen only when it is forced and not disabled; with both flags set the layer is 0.
    // When the multi-tunnel check passes, the layer is left alone, since that check already
    // required it to be 0.
    info->transport_layer =
        ctx->args.force_tcp_connection != 0 && ctx->args.disable_tcp_connection == 0 ? 1 : 0;
  }
  VLOG_I(&ld, "Fast reconnect pre tunnel create: TRUE (needs worker id: %d)", info->worker_id);
  return true;
}
