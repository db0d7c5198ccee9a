/*
 * Runs the client's connection from start to stop. run_client prepares the arguments and the
 * library context and starts one client thread, whose outer loop decides on retries while each run
 * inside it goes through preflight, office check, tunnel and session passes. Other threads steer
 * it through the shared session state: veskclient_close clears run_active and veskclient_wakeup
 * sets network_changed, both under loop_lock and followed by a notify that ends the timed waits.
 * Inside a run error codes are handled as positive numbers, and a run returns them negated. The
 * rest serves the site blacklist, office detection and background posture collection.
 */
#include "session-driver.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "SiteBlacklist.h"
#include "TimeMeasure.h"
#include "VeskContext.h"
#include "client-cfg.h"
#include "client_time.pb-c.h"
#include "common/ipc.pb-c.h"
#include "connection-chains.h"
#include "dem-ipc.h"
#include "office-mode.h"
#include "platform-ops.h"
#include "platform-paths.h"
#include "platform/linux/vesk-linux-logging.h"
#include "posture-cache-refresh.h"
#include "posture-cache.h"
#include "regional-urls.h"
#include "session-build-config.h"
#include "session-callbacks.h"
#include "session-log-modules.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "tunnelless-config.h"
#include "unauth-login.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-callbacks.h"
#include "vesk-connection-control.h"
#include "vesk-cred.h"
#include "vesk-dns.h"
#include "vesk-errors.h"
#include "vesk-network-api.h"
#include "vesk-status.h"
#include "vesk-tunnel-api.h"
#include "vesk-tunnel-create.h"
#include "vesk_machine_id.h"

static log_desc* const ld = &ld_client;

namespace {

// Counts retries, not attempts: with 5, a run that keeps failing is made six times, with five
// waits of 5 seconds between them.
constexpr int kConnectivityRetries = 5;
constexpr int kConnectivityWaitSeconds = 5;
constexpr int kBootRetryWaitSeconds = 10;
// The process umask still takes bits off this mode, so a umask of 022 yields directories of mode
// 0755.
constexpr mode_t kDataDirMode = 0775;
// The text limits here count characters without the terminator; copy_text lowers them further when
// the destination field is smaller.
constexpr size_t kConnectServerMax = 49;
constexpr size_t kConnectIdentityMax = 112;
constexpr size_t kConnectCountryMax = 10;
constexpr size_t kConnectTokenMax = 4095;
// The site black list's policy for this client.
constexpr int64_t kBlacklistWindowSeconds = 3600;
constexpr int64_t kBlacklistRetrySeconds = 60;
constexpr int64_t kBlacklistJitterSeconds = 10;
// The library's creation values this client uses (fast reconnection type, captive-portal
// wait in minutes, no packet recording).
constexpr int32_t kFastReconnectionType = FR_MULTI_TUNNEL;
constexpr int32_t kCaptivePortalWaitMinutes = 2;
constexpr int32_t kNoPcapTunnel = -1;

const char* const kNoNetworkText = "No network connection, reconnecting...";

// A divisor for the loop's waits, atomic because the client thread reads it without holding the
// lock of whoever sets it.
std::atomic<unsigned> g_time_scale{1};
session_driver_steps g_steps{};
std::mutex g_steps_lock;

}  // namespace

// Hands out a copy taken under the lock, with null entries filled by the library's own functions,
// so a caller can run a step without holding the lock. A replacement set while a step runs takes
// effect from the next step on.
session_driver_steps session_driver_current_steps() {
  std::lock_guard<std::mutex> lock(g_steps_lock);
  session_driver_steps out = g_steps;
  if (out.preflight == nullptr) out.preflight = vesk_network_preflight_checks;
  if (out.tunnel_create == nullptr) out.tunnel_create = vesk_tunnel_create;
  return out;
}

namespace {

session_driver_steps steps() { return session_driver_current_steps(); }

// Keeps two configuration publications from interleaving, so the office state reported last
// belongs to the record handled last.
std::mutex g_office_lock;

// The run's connect-time measurement: owned here, attached to the context while it lasts.
struct time_holder {
  // Must be detached from the context before it is destroyed, since the context holds the same
  // pointer.
  vesk::rt::TimeMeasure* measure = nullptr;
};

// Cuts the text at the smaller of max and size - 1: a 32-byte field with max 49 takes 31
// characters, a 64-byte field takes 49. strnlen stops at that limit, so the source is not read
// beyond it. The size must not be 0, because size - 1 would wrap around.
void copy_text(char* out, size_t size, const char* text, size_t max) {
  const size_t limit = size - 1 < max ? size - 1 : max;
  copy_bounded(out, size, text, strnlen(text, limit));
}

void send_verbose(int code, const char* text) {
  session_send_cmd(IPC__COMMAND__ID__Verbose, code, text);
}

void send_json_status(int code, const char* text) {
  const session_service_calls& service = session_service();
  if (service.send_status_message != nullptr) {
    service.send_status_message(code, text, true);
  } else {
    VLOG_E(ld, "no service to send the status message \"%s\"", text);
  }
}

// Picks one of two optional library entries; when the entry is not set the request is only logged,
// and callers carry on as if it had been made.
void library_unauth_requests(bool stop) {
  const session_library_calls& library = session_library();
  void (*call)() = stop ? library.unauth_stop_http_requests : library.unauth_allow_http_requests;
  if (call != nullptr) {
    call();
  } else {
    VLOG_D(ld, "no library to %s the unauthenticated tunnel's requests", stop ? "stop" : "allow");
  }
}

// Ends the sign-in threads with the unauthenticated requests held back meanwhile.
void close_signin_threads() {
  library_unauth_requests(true);
  close_threads();
  // Requests have to be allowed again here, because after a fast reconnect the next pass signs in
  // through the same library.
  library_unauth_requests(false);
}

const char* cred_account(const user_cred& cred) { return cred.account_name; }

vesk::vesklib::SiteBlacklistSettings blacklist_settings(bool enabled) {
  vesk::vesklib::SiteBlacklistSettings settings;
  settings.window_seconds = kBlacklistWindowSeconds;
  settings.retry_delay_seconds = kBlacklistRetrySeconds;
  settings.jitter_seconds = kBlacklistJitterSeconds;
  settings.enabled = enabled;
  settings.always_on = false;
  return settings;
}

// The blacklist functions and the library context's work folder share this path, so a change here
// moves them together. The trailing slash is part of the value.
std::string work_folder() { return std::string(vesk_cred_data_dir()) + "/config/"; }

// Looks for an active pin under the credential's account and user name. An empty optional means
// the connect keeps its configured server.
std::optional<vesk::vesklib::SiteBlacklistPin> blacklist_pin(const user_cred& cred) {
  const vesk::vesklib::SiteBlacklistIdentity identity{cred_account(cred), cred.user_name};
  return vesk::vesklib::activePin(work_folder(), &vesk::vesklib::g_site_blacklist_ld, identity,
                                  blacklist_settings(cred.site_blacklist_enabled));
}

}  // namespace

// Fills the arguments from nothing: the record is zeroed first, so a field without a source, such
// as the country code when the user set none, stays empty. Texts longer than their limit are cut
// without an error.
void build_connect_args(const client_cfg& cfg, connect_arg* args) {
  std::memset(args, 0, sizeof(*args));
  copy_text(args->server, sizeof(args->server), cfg.server_addr, kConnectServerMax);
  // Holds the longest result: two texts of kCfgTextSize - 1 characters, the dot and the terminator
  // make exactly 2 * kCfgTextSize. The copy below then cuts it to 112 characters.
  char identity[2 * kCfgTextSize];
  std::snprintf(identity, sizeof(identity), "%s.%s", cfg.user, cfg.account);
  copy_text(args->identity, sizeof(args->identity), identity, kConnectIdentityMax);
  copy_text(args->user, sizeof(args->user), cfg.user, kCfgTextSize - 1);
  copy_text(args->account, sizeof(args->account), cfg.account, kCfgTextSize - 1);
  // A credential without a workspace uses the account name in its place.
  copy_text(args->workspace, sizeof(args->workspace),
            cfg.cred.workspace[0] != '\0' ? cfg.cred.workspace : cfg.account, kCfgTextSize - 1);
  args->server_port = cfg.server_port;
  args->dns_status_port = cfg.dns_status_port;
  if (cfg.user_defined_cc[0] != '\0') {
    copy_text(args->country_code, sizeof(args->country_code), cfg.user_defined_cc,
              kConnectCountryMax);
  }
  copy_text(args->token, sizeof(args->token), cfg.cred.token, kConnectTokenMax);
  args->account_id = cfg.cred.account_id;
  args->disable_office_mode_detection = cfg.office_mode_detection;
  args->is_initiated_by_user = cfg.requested_start;
  args->mfa_pin = CONNECT_ARG_NO_MFA_PIN;
  args->captive_portal_detection = true;
}

namespace {

// The driver's timed wait on the loop condition; ends early on a close or a network change.
void wait_loop(std::unique_lock<std::mutex>& lock, int seconds) {
  session_state& s = session_run_state();
  // Whole milliseconds: 5 seconds at scale 100 become 50 ms, and a scale above 5000 makes that
  // wait 0.
  const auto wait = std::chrono::milliseconds(seconds * 1000) / g_time_scale.load();
  s.loop_cond.wait_for(lock, wait, [&s] { return !s.run_active || s.network_changed; });
}

void reset_time_measure(VeskContext* ctx, time_holder* holder) {
  // A measurement still attached goes on into this pass with the marks it has. A new one is made
  // only when the context holds none, and the holder's old one is destroyed first so that the run
  // owns at most one.
  if (context_get_time_measure(&ctx->time_measure) != nullptr) return;
  if (holder->measure != nullptr) time_measure_destroy_context(holder->measure);
  holder->measure = time_measure_create_context();
  if (holder->measure == nullptr) {
    VLOG_W(ld, "failed to create the connect TimeMeasure, connect times will not be recorded");
    return;
  }
  time_measure_set_id_names(holder->measure);
  context_set_time_measure(&ctx->time_measure, holder->measure);
  context_time_measure_mark(&ctx->time_measure,
                            PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_START);
}

// The end of a run or of a failed pass: its chains to telemetry, and the code negated.
int end_run(int code, void* context) {
  end_connection_chains(code, context, session_run_state().context_lock);
  VLOG_I(ld, "================= Vesk Run END =================");
  return -code;
}

// Unlike end_run this also tells the client why the pass failed. The code must be positive here
// too, since the result is its negation.
int fail_pass(int code, void* context, const char* text) {
  send_verbose(code, text);
  end_connection_chains(code, context, session_run_state().context_lock);
  return -code;
}

// The start of a pass: the resolver, the location, the time marks and the chains afresh, and
// the previous pass's end reported. False when the run was stopped meanwhile.
bool begin_pass(VeskContext* ctx, time_holder* holder, bool first, int previous) {
  session_state& s = session_run_state();
  vesk_restart_dns_resolver();
  session_set_client_location(0, 0);
  reset_time_measure(ctx, holder);
  // From the second pass on, the client hears why it is reconnecting: a connectivity code gives
  // the no-network text, other codes the plain one.
  if (!first) {
    send_verbose(previous,
                 session_is_connectivity_error(previous) ? kNoNetworkText : "Reconnecting...");
  }
  reset_connection_chains();
  std::lock_guard<std::mutex> lock(s.loop_lock);
  // Checked under loop_lock because a close may have come while the previous session was ending;
  // the caller turns false into -ERR_USER_INTERRUPTED.
  if (!s.run_active) return false;
  // The flag, the captive-portal stop request and the watch are reset within one hold of the lock.
  // veskclient_wakeup changes them under the same lock, so a network change falls either wholly
  // before this pass or wholly into its preflight, and its stop request is not wiped out by the
  // reset.
  s.network_changed = false;
  vesk_reset_stop_captive_portal_request(ctx);
  s.preflight_watch = s.restart_on_network_change.load();
  return true;
}

// The steps of a pass give the run's result when the run ends there, and nothing when the pass
// goes on.
using pass_end = std::optional<int>;

// Preflight; a network change while it ran, or a stop, ends the pass too.
pass_end preflight_step(void* context, connect_arg* args, tunnel_info* info) {
  session_state& s = session_run_state();
  int preflight;
  {
    ChainPhaseScope phase = begin_chain_phase("Preflight");
    preflight = steps().preflight(context, args, info);
  }
  bool active;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(s.loop_lock);
    // Reads the outcome and ends the watch in one step, so a network change arriving later no
    // longer asks for the captive-portal request to stop and does not count against this
    // preflight.
    active = s.run_active;
    changed = active && s.preflight_watch && s.network_changed;
    s.preflight_watch = false;
  }
  // A preflight that succeeded is still thrown away when the network changed under it or the user
  // stopped, as its findings may no longer hold.
  if (preflight == 0 && active && !changed) return std::nullopt;
  // The network change comes first because a preflight cut short by it may also return an error of
  // its own, and only this code makes the outer loop retry at once. Otherwise a stop hides the
  // preflight's result, and a plain failure of, say, -7 becomes 7 here and leaves as -7.
  const int code = changed   ? ERR_NETWORK_CHANGE_IN_PREFLIGHT
                   : !active ? ERR_USER_INTERRUPTED
                             : std::abs(preflight);
  const char* text = changed ? "Network changed during preflight, retrying connection attempt"
                             : "Network preflight checks FAILED";
  if (changed) {
    VLOG_I(ld, "================= %s =================", text);
  } else {
    VLOG_E(ld, "================= %s =================", text);
  }
  return fail_pass(code, context, text);
}

// In the office (as preflight found it, for a known account) the run builds no tunnel.
pass_end office_mode_step(void* context, const connect_arg* args, const tunnel_info* info) {
  const session_library_calls& library = session_library();
  const bool office = info->in_office_mode && args->account_id != 0;
  // Reported on both outcomes, so an office state from an earlier run is cleared when this
  // preflight finds none.
  if (library.dem_set_office_detected != nullptr) library.dem_set_office_detected(office);
  if (!office) return std::nullopt;
  VLOG_I(ld, "================= OFFICE MODE DETECTED =================");
  send_json_status(0, "Connected to VESK VPN via office");
  // The interrupted code marks a deliberate end: the outer loop neither retries it nor sends an
  // error status for it.
  return end_run(ERR_USER_INTERRUPTED, context);
}

// The tunnel to the PoP steering chose, and the unauthenticated tunnel over it; a pass after a
// fast reconnect only when the library still allows one.
pass_end tunnel_step(void* context, connect_arg* args, tunnel_info* info, bool first,
                     int previous) {
  auto* ctx = static_cast<VeskContext*>(context);
  // When the library refuses, the run ends with the code of the session that was lost. If that is
  // a connectivity error, the outer loop can still retry with a whole new run.
  if (!first && !vesk_should_fast_reconnect_pre_tunnel_create(context, info)) {
    VLOG_I(ld, "Should not fast reconnect, aborting");
    return fail_pass(previous, context, "Should not fast reconnect, aborting");
  }
  int created;
  {
    ChainPhaseScope phase = begin_chain_phase("Steering");
    created = steps().tunnel_create(context, args, info);
  }
  if (created != 0) {
    VLOG_E(ld, "================= Failed to establish a tunnel =================");
    return fail_pass(std::abs(created), context, "Failed to establish a tunnel");
  }
  // The formation name is optional; an empty one is passed on as null rather than as an empty
  // text.
  on_server_info_cb(info->pop_name, static_cast<uint32_t>(info->pop_id),
                    ctx->formation_name.empty() ? nullptr : ctx->formation_name.c_str(), nullptr);
  // A failed on_connected_cb has already undone its own device and routes, so only the tunnel made
  // above is left to disconnect here.
  if (on_connected_cb(context) != 0) {
    VLOG_E(ld, "================= Failed to establish an unauth tunnel =================");
    send_verbose(-ERR_VPN_ESTABLISH, "Failed to establish an unauth tunnel");
    vesk_lib_disconnect(context);
    on_connect_fail_cb(context, -ERR_VPN_ESTABLISH);
    return end_run(ERR_VPN_ESTABLISH, context);
  }
  VLOG_I(ld, "================= Established an unauth tunnel =================");
  send_verbose(0, "Established an unauth tunnel");
  return std::nullopt;
}

// The session over the tunnel, from its sign-in to its end: the tunnel loop's code, and
// *reconnect when a fast reconnect follows.
int session_step(void* context, bool* reconnect) {
  // Comes before the tunnel loop because the sign-in has to be under way while the loop carries
  // its traffic; the loop does not return until the session ends.
  connected_with_unauth_tunnel(context, nullptr, 0, nullptr, 0);
  set_current_chain(CHAIN_SESSION);
  int ended;
  {
    ChainPhaseScope phase = begin_chain_phase("Session");
    ended = vesk_tunnel_loop(context, reconnect);
  }
  // The next pass starts its own sign-in, so this one's threads must be gone first. When no
  // reconnect follows, runclient_thread_proc closes them instead.
  if (*reconnect) close_signin_threads();
  VLOG_I(ld, "================= Disconnected from tunnel =================");
  send_verbose(ended, "Disconnected from tunnel");
  on_session_ended_cb(context, ended);
  return ended;
}

// One run of up to several passes (a session rebuilt after a fast reconnect); 0 or a negative
// code.
int new_vesk_run(void* context, connect_arg* args, tunnel_info* info, time_holder* holder) {
  auto* ctx = static_cast<VeskContext*>(context);
  VLOG_I(ld, "================= Vesk Run START ===============");
  // Cleared once per run and not per pass, so that a pass after a fast reconnect still finds the
  // previous tunnel's details when it asks whether reconnecting is allowed.
  std::memset(info, 0, sizeof(*info));
  info->worker_id = -1;
  int loop_id = 0;
  int previous = 0;
  for (bool first = true;; first = false) {
    VLOG_I(ld, "================= CLIENT LOOP ID=%d START =================", loop_id);
    if (!begin_pass(ctx, holder, first, previous)) return -ERR_USER_INTERRUPTED;
    // The condition tests whether the step gave a result, not the result's value: a result of 0
    // would end the run as well.
    if (pass_end end = preflight_step(context, args, info)) return *end;
    if (pass_end end = office_mode_step(context, args, info)) return *end;
    if (pass_end end = tunnel_step(context, args, info, first, previous)) return *end;
    bool reconnect = false;
    const int ended = session_step(context, &reconnect);
    VLOG_I(ld, "================= CLIENT LOOP ID=%d END =================", loop_id);
    ++loop_id;
    if (!reconnect) return end_run(std::abs(ended), context);
    // Kept positive for the next pass, which reports it and may end the run with it.
    previous = std::abs(ended);
  }
}

// Codes that end a connect-on-boot run as they end any other: the sign-in needs the user.
bool ends_without_retry(int code) {
  switch (code) {
    case -ERR_MFA_COOKIE_INVALID:
    case -ERR_MFA_PIN_CODE_MISMATCH:
    case -ERR_MFA_COOKIE_EXPIRED:
    case -ERR_CERT_NEEDED:
    case -ERR_CERT_CHALLENGE_NEEDED:
    case -ERR_CERT_FAILED:
      return true;
    default:
      return false;
  }
}

// Turns the last run's code into the loop's result. It takes loop_lock itself, so callers must
// have released it, as the mutex is not recursive.
int finish_loop(int r, connect_arg* args) {
  session_state& s = session_run_state();
  {
    std::lock_guard<std::mutex> lock(s.loop_lock);
    s.run_active = false;
  }
  // A stop code set by a callback replaces the run's own code and skips the status message below.
  if (const int stop = s.stop_code.load(); stop != 0) return stop;
  if (r != 0 && r != -ERR_USER_INTERRUPTED) {
    session_send_cmd(IPC__COMMAND__ID__Status, r,
                     r == -ERR_RECONNECT_RECEIVED || r == -ERR_USER_REQUEST_RECONNECT
                         ? "Connection lost. Connect again."
                         : nullptr);
  }
  switch (r) {
    case -ERR_MFA_COOKIE_INVALID:
      VLOG_W(ld, "cookie is invalid, need pin code to get a new cookie");
      args->mfa_pin = CONNECT_ARG_NO_MFA_PIN;
      break;
    case -ERR_MFA_PIN_CODE_MISMATCH:
      VLOG_W(ld, "pin code is invalid!");
      VLOG_I(ld, "Supply a PIN code using --pin");
      args->mfa_pin = CONNECT_ARG_NO_MFA_PIN;
      break;
    case -ERR_MFA_COOKIE_EXPIRED:
      VLOG_W(ld, "mfa cookie expired!");
      VLOG_I(ld, "Supply a PIN code using --pin");
      args->mfa_pin = CONNECT_ARG_NO_MFA_PIN;
      break;
    case -ERR_SSO_COOKIE_INVALID:
    case -ERR_SSO_COOKIE_EXPIRED:
      VLOG_W(ld, "SSO cookie is invalid, new one should be obtained via SSO login");
      // The status message above has already carried the real cookie error; the caller gets the
      // code of a deliberate end.
      return -ERR_USER_INTERRUPTED;
    case -ERR_CERT_NEEDED:
      VLOG_I(ld, "Device Certificate is required, Get from user...");
      break;
    case -ERR_CERT_CHALLENGE_NEEDED:
      VLOG_I(ld, "Challenge is required...");
      break;
    case -ERR_CERT_FAILED:
      VLOG_E(ld, "Device Certificate failed");
      break;
    case -ERR_BAD_STEERING_FILE:
      VLOG_E(ld, "Missing/invalid steering segment group file");
      break;
    default:
      break;
  }
  return r;
}

// What the loop does after a failed run.
enum class loop_next { again, end };

// A connectivity error is retried after a wait, at most kConnectivityRetries times in a row; a
// network change during the wait retries at once and starts the count over. With the loop lock
// held, released while the user is told.
loop_next retry_after_connectivity_error(std::unique_lock<std::mutex>& lock, int r, int* retries) {
  session_state& s = session_run_state();
  const char* name = error_to_str(r);
  // Tested before counting: failures one to five each start a wait, and the sixth finds the count
  // at 5 and gives up.
  if (*retries >= kConnectivityRetries) {
    VLOG_I(ld, "Connectivity error (%s): giving up after %d retries", name, kConnectivityRetries);
    return loop_next::end;
  }
  ++*retries;
  VLOG_I(ld, "Connectivity error (%s): retry %d/%d in %d seconds...", name, *retries,
         kConnectivityRetries, kConnectivityWaitSeconds);
  // Sending goes through the service and may take time, so close and wake-up must be able to take
  // the lock meanwhile. Nothing is lost by it, since both leave a flag that wait_loop tests before
  // it sleeps.
  lock.unlock();
  send_verbose(r, kNoNetworkText);
  lock.lock();
  wait_loop(lock, kConnectivityWaitSeconds);
  const bool changed = s.network_changed;
  s.network_changed = false;
  // The stop is looked at before the network change, so a close wins when both arrive during the
  // wait.
  if (!s.run_active) {
    VLOG_I(ld, "Stopped by user during connectivity retry wait");
    return loop_next::end;
  }
  if (changed) {
    VLOG_I(ld, "Network change detected, retrying immediately");
    *retries = 0;
  }
  return loop_next::again;
}

// A connect on boot that failed waits and tries again until the user stops it. With the loop
// lock held.
loop_next retry_connect_on_boot(std::unique_lock<std::mutex>& lock) {
  session_state& s = session_run_state();
  VLOG_I(ld, "Connect on boot (failed to connect on startup): Wait %d seconds and retry...",
         kBootRetryWaitSeconds);
  wait_loop(lock, kBootRetryWaitSeconds);
  // A network change only cuts this wait short. Unlike the connectivity retry there is no count to
  // start over.
  s.network_changed = false;
  if (s.run_active) return loop_next::again;
  VLOG_I(ld, "Stopped by user during sleep");
  return loop_next::end;
}

// Repeats whole runs until one ends for good. The user record behind args and info belongs to the
// context, so the context must outlive this call.
int run_client_loop(connect_arg* args, const client_cfg* cfg, void* context, time_holder* holder) {
  session_state& s = session_run_state();
  VLOG_I(ld, "Starting...");
  {
    std::lock_guard<std::mutex> lock(s.loop_lock);
    s.run_active = true;
    s.network_changed = false;
    s.preflight_watch = false;
  }
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  int retries = 0;
  for (;;) {
    const int r = new_vesk_run(context, args, &user->info, holder);
    if (r == 0 || r == -ERR_USER_INTERRUPTED) return finish_loop(r, args);
    // A stop the sign-in or a callback asked for ends the run with its code.
    if (s.stop_code.load() != 0) return finish_loop(r, args);
    // Held from the stop check through the choice of a retry, so a close cannot slip in between
    // unseen. Each continue releases it, which begin_pass relies on when it takes the same lock.
    std::unique_lock<std::mutex> lock(s.loop_lock);
    if (!s.run_active) {
      VLOG_I(ld, "Stopped by user");
      lock.unlock();
      return finish_loop(r, args);
    }
    if (r == -ERR_NETWORK_CHANGE_IN_PREFLIGHT) {
      VLOG_I(ld, "Network changed during preflight, retrying immediately");
      retries = 0;
      continue;
    }
    loop_next next = loop_next::end;
    // The connectivity case is tried first, so a connect on boot that hits such an error follows
    // the counted retries, and the boot retry takes the remaining codes.
    if (session_is_connectivity_error(r)) {
      next = retry_after_connectivity_error(lock, r, &retries);
    } else if (cfg->cred.connect_on_boot && !args->is_initiated_by_user && !ends_without_retry(r)) {
      next = retry_connect_on_boot(lock);
    }
    if (next == loop_next::again) continue;
    lock.unlock();
    return finish_loop(r, args);
  }
}

// The client thread: runs the loop, then takes the session apart in a fixed order. Sign-in threads
// end first because they work on the context, then the shared pointers are cleared, and only then
// is the context deleted.
void* runclient_thread_proc(void* handle_arg) {
  auto* handle = static_cast<thread_handle*>(handle_arg);
  void* context = handle->arg;
  auto* ctx = static_cast<VeskContext*>(context);
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  session_state& s = session_run_state();

  reset_connection_chains();
  time_holder holder;
  const int r = run_client_loop(&user->args, user->cfg, context, &holder);
  VLOG_I(ld, "run_client_loop ret: %d", r);

  close_signin_threads();
  session_set_client_location(0, 0);
  {
    // Clearing the shared pointer and deleting the context happen in one hold of context_lock, so
    // code that takes this lock sees either a live context or null.
    std::lock_guard<std::mutex> lock(s.context_lock);
    s.current_context = nullptr;
    // The configuration is the service's: the session lets go of it with the run.
    s.current_cfg = nullptr;
    s.reauthentication.store(false);
    // Detached before it is destroyed, so the context does not keep a pointer to freed memory
    // while it is being deleted.
    context_set_time_measure(&ctx->time_measure, nullptr);
    if (holder.measure != nullptr) time_measure_destroy_context(holder.measure);
    vesk_delete_context(context);
  }
  // Comes last because veskclient_join and run_client take a cleared flag to mean that the thread
  // no longer touches the session.
  vesk_thread_set_running(handle, false);
  return nullptr;
}

bool make_directory(const char* path) {
  // Creates one level only, so parents must come first. EEXIST counts as success whatever kind of
  // entry has the name.
  if (mkdir(path, kDataDirMode) == 0 || errno == EEXIST) return true;
  VLOG_E(ld, "Failed to create the folder \"%s\" (errno=%d)", path, errno);
  return false;
}

// Zeroed first, so the fields hold defined values before the file is read; callers still have to
// check the result before using them.
bool load_latest_credential(user_cred* cred) {
  std::memset(cred, 0, sizeof(*cred));
  return vesk_cred_load_from_file(cred, vesk_cred_latest_path());
}

}  // namespace

// Takes the code with either sign: the outer loop passes negated codes, begin_pass positive ones.
bool session_is_connectivity_error(int code) {
  switch (std::abs(code)) {
    case ERR_SOCKET:
    case ERR_OS:
    case ERR_ADDR_RESOLVE:
    case ERR_SERVER_NOT_RESPONDING:
    case ERR_TIMEOUT:
    case ERR_ADDR_INFO_FAIL:
    case ERR_NETWORK_UNREACHABLE:
    case ERR_DNS_QUERY_SEND_FAILED:
    case ERR_DNS_RESPONSE_WAIT_FAILED:
    case ERR_TUNNEL_HANDSHAKE_WAIT_FAILED:
    case ERR_REGISTER_RESPONSE_WAIT_FAILED:
      return true;
    default:
      return false;
  }
}

// A scale of 0 is stored as 1, because the value is used as a divisor.
void session_driver_set_time_scale(unsigned scale) { g_time_scale.store(scale == 0 ? 1 : scale); }
unsigned session_driver_time_scale() { return g_time_scale.load(); }

// Null brings back the library's own steps, as an empty record has only null entries and those are
// filled in when read.
void session_driver_set_steps(const session_driver_steps* replacement) {
  std::lock_guard<std::mutex> lock(g_steps_lock);
  g_steps = replacement != nullptr ? *replacement : session_driver_steps{};
}

// Does nothing while a run is active, so it does not wait for a live session: close the session
// first and call this once it has stopped.
void veskclient_join() {
  if (veskclient_is_running()) return;
  vesk_close_thread(&session_run_state().client_thread, 0);
}

// Returns 0 once the client thread has started, not once the tunnel is up; later failures reach
// the client as messages. The configuration is kept by pointer for the whole run, so the caller
// must keep it alive, while the connect arguments are copied.
int run_client(client_cfg* cfg) {
  session_state& s = session_run_state();
  if (!s.initialised.load()) veskclient_init();
  if (cfg == nullptr) {
    VLOG_E(ld, "Cannot connect without a configuration");
    return -1;
  }
  {
    CurrentContext current;
    const int state = current.get() != nullptr ? vesk_get_state(current.get()) : STATE_DISCONNECTED;
    // A headless client with the unauthenticated tunnel already up needs only a new sign-in, so it
    // is started on the existing context and no second run is made.
    if (state == STATE_CONNECTED_UNAUTH && cfg->headless &&
        vesk_get_user_data(current.get()) != nullptr) {
      session_clear_registration();
      start_unauth_login_thread(current.get());
      return 0;
    }
    // A run between its passes has a disconnected context: it is a run all the same.
    if (state != STATE_DISCONNECTED ||
        (current.get() != nullptr && vesk_thread_is_running(&s.client_thread))) {
      VLOG_I(ld, "Cannot connect, current state: %d", state);
      return -1;
    }
  }
  vesk_close_thread(&s.client_thread, 0);
  // Turns the credential's disabling switch into an enabling one, which begin_pass copies into
  // preflight_watch for each pass.
  s.restart_on_network_change.store(!cfg->cred.disable_preflight_network_change);
  session_reset_stop();
  session_clear_registration();

  connect_arg args;
  build_connect_args(*cfg, &args);
  if (auto pin = blacklist_pin(cfg->cred)) {
    VLOG_I(ld, "Site blacklist active, pinning connect to PoP=%s (%lds left)", pin->pop_ip.c_str(),
           static_cast<long>(pin->seconds_left));
    // The pinned PoP address replaces the configured server in this run's arguments only; the
    // configuration itself stays as it was.
    copy_text(args.server, sizeof(args.server), pin->pop_ip.c_str(), kConnectServerMax);
  }

  VLOG_I(ld, "id=\"%s\"", args.identity);
  VLOG_I(ld, "country_code=[%s]", args.country_code);
  callbacks table;
  fill_client_callbacks(&table, cfg);
  char telemetry_url[kRegionalUrlSize] = {};
  get_telemetry_url_for_context(cfg, telemetry_url);
  telemetry_dispatch_set_telemetry_url(telemetry_url);
  session_set_mock_posture_file(cfg->device_posture_mock_file);
  // A tunnel protocol of 1 feeds the flag that disables TCP and 2 the one that forces it; other
  // values leave both to the credential's settings.
  const bool disable_tcp = get_user_config_flag(-1, cfg->cred.disable_tcp, cfg->tun_protocol == 1);
  const bool force_tcp = get_user_config_flag(-1, cfg->cred.force_tcp, cfg->tun_protocol == 2);
  if (disable_tcp || force_tcp) {
    VLOG_W(ld, "disable_tcp=%d | force_tcp=%d", disable_tcp, force_tcp);
  }

  const char* data_dir = vesk_cred_data_dir();
  const std::string folder = work_folder();
  // The parent goes first because mkdir makes a single level. A failure is logged and the connect
  // goes on.
  make_directory(data_dir);
  make_directory(folder.c_str());
  VLOG_I(ld, "vesk config folder: [%s]", folder.c_str());

  auto* user = static_cast<client_ctx*>(std::calloc(1, sizeof(client_ctx)));
  if (user == nullptr) return -ERR_OS;
  user->tun_fd = -1;
  user->cfg = cfg;
  user->args = args;
  create_context_args create{};
  create.user_data = user;
  create.user_data_release = std::free;
  create.fast_reconnection_type = kFastReconnectionType;
  create.disable_tcp_connection = disable_tcp ? 1 : 0;
  create.force_tcp_connection = force_tcp ? 1 : 0;
  create.tcp_non_block = 1;
  create.captive_portal_max_wait_minutes = kCaptivePortalWaitMinutes;
  // An unset telemetry state of 0 is passed on as mode 3, while other values go through unchanged.
  create.telemetry_mode = cfg->telemetry_state != 0 ? cfg->telemetry_state : 3;
  create.telemetry_server_url = telemetry_url;
  create.work_folder_path = folder.c_str();
  create.use_steering = true;
  create.steering_segment_url_override =
      cfg->cred.steering_url[0] != '\0' ? cfg->cred.steering_url : nullptr;
  create.pcap_tunnel_id = kNoPcapTunnel;
  create.account_id = cfg->cred.account_id;
  create.support_user_notifications = true;
  void* context = vesk_create_context(&create, &table, nullptr);
  if (context == nullptr) {
    VLOG_E(ld, "Failed to create the client context");
    // With no context made, the record is freed here; otherwise that is left to the
    // user_data_release function given above.
    std::free(user);
    return -ERR_OS;
  }

  {
    std::lock_guard<std::mutex> lock(s.context_lock);
    // Published before the thread starts, so a close or wake-up arriving right after the start
    // already finds the context.
    s.current_context = context;
    s.current_cfg = cfg;
  }
  {
    // The loop is live from here on, so a close before the thread's first pass is not lost.
    std::lock_guard<std::mutex> lock(s.loop_lock);
    s.run_active = true;
  }
  if (vesk_start_thread(&s.client_thread, runclient_thread_proc, context, "runclient_daemon") !=
      0) {
    VLOG_E(ld, "Failed to start the client thread");
    std::lock_guard<std::mutex> lock(s.context_lock);
    s.current_context = nullptr;
    vesk_delete_context(context);
    return -ERR_OS;
  }
  return 0;
}

// Asks the run to end and returns without waiting for it. The flag is changed under the lock
// before the notify, so a waiting loop cannot miss it, and vesk_stop then reaches a run that is
// inside the library.
void veskclient_close() {
  session_state& s = session_run_state();
  {
    std::lock_guard<std::mutex> lock(s.loop_lock);
    s.run_active = false;
  }
  s.loop_cond.notify_all();
  CurrentContext current;
  void* context = current.get();
  const int state = context != nullptr ? vesk_get_state(context) : STATE_DISCONNECTED;
  // A disconnected state alone does not mean there is nothing to stop: between passes or during a
  // retry wait the context is disconnected while the thread still runs, and that run must be
  // stopped too.
  if (state == STATE_DISCONNECTED &&
      (context == nullptr || vesk_get_user_data(context) == nullptr ||
       !vesk_thread_is_running(&s.client_thread))) {
    VLOG_W(ld, "Already disconnected");
    return;
  }
  if (context == nullptr) {
    VLOG_E(ld, "empty context (disconnected)");
    return;
  }
  VLOG_I(ld, "Disconnecting...");
  vesk_stop(context);
}

// Tells the run that the network changed, wherever it is: a live context is asked to reconnect, a
// preflight being watched has its captive-portal request stopped, and a retry wait ends early.
// Before initialisation it does nothing and returns 0.
int veskclient_wakeup() {
  session_state& s = session_run_state();
  if (!s.initialised.load()) return 0;
  {
    CurrentContext current;
    if (current.get() != nullptr) vesk_reconnect(current.get());
  }
  {
    std::lock_guard<std::mutex> lock(s.loop_lock);
    s.network_changed = true;
    if (s.preflight_watch) vesk_stop_captive_portal_request();
  }
  s.loop_cond.notify_all();
  return 0;
}

void veskclient_stop_dem() { dem_ipc::stop(); }

void veskclient_shutdown_dem() { dem_ipc::shutdown(); }

// Reports whether the device is in the office, judged from the given record and the stored
// credential. Without a record or a credential it reports false, so an earlier true does not
// linger.
void office_detection_publish_config(const tunnelless_config_t* record) {
  std::lock_guard<std::mutex> lock(g_office_lock);
  bool in_office = false;
  if (record != nullptr) {
    dem_ipc::set_gp_enabled(record->gprops.dem_linux_enable, true);
    user_cred cred;
    if (load_latest_credential(&cred)) {
      office_mode_result result{};
      office_mode_fill_result(cred.account_id, static_cast<int32_t>(cred.pop_formation), *record,
                              &result);
      in_office = result.in_office_mode;
    } else {
      VLOG_V(&ld_office_det, "No credentials, not reporting office mode to DEM");
    }
  }
  const session_library_calls& library = session_library();
  if (library.dem_set_office_detected != nullptr) library.dem_set_office_detected(in_office);
}

// Only answers whether a pin is active for the configuration's credential; a null configuration
// gives false.
bool site_blacklist_configure(const client_cfg* cfg) {
  return cfg != nullptr && blacklist_pin(cfg->cred).has_value();
}

int session_blacklist_handle_notice(void* context, const char* account, const char* user,
                                    bool enabled, void (*notice)(const char* text)) {
  // Null names become empty strings, because the identity is built from texts and a null pointer
  // must not reach it.
  const vesk::vesklib::SiteBlacklistIdentity identity{account != nullptr ? account : "",
                                                      user != nullptr ? user : ""};
  std::function<void(const char*)> notify;
  // Wrapped only when set, so the callee can tell an empty function from a callable one.
  if (notice != nullptr) notify = notice;
  return vesk::vesklib::handleNotice(static_cast<const VeskContext*>(context), work_folder(),
                                     &vesk::vesklib::g_site_blacklist_ld, identity,
                                     blacklist_settings(enabled), notify);
}

bool session_blacklist_next_retry_delay(const char* account, const char* user, bool enabled,
                                        int64_t* delay_ms) {
  const vesk::vesklib::SiteBlacklistIdentity identity{account != nullptr ? account : "",
                                                      user != nullptr ? user : ""};
  const std::optional<int64_t> delay = vesk::vesklib::nextRetryDelay(
      work_folder(), &vesk::vesklib::g_site_blacklist_ld, identity, blacklist_settings(enabled));
  // On false the caller's delay_ms is left as it was, so it must not be read then. A caller
  // interested only in the answer may pass null.
  if (!delay.has_value()) return false;
  if (delay_ms != nullptr) *delay_ms = *delay;
  return true;
}

void session_blacklist_clear() {
  vesk::vesklib::clearSiteBlacklistStore(work_folder(), &vesk::vesklib::g_site_blacklist_ld);
}

void publish_stored_configuration() {
  user_cred cred;
  // Without a readable credential nothing is published, so the service keeps what it was last
  // told.
  if (!load_latest_credential(&cred)) return;
  const session_service_calls& service = session_service();
  if (service.configuration_changed != nullptr) {
    service.configuration_changed(cred.support_type, cred.support_message, cred.always_on);
  }
}

// The context of the background posture collection, made at service start.
static void* g_background_posture_context = nullptr;

// Sets up a context of its own for posture collection, apart from the one a session uses and
// without user data. A missing machine id is only logged: the cache's device id and location then
// stay unset and the refresher still starts.
int initialize_background_device_posture_collection() {
  char uuid[kMachineUuidSize] = {};
  if (get_machine_uuid(ld, uuid, sizeof(uuid)) != 0) {
    VLOG_W(ld, "Failed getting machine uuid");
  } else {
    set_dp_cache_device_id(uuid);
    set_dp_cache_location(vesk_cred_data_dir(), 0);
  }
  callbacks table;
  fill_client_callbacks(&table, nullptr);
  create_context_args create{};
  void* context = vesk_create_context(&create, &table, nullptr);
  if (context == nullptr) return -ERR_MEM;
  user_cred cred;
  const bool loaded = load_latest_credential(&cred);
  // The refresher keeps the context for the daemon's life.
  dp_cache_refresh_initiate(static_cast<VeskContext*>(context), true,
                            loaded && cred.device_posture_cache_enabled);
  // Stored so that release_background_device_posture_collection can delete it; that function is
  // the owner's only way to give it back.
  g_background_posture_context = context;
  return 0;
}

void release_background_device_posture_collection() {
  // Taking the pointer out and leaving null makes a second call do nothing.
  void* context = std::exchange(g_background_posture_context, nullptr);
  if (context == nullptr) return;
  // The refresher works on this context, so it is shut down before the context is deleted.
  dp_cache_refresh_shutdown();
  vesk_delete_context(context);
}

void log_client_version() {
  const char dashes[] = "--------------------------------------";
  VLOG_I(ld, "%s", dashes);
  VLOG_I(ld, "client:  %d.%d.%d.%d [%s] - %s, %s pbs:[%s]", kClientVersionMajor,
         kClientVersionMinor, kClientVersionPatch, kClientBuildNumber,
         vesk::session_config::kBuildRevision, get_build_date(), get_build_time(),
         get_pbs_git_revision());
  // OpenSSL_version names the library loaded at run time, which may differ from the headers the
  // client was built with.
  VLOG_I(ld, "openssl: %s", OpenSSL_version(OPENSSL_VERSION));
  VLOG_I(ld, "linux deployment profile: flavor=%s",
         platform_flavor_name(platform_paths_get()->flavor));
  VLOG_I(ld, "%s", dashes);
}
