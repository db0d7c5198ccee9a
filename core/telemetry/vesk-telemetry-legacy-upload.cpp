// The legacy collector's upload thread ("telemetry"): it polls the report every 3 seconds and
// sends it when an interval has run out. One curl handle serves the thread's whole life, so
// the connection to the service can be reused.
#include <pthread.h>

#include <chrono>
#include <string>
#include <vector>

#include "legacy-telemetry-module.h"
#include "rt_utils.h"
#include "vesk-context.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

using vesk::vesklib::legacy::Module;
using vesk::vesklib::legacy::module;

log_desc& ld = ld_telemetry;

constexpr int kPollSeconds = 3;
constexpr int kIdleHoldSeconds = 10;
constexpr uint32_t kIdleForcedUploadInterval = 3600;

// Packs the report unless an unacknowledged one is still waiting, then offers that one.
void upload_data(Module& m, CURL* curl, const std::string& url) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.pending.empty()) {
      VLOG_D(&ld, "%s: n_events=%zu", __func__, m.count);
      if (m.dropped > 0) {
        VLOG_W(&ld, "%s: queue was full, dropped the %zu oldest events", __func__, m.dropped);
        m.dropped = 0;
      }
      std::vector<uint8_t> packed = m.pack();
      VLOG_D(&ld, "telemetry upload data, size:%zu", packed.size());
      // What was packed is in the batch now: the queue, the error detail and the steering
      // report make room for what comes next.
      m.releaseQueue();
      m.linkEvents();
      m.report.client_error = nullptr;
      m.report.latest_error = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_OK;
      m.releaseSteeringReport();
      m.pending.hold(std::move(packed));
    }
    bytes = m.pending.bytes();
  }
  const vesk::vesklib::TelemetryPostResult result =
      vesk::vesklib::telemetryPostReport(curl, url, bytes, "", vesk::rt::nowSeconds());
  std::lock_guard<std::mutex> guard(m.lock);
  if (result.delivered()) {
    m.pending.clear();
    return;
  }
  const bool given_up = m.pending.failed(m.nowSinceEpoch(), result.refused());
  if (result.status != 0) {
    VLOG_E(&ld, "error:the service answered %ld", result.status);
  } else {
    VLOG_E(&ld, "error:%s", curl_easy_strerror(result.code));
  }
  if (given_up) {
    ++m.refused_reports;
    VLOG_E(&ld,
           "%s: the service refused the report %u times, dropped its %zu bytes (%llu reports "
           "dropped)",
           __func__, vesk::vesklib::PendingBatch::kRefusedOffers, bytes.size(),
           static_cast<unsigned long long>(m.refused_reports));
  }
}

// One attempt: the URL (the bound context's, when it has one, replaces the module's), then the
// upload.
void attempt(Module& m, CURL* curl) {
  ++m.upload_attempts;
  std::string base;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.context != nullptr && !m.context->telemetry_server_url.empty()) {
      m.url = m.context->telemetry_server_url.substr(0, TELEMETRY_URL_MAX - 1);
    }
    base = m.url;
  }
  if (base.empty()) {
    VLOG_D(&ld, "Telemetry URL: %s, invalid/empty, do not attempt to send telemetry",
           base.c_str());
    return;
  }
  const std::string url = base + vesk::vesklib::kTelemetryUploadPath;
  VLOG_D(&ld, "Telemetry URL: <%s>", url.c_str());
  upload_data(m, curl, url);
}

void* telemetry_proc(void* handle) {
  (void)handle;
  pthread_setname_np(pthread_self(), "telemetry");
  Module& m = module();
  VLOG_I(&ld, "telemetry_proc");
  vesk::curl_easy_ptr curl(curl_easy_init());
  if (curl == nullptr) {
    VLOG_E(&ld, "curl_easy_init() failed");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the result travels as the thread's exit value
    return reinterpret_cast<void*>(-1);
  }
  uint32_t last = 0;
  std::unique_lock<std::mutex> guard(m.lock);
  while (!m.stop) {
    if (m.telemetry_state.load() == 1) {
      VLOG_I(&ld, "telemetry_proc has been disabled (probably from conf update), finish telemetry");
      return nullptr;
    }
    const uint32_t now = m.nowSinceEpoch();
    const uint32_t elapsed = now - last;
    const bool idle =
        m.report.has_current_state &&
        m.report.current_state == PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE;
    const uint32_t limit =
        idle ? kIdleForcedUploadInterval : static_cast<uint32_t>(m.forced_upload_interval.load());
    const bool held = m.telemetry_state.load() == 2 && idle;
    bool due;
    if (!m.pending.empty()) {
      due = m.pending.due(now);
    } else {
      due = (elapsed > static_cast<uint32_t>(m.upload_interval.load()) && m.count > 0) ||
            elapsed > limit;
    }
    int wait = kPollSeconds;
    if (due && held) {
      wait = kIdleHoldSeconds;
    } else if (due) {
      guard.unlock();
      attempt(m, curl.get());
      guard.lock();
      last = m.nowSinceEpoch();
    }
    m.wake.wait_for(guard, std::chrono::seconds(wait), [&m] { return m.stop; });
  }
  guard.unlock();
  VLOG_I(&ld, "telemetry_proc - DONE, telemetry thread stopped");
  return nullptr;
}

}  // namespace

void telemetry_on_context_created(VeskContext* context) {
  Module& m = module();
  if (!m.initialized.load()) {
    VLOG_W(&ld, "%s: telemetry is not initialized", __func__);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.context = context;
  }
  // The state first: a thread starting now must not see the previous context's.
  if (context != nullptr) m.telemetry_state = context->telemetry_mode;
  if (vesk_thread_is_running(&m.thread)) {
    VLOG_I(&ld, "telemetry thread already running, ID:[%X]", m.thread.id);
  } else {
    VLOG_I(&ld, "telemetry_proc - running thread");
    const int rc = vesk_start_thread(&m.thread, telemetry_proc, nullptr, "telemetry");
    VLOG_I(&ld, "telemetry thread created:(%d), ID:[%X]", rc, m.thread.id);
  }
  if (context != nullptr) context->telemetry_cb = telemetry_hook_table();
}

void telemetry_close_thread() {
  Module& m = module();
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.stop = true;
  }
  if (vesk_thread_is_running(&m.thread)) {
    {
      std::lock_guard<std::mutex> guard(m.lock);
      m.wake.notify_all();
      m.context = nullptr;
    }
    vesk_close_thread(&m.thread, 0);
    std::lock_guard<std::mutex> guard(m.lock);
    m.releaseQueue();
    m.linkEvents();
  } else {
    std::lock_guard<std::mutex> guard(m.lock);
    m.releaseQueue();
    m.linkEvents();
    VLOG_W(&ld, "telemetry_close_thread() while not running");
  }
  std::lock_guard<std::mutex> guard(m.lock);
  // Queued and unacknowledged reports are not sent at shutdown.
  m.releaseSteeringReport();
  m.pending.clear();
}

namespace vesk::vesklib::testing {

void legacyTelemetrySetClock(uint32_t (*now_seconds)()) { module().clock_source = now_seconds; }

uint64_t legacyTelemetryUploadAttempts() { return module().upload_attempts.load(); }

std::vector<uint8_t> legacyTelemetryPackReport() {
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.pack();
}

}  // namespace vesk::vesklib::testing
