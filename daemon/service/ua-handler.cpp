#include "ua-handler.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "net-monitor.h"
#include "network-health.h"
#include "service-session.h"
#include "session-driver.h"

log_desc ld_ua_hdlr = LOG_DESC_INIT("ua_hdlr", LOG_LEVEL_DEBUG);

namespace {

log_desc* const ld = &ld_ua_hdlr;

std::mutex g_mutex;  // guards the table and the handle
ua_processor_calls g_processor_calls;
void* g_processor = nullptr;
bool g_monitor_started = false;

}  // namespace

void ua_handler_set_processor(const ua_processor_calls& calls) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_processor_calls = calls;
}

bool vesk_ua_handler_init() {
  VLOG_D(ld, "UA handler: Init");
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_processor != nullptr) {
      VLOG_E(ld, "ua agent already initialized");
      return false;
    }
    if (g_processor_calls.create == nullptr || g_processor_calls.start == nullptr) {
      VLOG_W(ld, "No user-awareness processor on this build");
    } else if (void* processor = g_processor_calls.create(); processor == nullptr) {
      VLOG_E(ld, "Failed to create ua agent");
    } else if (const int rc = g_processor_calls.start(processor); rc != 0) {
      VLOG_E(ld, "Failed to start ua agent: %d", rc);
      if (g_processor_calls.release != nullptr) g_processor_calls.release(processor);
    } else {
      g_processor = processor;
      started = true;
    }
    if (g_monitor_started) return started;
  }
  // The monitor runs even without a processor: network changes still reach network health and
  // the client loop.
  const bool monitor = net_monitor_start(network_change_cb, vesk_ua_handler_callback);
  if (!monitor) VLOG_E(ld, "Failed to start network monitor thread");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_monitor_started = monitor;
  return started;
}

void vesk_ua_handler_term() {
  VLOG_D(ld, "UA handler: Term");
  bool monitor;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    monitor = g_monitor_started;
    g_monitor_started = false;
    // A network change may be collecting the configuration, and the reporter thread may be
    // too: both are cut short, or joining them below would wait on the network.
    if (g_processor != nullptr && g_processor_calls.abort_collection != nullptr) {
      g_processor_calls.abort_collection(g_processor);
    }
  }
  if (monitor) net_monitor_stop();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_processor == nullptr) {
    VLOG_W(ld, "UA agent not initialized");
    return;
  }
  if (g_processor_calls.stop_sync != nullptr) g_processor_calls.stop_sync(g_processor);
  if (g_processor_calls.release != nullptr) g_processor_calls.release(g_processor);
  g_processor = nullptr;
}

void network_change_cb() {
  VLOG_D(ld, "Network was changed....");
  network_health_on_network_change();
  service_office_check_network_changed();
  // The collection below waits on the network: the lock is not held across it, so that status
  // requests are not held up. The processor stays while the monitor runs (term stops the
  // monitor before it releases the processor).
  void* processor;
  ua_processor_calls calls;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    processor = g_processor;
    calls = g_processor_calls;
  }
  if (processor == nullptr) {
    VLOG_W(ld, "UA agent not initialized, ignoring network change");
    return;
  }
  // A collection that succeeds publishes its own configuration; one that fails leaves the
  // office state unknown, which counts as not in the office.
  if (calls.collect_configuration != nullptr && calls.collect_configuration(processor) != 0) {
    office_detection_publish_config(nullptr);
  }
  if (calls.handle_logon_event != nullptr) calls.handle_logon_event(processor);
}

void vesk_ua_handler_callback() { veskclient_wakeup(); }

bool vesk_ua_get_state(bool* enabled, int64_t* last_report_time) {
  if (enabled == nullptr || last_report_time == nullptr) return false;
  *enabled = false;
  *last_report_time = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_processor == nullptr || g_processor_calls.get_stats == nullptr) return false;
  return g_processor_calls.get_stats(g_processor, enabled, last_report_time);
}

int vesk_ua_get_stats(char* buffer, size_t size) {
  bool on = false;
  int64_t last = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_processor == nullptr) {
      VLOG_E(ld, "UA agent not initialized");
      return -1;
    }
  }
  if (buffer == nullptr || size == 0 || !vesk_ua_get_state(&on, &last) || !on) return -1;
  const time_t when = static_cast<time_t>(last);
  tm local{};
  if (localtime_r(&when, &local) == nullptr || local.tm_year + 1900 < 2021) {
    std::snprintf(buffer, size, "UA identity [ON], not yet reported");
    return 0;
  }
  std::snprintf(buffer, size, "UA identity [ON], last reported: %02d/%02d/%d [%02d:%02d:%02d]",
                local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  return 0;
}
