/*
 * Runs a device-code login: it acquires a code, shows it to the user, then polls on a timer until
 * the service gives a final answer or the code expires. Requests go either through the tunnel's
 * TDT transport or over a curl thread, and both bring their answers back to on_response(), which
 * decides the next step. The session hangs off the context and belongs to the loop thread; the
 * curl thread gets copies of the texts and shares only the stop flag and the in-flight flag. A
 * generation number, raised on every reset and re-acquire, lets late answers be recognised and
 * dropped.
 */
#include "headless-login.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include "VeskContext.h"
#include "platform/posix/vesk_os_thread.h"
#include "tdt-clients.h"
#include "tdt.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-timer.h"
#include "vesk-unauth-response.h"
#include "vesk-unauth-tunnel.h"
#include "vesk-worker-pipe.h"

static log_desc& ld = ld_vesktdt;

// Registration results the login keys on.
enum : uint32_t {
  kUnknownWorkspace = 15,
  kDeviceCodeObtained = 26,
  kAuthorizationPending = 27,
  kInvalidGrant = 31,
  kSlowDown = 32,
};

// One per context, created by the first start with a workspace and reused by later ones. An empty
// device_code on an active session is what marks the acquire phase; there is no separate state
// field.
struct headless_session {
  std::atomic<bool> active{false};
  std::string workspace;
  int account_id = 0;
  std::string device_code;  // empty while acquiring
  uint32_t interval_sec = 5;
  uint64_t expiry = 0;  // monotonic_seconds
  uint32_t poll_timer = 0;
  int transient_retries = 0;
  // Travels with each request and is compared when its answer arrives; it is never set back, so an
  // answer from an earlier login cannot match a later one.
  uint32_t generation = 0;
  // Atomic because the curl thread clears it itself when it ends without handing a result to the
  // loop; its TDT counterpart is not touched by that thread.
  std::atomic<bool> http_in_flight{false};
  AtomicStopFlag stop;
  bool tdt_in_flight = false;
  uint64_t tdt_request_id = 0;
  int reacquires = 0;
  std::thread worker;
};

namespace {

// Already percent-encoded; encoding it again would turn each % into %25.
constexpr const char* kRedirectUri = "veskyux%3A%2F%2Fresult";
constexpr uint32_t kDefaultIntervalSec = 5;
constexpr uint32_t kSlowDownStepSec = 5;
// Retries after the first try, so one acquire makes at most five attempts.
constexpr int kTransientRetries = 4;
constexpr int kReacquires = 3;
constexpr size_t kPathCapacity = 8192;
constexpr size_t kAnswerCapacity = 8192;

constexpr const char* kMsgNoWorkspace =
    "Device authentication requires a workspace, please contact your administrator";
constexpr const char* kMsgStartFailed = "Failed to start device authentication";
constexpr const char* kMsgContactFailed = "Failed to contact authentication service";
constexpr const char* kMsgUnknownWorkspace = "Unknown workspace";
constexpr const char* kMsgExpired = "Your session was expired, please try again";
constexpr const char* kMsgBadParameters =
    "Device authentication failed (bad parameters), please contact your administrator";

// Blocks until the thread has returned. The flag is cleared only after the join, because clearing
// it earlier could let the thread miss the request to stop.
void stop_worker(headless_session* s) {
  if (s->worker.joinable()) {
    s->stop.set();
    s->worker.join();
    s->stop.clear();
  }
}

// The deleter of the context's session pointer. The thread holds a raw pointer to the session, so
// it has to be joined before the memory goes.
void release_session(headless_session* s) {
  stop_worker(s);
  delete s;
}

headless_session* get_session(VeskContext* ctx) {
  if (!ctx->headless) ctx->headless = {new headless_session, release_session};
  return ctx->headless.get();
}

void cancel_poll_timer(VeskContext* ctx, headless_session* s) {
  if (s->poll_timer != 0 && ctx->timer) timer_remove(ctx->timer.get(), s->poll_timer);
  s->poll_timer = 0;
}

// Returns the session to idle but keeps the object and its generation count. Once the thread is
// joined it can queue no further result, and one already queued is dropped by the generation
// check.
void reset(VeskContext* ctx) {
  headless_session* s = ctx->headless.get();
  if (s == nullptr) return;
  cancel_poll_timer(ctx, s);
  stop_worker(s);
  s->active = false;
  s->generation++;
  // By now the session is inactive and its generation has moved on, so a transport callback
  // arriving because of the cancellation is treated as stale.
  if (s->tdt_request_id != 0 && ctx->tunnel.tdt != nullptr) {
    ctx->tunnel.tdt->cancelRequest(s->tdt_request_id);
  }
  s->tdt_request_id = 0;
  s->tdt_in_flight = false;
  s->http_in_flight = false;
  s->reacquires = 0;
  s->account_id = 0;
  s->transient_retries = 0;
  s->device_code.clear();
}

void report_error(VeskContext* ctx, int code, const char* message) {
  vesk_call_callback(ctx, &callbacks::on_headless_error, static_cast<void*>(ctx), code, message);
}

// Resets before reporting, so a new login started from the error callback is not wiped by this
// one's cleanup.
void fail(VeskContext* ctx, int code, const char* message) {
  reset(ctx);
  report_error(ctx, code, message);
}

void forward_answer(VeskContext* ctx, const std::string& text) {
  vesk_call_callback(ctx, &callbacks::on_auth_tun_token_login_response, static_cast<void*>(ctx),
                     text.c_str(), static_cast<int>(text.size()));
}

bool send(VeskContext* ctx, bool acquire);
void poll_timer_cb(timer_list*, void* arg);

// Replaces a pending timer rather than adding one, which keeps the session at a single poll timer
// however often this is called.
void arm_poll_timer(VeskContext* ctx, headless_session* s) {
  cancel_poll_timer(ctx, s);
  const uint32_t interval = s->interval_sec != 0 ? s->interval_sec : kDefaultIntervalSec;
  s->poll_timer = ctx->timer ? timer_add(ctx->timer.get(), poll_timer_cb, ctx, interval, 0, 0)
                             : TIMER_INVALID_ID;
}

void poll_timer_cb(timer_list*, void* arg) {
  auto* ctx = static_cast<VeskContext*>(arg);
  headless_session* s = ctx->headless.get();
  if (s == nullptr || !s->active) return;
  // This timer has just fired, so its id is forgotten before anything below can try to remove it.
  s->poll_timer = 0;
  if (monotonic_seconds() >= s->expiry) {
    VLOG_W(&ld, "headless: device code expired");
    fail(ctx, -ERR_EXPIRED_TOKEN, kMsgExpired);
    return;
  }
  // A failed send is not fatal: the timer is armed again either way, and polling goes on until an
  // answer ends it or the code expires.
  if (!send(ctx, false)) VLOG_W(&ld, "headless: failed to send poll (will retry next tick)");
  arm_poll_timer(ctx, s);
}

// Gives up at once on an error that is not transient, when the retries are used up, or when the
// new send fails. The in-flight mark must be cleared before coming here, or send() would skip the
// request and still return true.
void retry_acquire_if_possible(VeskContext* ctx, bool transient) {
  headless_session* s = ctx->headless.get();
  if (s != nullptr && transient && s->transient_retries < kTransientRetries) {
    s->transient_retries++;
    // The count includes the first try: the first retry logs attempt 2/5.
    VLOG_W(&ld, "headless: transient acquire error, retrying (attempt %d/%d)",
           s->transient_retries + 1, kTransientRetries + 1);
    if (send(ctx, true)) return;
  }
  VLOG_E(&ld, "headless: acquire failed");
  fail(ctx, -ERR_AUTH_FAILURE, kMsgContactFailed);
}

void restart_acquire(VeskContext* ctx, headless_session* s) {
  VLOG_I(&ld, "headless: re-acquiring a fresh device code (attempt %d/%d)", s->reacquires,
         kReacquires);
  cancel_poll_timer(ctx, s);
  // Anything still on its way for the old code becomes stale here. `reacquires` is deliberately
  // not cleared, since it is what bounds this loop, whereas each fresh acquire gets its full set
  // of transient retries.
  s->generation++;
  s->device_code.clear();
  s->transient_retries = 0;
  s->tdt_in_flight = false;
  s->tdt_request_id = 0;
  if (!send(ctx, true)) {
    VLOG_E(&ld, "headless: failed to send re-acquire");
    fail(ctx, -ERR_AUTH_FAILURE, kMsgContactFailed);
  }
}

// Moves the session from acquiring to polling. Device code, user code and some URL are all
// required, and a missing one ends the login; the plain URL is preferred and the complete one is
// the fallback.
void begin(VeskContext* ctx, headless_session* s, const unauth_tunnel_register_response& r) {
  const char* device_code = r.device_code.get();
  const char* user_code = r.user_code.get();
  const char* plain_url = r.verification_url.get();
  const char* url = plain_url != nullptr && plain_url[0] != '\0' ? plain_url
                                                                  : r.verification_url_complete.get();
  const bool no_code = device_code == nullptr || device_code[0] == '\0';
  if (no_code || user_code == nullptr || user_code[0] == '\0' || url == nullptr ||
      url[0] == '\0') {
    VLOG_E(&ld, no_code ? "headless: device authorization missing device_code; aborting"
                        : "headless: authorization response missing code or URL; aborting");
    fail(ctx, -ERR_ACCESS_DENIED, kMsgBadParameters);
    return;
  }
  s->device_code = device_code;
  s->interval_sec = r.interval != 0 ? r.interval : kDefaultIntervalSec;
  const uint64_t now = monotonic_seconds();
  // Saturates instead of wrapping, since a wrapped sum would look expired at the first poll.
  // Normally, a start at second 1000 with a lifetime of 900 gives 1900, and a tick at or after
  // 1900 ends the login.
  s->expiry = r.expires_in > std::numeric_limits<uint64_t>::max() - now
                  ? std::numeric_limits<uint64_t>::max()
                  : now + r.expires_in;
  const char* message = r.message.get();
  vesk_call_callback(ctx, &callbacks::on_headless_show_code, static_cast<void*>(ctx),
                     message != nullptr ? message : "", url, user_code);
  arm_poll_timer(ctx, s);
}

// The meeting point of both transports. Callers have already dropped stale answers and cleared the
// in-flight mark, which the branches that send again depend on. `text` must not live in the
// session, because reset() runs before it is forwarded.
void on_response(VeskContext* ctx, const std::string& text) {
  if (text.empty()) {
    VLOG_W(&ld, "headless: empty transport response (will retry next tick)");
    return;
  }
  headless_session* s = ctx->headless.get();
  const bool acquiring = s != nullptr && s->active && s->device_code.empty();
  const unauth_response_ptr r = unauth_tun_parse_register_json(text.c_str(), text.size());
  if (!r) {
    // During the acquire no poll timer runs that could try again, so a bad answer has to end the
    // login; a bad poll answer just waits for the next tick.
    if (acquiring) {
      VLOG_E(&ld, "headless: unparsable acquire response, aborting");
      fail(ctx, -ERR_AUTH_FAILURE, kMsgContactFailed);
    } else {
      VLOG_W(&ld, "headless: failed to parse transport response (will retry next tick)");
    }
    return;
  }
  const uint32_t result = r->vpn_reg_result;
  switch (result) {
    case kUnknownWorkspace:
      VLOG_W(&ld, "headless: unknown workspace");
      fail(ctx, -ERR_UNKNOWN_WORKSPACE, kMsgUnknownWorkspace);
      return;
    case kDeviceCodeObtained:
      if (s != nullptr) begin(ctx, s, *r);
      return;
    case kAuthorizationPending:
    case kSlowDown:
      // Pending needs no action while polling, since poll_timer_cb armed the next tick when it
      // sent this request.
      if (acquiring) {
        VLOG_E(&ld, "headless: acquire returned poll state %u without a device code, aborting",
               result);
        fail(ctx, -ERR_AUTH_FAILURE, kMsgContactFailed);
      } else if (result == kSlowDown && s != nullptr) {
        // The increase accumulates: an interval of 5 becomes 10, then 15. The timer already
        // running still has the old interval, so it is replaced and the longer wait counts from
        // this answer.
        s->interval_sec += kSlowDownStepSec;
        VLOG_I(&ld, "headless: SLOW_DOWN, increasing interval to %u sec", s->interval_sec);
        arm_poll_timer(ctx, s);
      }
      return;
    case kInvalidGrant:
      // Up to three times per login the rejected code is swapped for a new one, which the user is
      // shown again; the fourth rejection goes to the platform.
      if (s != nullptr && s->reacquires < kReacquires) {
        s->reacquires++;
        restart_acquire(ctx, s);
        return;
      }
      VLOG_W(&ld, "headless: INVALID_GRANT after %d re-acquires, surfacing error",
             s != nullptr ? s->reacquires : 0);
      reset(ctx);
      forward_answer(ctx, text);
      return;
    // Every other result ends the loop, success and refusal alike; the platform gets the raw text
    // and tells them apart.
    default:
      VLOG_I(&ld, "headless: loop finished (vpn_reg_result=%u), forwarding to platform", result);
      reset(ctx);
      forward_answer(ctx, text);
      return;
  }
}

// ---- HTTPS transport ----

struct curl_result {
  VeskContext* ctx;
  uint32_t generation;
  bool acquire;
  int result;
  std::string answer;
};

void curl_complete(void* arg) {
  std::unique_ptr<curl_result> r(static_cast<curl_result*>(arg));
  headless_session* s = r->ctx->headless.get();
  // Checked before the in-flight mark is touched, so a late result cannot clear the mark of a
  // newer request.
  if (s == nullptr || !s->active || s->generation != r->generation) {
    VLOG_I(&ld, "headless: dropping stale curl response");
    return;
  }
  s->http_in_flight = false;
  if (r->result == 0 && !r->answer.empty()) {
    on_response(r->ctx, r->answer);
  } else if (r->acquire) {
    VLOG_W(&ld, "headless: curl acquire failed (%d)", r->result);
    // Only results 7 and 28 earn a retry. A result of 0 with an empty answer also lands here and
    // ends the login without one.
    retry_acquire_if_possible(r->ctx, r->result == 7 || r->result == 28);
  } else {
    VLOG_W(&ld, "headless: curl poll failed (%d), will retry next tick", r->result);
  }
}

// The thread keeps its own copies of the texts for as long as it runs; these refer to them.
void curl_worker(VeskContext* ctx, headless_session* s, uint32_t generation, bool acquire,
                 const std::string& workspace, const std::string& device_code,
                 uint32_t account_id) {
  pthread_setname_np(pthread_self(), "HeadlessWorkerCurl");
  VLOG_I(&ld, "headless: curl worker thread started (%s)", acquire ? "acquire" : "poll");
  auto r = std::make_unique<curl_result>(curl_result{ctx, generation, acquire, -ERR_AUTH_FAILURE, {}});
  // An exception leaving a thread's function would terminate the process, so failures are turned
  // into an ordinary error result.
  try {
    unauth_request_params params{};
    params.redirect_uri = kRedirectUri;
    params.workspace = workspace.c_str();
    params.account_id = account_id;
    params.headless = true;
    params.device_code = acquire ? nullptr : device_code.c_str();
    std::string answer(kAnswerCapacity, '\0');
    r->result = vesk_unauth_tunnel_connect_with_parameters_with_stop_req(&params, &s->stop,
                                                                         answer.data(), answer.size());
    // Copies up to the first zero byte, dropping the unused rest of the 8192-byte buffer.
    r->answer.assign(answer.c_str());
  } catch (const std::exception& e) {
    VLOG_E(&ld, "headless: curl worker exception: %s", e.what());
    r->result = -ERR_AUTH_FAILURE;
    r->answer.clear();
  } catch (...) {
    VLOG_E(&ld, "headless: curl worker exception (unknown)");
    r->result = -ERR_AUTH_FAILURE;
    r->answer.clear();
  }
  // A stop comes from code waiting in join, so no result is queued; the unique_ptr frees it.
  if (s->stop.isStopRequested()) {
    s->http_in_flight = false;
    return;
  }
  // The result stays owned here until the dispatch succeeds. curl_complete may already have freed
  // it by the time release() runs, which is fine because release() only forgets the pointer.
  if (!dispatch_callback_to_worker_thread(ctx, curl_complete, r.get())) {
    VLOG_E(&ld, "headless: failed to dispatch curl response to the loop");
    s->http_in_flight = false;
    return;
  }
  static_cast<void>(r.release());  // curl_complete frees it
}

// Sends an acquire or a poll over the transport chosen at this moment. True means that a request
// is under way, possibly an earlier one; false means that nothing was started and the caller must
// handle it.
bool send(VeskContext* ctx, bool acquire) {
  headless_session* s = ctx->headless.get();
  if (s == nullptr) return false;
  char path[kPathCapacity];
  if (!vesk_unauth_get_headless_login_path_and_params(
          s->workspace.c_str(), kRedirectUri, acquire ? nullptr : s->device_code.c_str(),
          static_cast<uint32_t>(s->account_id), path, sizeof(path))) {
    VLOG_E(&ld, "headless: failed to build %s path", acquire ? "acquire" : "poll");
    return false;
  }
  if (context_get_headless_transport(ctx) == 1) {
    if (s->tdt_in_flight) {
      VLOG_I(&ld, "headless: TDT request still in flight, skipping this tick");
      return true;
    }
    // The generation goes along so that the transport can hand it back with the answer or the
    // failure.
    const uint64_t id = tdt_create_headless_unauth_login_request(ctx, path, s->generation, acquire);
    if (id == 0) return false;
    s->tdt_request_id = id;
    s->tdt_in_flight = true;
    return true;
  }
  if (s->http_in_flight) {
    VLOG_I(&ld, "headless: curl request still in flight, skipping this tick");
    return true;
  }
  // Nothing is in flight here, so the old thread is finished or about to return and the wait is
  // short. The join is required: assigning to a std::thread that is still joinable terminates the
  // process.
  if (s->worker.joinable()) s->worker.join();
  s->stop.clear();
  // Set before the thread exists. Set afterwards, it could overwrite a clear made by a thread that
  // ended quickly, and every later tick would be skipped.
  s->http_in_flight = true;
  try {
    s->worker = std::thread(curl_worker, ctx, s, s->generation, acquire, s->workspace,
                            s->device_code, static_cast<uint32_t>(s->account_id));
  } catch (const std::exception& e) {
    VLOG_E(&ld, "headless: failed to start curl thread: %s", e.what());
    s->http_in_flight = false;
    return false;
  }
  return true;
}

struct start_job {
  VeskContext* ctx;
  std::string workspace;
  int account_id;
};

void start_on_loop(void* arg) {
  std::unique_ptr<start_job> job(static_cast<start_job*>(arg));
  // The tunnel may have changed state while the job sat in the queue, so the state is judged here
  // on the loop and not when the start was requested.
  const int32_t state = job->ctx->tunnel.state.load();
  if (state != STATE_CONNECTED_UNAUTH && state != STATE_AUTHENTICATED) {
    VLOG_W(&ld, "headless: dropping queued start, invalid tunnel state %d", state);
    return;
  }
  vesk_unauth_headless_start(job->ctx, job->workspace.c_str(), job->account_id);
}

}  // namespace

// Copies the workspace into a job, so the caller's string need only last for this call, and lets
// the loop do the actual start. A job that cannot be built or queued is reported through the error
// callback.
void vesk_unauth_headless_start_async(void* context, const char* workspace, uint32_t account_id) {
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return;
  try {
    auto job = std::make_unique<start_job>(
        start_job{ctx, workspace != nullptr ? workspace : "", static_cast<int>(account_id)});
    if (dispatch_callback_to_worker_thread(ctx, start_on_loop, job.get())) {
      static_cast<void>(job.release());  // start_on_loop frees it
      return;
    }
    VLOG_E(&ld, "headless: failed to dispatch start to loop");
  } catch (...) {
    VLOG_E(&ld, "headless: start_async exception");
  }
  report_error(ctx, -ERR_AUTH_FAILURE, kMsgStartFailed);
}

void vesk_unauth_headless_start(VeskContext* ctx, const char* workspace, int account_id) {
  VLOG_I(&ld, "vesk_unauth_headless_start");
  if (ctx == nullptr) return;
  // A start always ends the login before it, even when the new one is then refused for lack of a
  // workspace.
  reset(ctx);
  if (workspace == nullptr || workspace[0] == '\0') {
    VLOG_E(&ld, "headless: missing workspace, cannot start");
    report_error(ctx, -ERR_REG_ACCESS_DENIED, kMsgNoWorkspace);
    return;
  }
  headless_session* s = get_session(ctx);
  s->active = true;
  s->account_id = account_id;
  s->device_code.clear();
  s->transient_retries = 0;
  s->workspace = workspace;
  if (!send(ctx, true)) {
    VLOG_E(&ld, "headless: failed to send acquire");
    fail(ctx, -ERR_AUTH_FAILURE, kMsgContactFailed);
  }
}

// Reports nothing to the platform itself, and may block while a curl request winds down.
void vesk_unauth_headless_stop(void* context) {
  if (context != nullptr) reset(static_cast<VeskContext*>(context));
}

// A null text is passed on as an empty answer. Clearing the request id first keeps a later reset()
// from cancelling a request that has already finished.
void vesk_unauth_headless_on_transport_response(VeskContext* ctx, uint32_t generation,
                                                const char* text, size_t length) {
  headless_session* s = ctx != nullptr ? ctx->headless.get() : nullptr;
  if (s == nullptr || !s->active || s->generation != generation) {
    VLOG_I(&ld, "headless: dropping stale transport response (generation %u)", generation);
    return;
  }
  s->tdt_in_flight = false;
  s->tdt_request_id = 0;
  on_response(ctx, std::string(text != nullptr ? text : "", text != nullptr ? length : 0));
}

void vesk_unauth_headless_on_transport_failure(VeskContext* ctx, uint32_t generation,
                                               bool was_acquire) {
  headless_session* s = ctx != nullptr ? ctx->headless.get() : nullptr;
  if (s == nullptr || !s->active || s->generation != generation) {
    VLOG_I(&ld, "headless: dropping stale transport failure (generation %u)", generation);
    return;
  }
  s->tdt_in_flight = false;
  s->tdt_request_id = 0;
  if (was_acquire) {
    VLOG_W(&ld, "headless: transport acquire failed");
    // Every failed acquire on this transport counts as transient, unlike curl, where the result
    // code decides.
    retry_acquire_if_possible(ctx, true);
  } else {
    VLOG_W(&ld, "headless: transport poll failed, will retry next tick");
  }
}

// Without a session the view keeps its default values; looking does not create one.
headless_view vesk_headless_view(VeskContext* ctx) {
  headless_view v;
  if (headless_session* s = ctx->headless.get()) {
    v.active = s->active;
    v.in_flight = s->tdt_in_flight || s->http_in_flight;
    v.interval_sec = s->interval_sec;
    v.generation = s->generation;
    v.reacquires = s->reacquires;
  }
  return v;
}
