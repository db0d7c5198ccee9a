/*
 * Carries one diagnostics request at a time from the service thread to a worker thread, and its
 * answer back to the UI. service_diagnostics_handle wins the diagnosticsRunning flag, fills
 * requestSlot and requestContext and starts diagnostics_proc, which runs the checks and answers
 * through sendResults. The flag stands in for a lock on the slot and the context: the handler
 * writes them only after winning it, and the worker clears it once it is done with them. runStop
 * and hooks have mutexes of their own, since they can be reached while a run is in progress.
 */
#include "diagnostics-service.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "CheckCatalogue.h"
#include "DiagEnvironmentLinux.h"
#include "DiagnosticRunResult.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "diagnostics-log.h"
#include "formation.h"
#include "platform/posix/vesk_os_thread.h"
#include "service-replies.h"
#include "session-state.h"
#include "utils/base/vesk_addr.h"
#include "vesk-context.h"
#include "vesk-status.h"

using vesk::diag::CheckResult;
using vesk::diag::CheckStatus;
using vesk::diag::DiagnosticRunner;
using vesk::diag::DiagnosticRunOptions;
using vesk::diag::DiagnosticsRequest;

namespace {

// In bytes, without the ellipsis: a shortened summary can reach 303 bytes.
constexpr size_t kSummaryLimit = 300;
constexpr uint32_t kUnsetUserId = 0xFFFFFFFFU;

std::atomic<bool> diagnosticsRunning{false};
DiagnosticsRequest requestSlot;
// The request that started the run: its result goes back to the connection it came from.
service_reply_context requestContext;
// Stays open after a run has ended, until the next request or the service's stop closes it.
thread_handle worker{};

// The stop of the run in progress: requested by the service's stop.
std::mutex stopLock;
// Replaced for each run, because a stop source once requested stays requested.
std::stop_source runStop;

std::mutex hooksLock;
diagnostics_service_hooks hooks;

// Returns a copy, so a run keeps one set of hooks even when they are replaced meanwhile.
diagnostics_service_hooks currentHooks() {
  const std::lock_guard<std::mutex> guard(hooksLock);
  return hooks;
}

// Code 0 without text is the acknowledgement; the result also has code 0 but carries a protobuf
// payload.
void sendAccepted() {
  if (service_server_send_ui_cmd(IPC__COMMAND__ID__Diagnostics, 0, nullptr) <= 0)
    VLOG_E(&ld_diagnostics, "Failed to send diagnostics acknowledgement");
}

void sendError(int code, const char* text) {
  if (service_server_send_ui_cmd(IPC__COMMAND__ID__Diagnostics, code, text) <= 0)
    VLOG_E(&ld_diagnostics, "Failed to send diagnostics error: code=%d", code);
}

// The snapshot of the configuration and the connection, taken while the request's caller is
// known and the context cannot go away; the worker reads nothing live.
DiagnosticsRequest takeRequest(bool tunnelConnected) {
  DiagnosticsRequest request;
  request.tunnelConnected = tunnelConnected;
  // The configuration comes first and the context second, so a value the context has set wins.
  if (const client_cfg* cfg = veskclient_get_cfg(); cfg != nullptr) {
    request.postureCacheEnabled = cfg->cred.device_posture_cache_enabled;
    request.accountId = cfg->cred.account_id;
    if (cfg->cred.user_id != kUnsetUserId) request.userId = cfg->cred.user_id;
    request.formation = formation_to_str(cfg->cred.pop_formation);
    request.workingPath = cfg->working_path;
    request.steeringUrl = cfg->cred.steering_url;
    request.workingFolder =
        vesk::diag::CallerArtifactFolder::openForCurrentCaller(cfg->working_path);
  }
  const CurrentContext current;
  const auto* context = static_cast<const VeskContext*>(current.get());
  // Without a context the request goes out with the configuration's values alone.
  if (context == nullptr) return request;
  // Account 0 counts as unset and leaves the configuration's id in place.
  if (context->account_id != 0) request.accountId = context->account_id;
  // The context keeps the user id as its creation arguments had it, -1 (all bits set) when unset.
  if (const auto userId = static_cast<uint32_t>(context->args.user_id); userId != kUnsetUserId)
    request.userId = userId;
  if (context->settings.steering_segment_url[0] != '\0')
    request.steeringUrl = context->settings.steering_segment_url;
  request.countryLimitationsUrl = context->settings.steering_country_limitations_url;
  request.geoinfoUrl = context->settings.steering_geoinfo_url;
  if (tunnelConnected) {
    // What the sign-in answered, which the tunnel's posture reports follow.
    request.postureCacheEnabled = context->posture.devposture.cache_enabled.load();
    request.formation = formation_to_str(static_cast<uint32_t>(context->formation));
    // Zeroed, so that its family matches neither test below unless an address was filled in;
    // tunnelLocalAddress is then left alone.
    sockaddr_storage local{};
    vesk_get_local_if_addr(context, &local);
    if (local.ss_family == AF_INET || local.ss_family == AF_INET6) {
      char text[50] = "";
      if (sockaddr_to_str(&local, text, sizeof(text)) != nullptr) request.tunnelLocalAddress = text;
    }
  }
  return request;
}

// Returns false when the result did not reach the UI.
bool sendResults(const std::vector<CheckResult>& final, const DiagnosticRunOptions& options,
                 const vesk::diag::IDiagEnvironment& environment,
                 const diagnostics_service_hooks& testHooks) {
  // A copy, because the summaries are shortened in place below.
  std::vector<CheckResult> results = final;
  size_t timedOut = 0;
  for (const auto& result : results)
    if (result.status == CheckStatus::timed_out) ++timedOut;
  VLOG_I(&ld_diagnostics,
         "Publishing diagnostics results: checks=%zu, timed_out=%zu, tunnel_connected=%d",
         results.size(), timedOut, options.tunnelConnected ? 1 : 0);
  // Done before the report and the message are built, so both carry the same shortened text.
  for (auto& result : results)
    result.summary = diagnostics_truncate_summary(result.summary, kSummaryLimit);
  const auto platform = environment.platformInfo();
  const std::string report = vesk::diag::formatDiagnosticReport(results, platform);
  const auto message = vesk::diag::buildDiagnosticRunResult(results, platform, report);
  std::string bytes;
  const bool serialized = testHooks.serialize ? testHooks.serialize(message, &bytes)
                                              : message.SerializeToString(&bytes);
  if (!serialized) {
    VLOG_E(&ld_diagnostics, "Failed to serialize diagnostics result protobuf");
    sendError(EPROTO, "Failed to prepare diagnostics results.");
    return false;
  }
  const ssize_t r = service_server_send_ui_protobuf_cmd(
      IPC__COMMAND__ID__Diagnostics, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
      bytes.size());
  // Failures of the payload itself are answered with an error the UI can show; other send
  // failures, a return of 0 included, are only logged.
  if (r == -EINVAL || r == -EPROTO) {
    sendError(EPROTO, "Failed to prepare diagnostics results.");
    return false;
  }
  if (r == -EMSGSIZE) {
    sendError(EMSGSIZE, "Diagnostics results are too large.");
    return false;
  }
  if (r <= 0) {
    VLOG_E(&ld_diagnostics, "Failed to send diagnostics result protobuf: error=%zd", r);
    return false;
  }
  VLOG_D(&ld_diagnostics, "Sent diagnostics result protobuf: checks=%zu, bytes=%zu", results.size(),
         bytes.size());
  return true;
}

// The thread's body. It catches everything, since an exception leaving it would end the daemon,
// and exits with 0, or with -1 when the run threw or its result was not sent.
void* diagnostics_proc(void* handle) {
  auto* self = static_cast<thread_handle*>(handle);
  intptr_t result = 0;
  // Comes before anything that can fail, so that the errors sent from the handlers below also
  // reach the requesting connection.
  service_reply_context_resume(requestContext);
  try {
    const DiagnosticRunOptions options(std::move(requestSlot));
    const auto testHooks = currentHooks();
    auto environment = std::make_shared<vesk::diag::DiagEnvironmentLinux>();
    DiagnosticRunner runner(
        environment, {},
        testHooks.checks ? testHooks.checks
                         : DiagnosticRunner::CheckFactory(vesk::diag::builtinDiagnosticChecks));
    std::stop_token stop;
    {
      // A stop requested before this point is not lost: the token shares the source's state and
      // reports it at once.
      const std::lock_guard<std::mutex> guard(stopLock);
      stop = runStop.get_token();
    }
    runner.run(
        options,
        [&](const std::vector<CheckResult>& final) {
          if (!sendResults(final, options, *environment, testHooks)) result = -1;
        },
        stop);
    VLOG_I(&ld_diagnostics, "Diagnostics workers finished");
  } catch (const std::exception& error) {
    VLOG_E(&ld_diagnostics, "Diagnostics run failed with an exception: %s", error.what());
    sendError(EIO, "Diagnostics run failed.");
    result = -1;
  } catch (...) {
    VLOG_E(&ld_diagnostics, "Diagnostics run failed: unknown exception");
    sendError(EIO, "Diagnostics run failed.");
    result = -1;
  }
  // These three steps keep their order. Once the flag is false the handler may overwrite
  // requestContext and reuse the thread handle, so both must be finished with before that.
  service_reply_context_end();
  vesk_thread_set_running(self, false);
  diagnosticsRunning.store(false);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the result travels as the thread's exit value
  return reinterpret_cast<void*>(result);
}

}  // namespace

// With limit 4, "abc€" (6 bytes) has the middle of "€" at text[4], so cut moves back to 3 and the
// result is "abc…"; "abcdef" gives "abcd…".
std::string diagnostics_truncate_summary(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  size_t steps = 0;
  // text[cut] is the first byte dropped; a continuation byte (10xxxxxx) there means the cut would
  // split a character. The bound on steps keeps cut from passing below 0.
  while (steps < limit && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
    --cut;
    ++steps;
  }
  if (steps == limit) cut = 0;
  return text.substr(0, cut) + "\xE2\x80\xA6";
}

void service_diagnostics_handle(bool tunnel_connected) {
  bool expected = false;
  // One atomic step tests and claims the flag; a refused request must leave the slot and context
  // of the current run untouched.
  if (!diagnosticsRunning.compare_exchange_strong(expected, true)) {
    VLOG_I(&ld_diagnostics, "Diagnostics already running, rejecting request");
    sendError(EBUSY, "Diagnostics are already running.");
    return;
  }
  try {
    requestSlot = takeRequest(tunnel_connected);
    requestContext = service_reply_context_save();
    // Sent before the thread exists, so the acknowledgement cannot follow the result. A failed
    // start then reaches the UI as a second command with an error.
    sendAccepted();
    {
      const std::lock_guard<std::mutex> guard(stopLock);
      runStop = std::stop_source();
    }
    // The previous worker has ended (it cleared the flag last): release its thread.
    vesk_close_thread(&worker, 0);
    const int r = vesk_start_thread(&worker, diagnostics_proc, nullptr, "diagnostics");
    if (r == 0) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the thread's handle shown as an address
      const void* handle = reinterpret_cast<void*>(worker.thread);
      VLOG_D(&ld_diagnostics, "Diagnostics thread started, pthread=%p", handle);
      // The flag stays set here; clearing it is now the worker's task.
      return;
    }
    VLOG_E(&ld_diagnostics, "Failed to start diagnostics thread: %d", r);
    sendError(r, "Failed to start diagnostics.");
    // No worker exists to clear the flag, and left set it would refuse every later request with
    // EBUSY.
    diagnosticsRunning.store(false);
  } catch (const std::exception& error) {
    VLOG_E(&ld_diagnostics, "Diagnostics request failed with an exception: %s", error.what());
    sendError(EIO, "Failed to start diagnostics.");
    diagnosticsRunning.store(false);
  } catch (...) {
    VLOG_E(&ld_diagnostics, "Diagnostics request failed: unknown exception");
    sendError(EIO, "Failed to start diagnostics.");
    diagnosticsRunning.store(false);
  }
}

// The stop is requested before the wait, so that the wait is for a run already told to end. The
// lock is released in between because the worker takes it to get its token, and holding it while
// joining could deadlock.
void diagnostics_join_worker() {
  {
    const std::lock_guard<std::mutex> guard(stopLock);
    runStop.request_stop();
  }
  vesk_close_thread(&worker, 0);
  DiagnosticRunner::joinAbandonedChecks(DiagnosticRunner::kAbandonedJoinBound);
}

// Takes effect with the next run that starts.
void diagnostics_set_service_hooks(diagnostics_service_hooks testHooks) {
  const std::lock_guard<std::mutex> guard(hooksLock);
  hooks = std::move(testHooks);
}
