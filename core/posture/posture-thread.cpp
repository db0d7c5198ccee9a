#include "posture-thread.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "VeskContext.h"
#include "posture-cache-refresh.h"
#include "posture-cache.h"
#include "posture-collection.h"
#include "posture-config-store.h"
#include "posture-requests.h"
#include "vesk-config.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-timer.h"

namespace {

constexpr int kAttempts = 3;
constexpr int kNetworkRetries = 5;
constexpr int kReportTypePeriodic = 2;
constexpr int64_t kForcedDelaySec = 1;

// One thread run: its context and its own abort request, so that a run asked to give up stays
// so whatever later runs do.
struct posture_run {
  VeskContext* context = nullptr;
  std::shared_ptr<std::atomic<bool>> abort;
};

struct posture_module {
  std::mutex mutex;  // the posture mutex: the abort request and the run's flags
  std::shared_ptr<std::atomic<bool>> current_abort;  // of the latest run; guarded by mutex
  bool data_ready = false;                           // guarded by mutex

  // Starting and joining the thread (never held by the thread itself).
  std::mutex handle_mutex;
  thread_handle handle{};

  std::atomic<uint8_t> network_retries{0};  // the tunnel loop's thread only
};

posture_module& module() {
  static posture_module m;
  return m;
}

const char* const kUnauthenticated = "device_posture_thread_loop, user is unauthenticated, return";
const char* const kAborted = "device_posture_thread_loop, posture thread aborted";

// Adds the posture timer; 0, or -1 (the id 0) when the list refused it.
int add_posture_timer(VeskContext* context, int64_t delay_sec) {
  timer_list* list = context->timer.get();
  const uint32_t id =
      list != nullptr ? timer_add(list, send_periodic_device_posture_cb, context, delay_sec, 0, 0)
                      : TIMER_INVALID_ID;
  context->posture.timer_id = id;
  if (id == TIMER_INVALID_ID) {
    VLOG_W(&ld_tunnel, "Failed to add timer of ID=%d, this should not happen", 0);
    return -1;
  }
  return 0;
}

void remove_posture_timer(VeskContext* context) {
  if (context->posture.timer_id != 0 && context->timer) {
    timer_remove(context->timer.get(), context->posture.timer_id);
  }
  context->posture.timer_id = 0;
}

void abort_current_run() {
  posture_module& m = module();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.current_abort) m.current_abort->store(true);
}

// What the run found before collecting: whether it collects at all, whether the run was forced,
// and whether the user is not signed in (then there is nothing to report nor to tell).
struct run_start {
  bool may_collect = false;
  bool force = false;
  bool skipped = false;
};

run_start check_run_start(posture_module& m, VeskContext* context,
                          const std::atomic<bool>& aborted) {
  run_start start;
  if (context == nullptr) {
    VLOG_W(&ld_veskloop, "device_posture_thread_loop, empty data");
    return start;
  }
  std::lock_guard<std::mutex> lock(m.mutex);
  if (aborted) {
    VLOG_W(&ld_veskloop, "%s", kAborted);
    return start;
  }
  start.force = set_force_periodic_posture(context, false);
  if (context->tunnel.state != STATE_AUTHENTICATED) {
    VLOG_I(&ld_veskloop, "%s", kUnauthenticated);
    start.skipped = true;
    return start;
  }
  m.data_ready = false;
  const uint64_t bitmask = context->posture.devposture.posture_products_bitmask.load();
  const bool interrupted = context->tunnel.is_interrupted.isStopRequested();
  if (bitmask == 0 || interrupted) {
    VLOG_W(&ld_veskloop,
           "device_posture_thread_loop invalid parameters posture_products_bitmask[%lu] "
           "is_interrupted[%d]",
           static_cast<unsigned long>(bitmask), interrupted ? 1 : 0);
    return start;
  }
  start.may_collect = true;
  return start;
}

// Whether the attempts go on after one of them.
enum class attempt_end { retry, stop };

// One attempt: the collection's steps (posture-collection.h) on the context's settings, under
// the posture mutex but while it collects; the report it found is left for the loop's send.
attempt_end collect_attempt(posture_module& m, VeskContext* context,
                            const std::atomic<bool>& aborted, const posture_config_ptr& config,
                            bool force) {
  std::unique_lock<std::mutex> lock(m.mutex);
  if (aborted) {
    VLOG_W(&ld_veskloop, "%s", kAborted);
    return attempt_end::stop;
  }
  posture_clear_periodic_pb();
  vesk_devposture_t& devposture = context->posture.devposture;
  posture_collection c;
  c.purpose = posture_purpose::periodic;
  c.devposture = &devposture;
  c.context = context;
  c.owner = context;
  c.config = config.get();
  c.initiator = COLLECT_POSTURE_INITIATOR_PERIODIC;
  c.use_cache = devposture.cache_enabled.load();
  c.cache_version = config ? config->posture_config_version : 0;
  c.cache_products = devposture.posture_products_bitmask.load();
  c.interval = devposture.periodic_interval.load();
  c.force = force;
  c.held = &lock;
  c.aborted = &aborted;
  switch (posture_collection_run(c)) {
    case posture_found::cache:
      posture_store_periodic_pb(c.report.data(), c.report.size());
      m.data_ready = true;
      VLOG_I(&ld_veskloop, "device_posture_thread_loop, got data from cache");
      return attempt_end::stop;
    case posture_found::callbacks:
      posture_store_periodic_pb(c.report.data(), c.report.size());
      m.data_ready = true;
      VLOG_I(&ld_veskloop, "device_posture_thread_loop, got data from cb");
      return attempt_end::stop;
    case posture_found::failed:
      VLOG_W(&ld_veskloop, "device_posture_thread_loop, failed to get device posture");
      m.data_ready = false;
      return attempt_end::stop;
    case posture_found::aborted:
      VLOG_W(&ld_veskloop, "%s", kAborted);
      return attempt_end::stop;
    case posture_found::posture_layer:
      break;
  }
  if (c.code != 0) return attempt_end::retry;
  m.data_ready = true;
  return attempt_end::stop;
}

// Hands a collected report to the loop, or tells the client the collection failed.
void finish_run(posture_module& m, VeskContext* context, const std::atomic<bool>& aborted,
                bool skipped) {
  std::lock_guard<std::mutex> lock(m.mutex);
  if (aborted) {
    VLOG_E(&ld_veskloop, "device_posture_thread_loop - posture thread was aborted");
  } else if (context != nullptr && context->tunnel.is_interrupted.isStopRequested()) {
    VLOG_E(&ld_veskloop,
           "device_posture_thread_loop - Failed collecting periodic device posture - can't "
           "notify");
  } else if (m.data_ready) {
    m.data_ready = false;
    send_local_msg_with_callback(context, posture_thread_loop_callback, context, nullptr);
  } else if (!skipped && context != nullptr) {
    VLOG_E(&ld_veskloop,
           "device_posture_thread_loop - Failed collecting periodic device posture - notifying");
    vesk_call_callback(context, &callbacks::on_veskd_notification_message,
                       -ERR_POSTURE_COLLECT_FAILED,
                       "device_posture_thread_loop - Failed collecting periodic device posture",
                       context->user_data);
  }
}

void* device_posture_thread_loop(void* handle_arg) {
  auto* handle = static_cast<thread_handle*>(handle_arg);
  std::unique_ptr<posture_run> run(static_cast<posture_run*>(handle->arg));
  posture_module& m = module();
  const std::atomic<bool>& aborted = *run->abort;
  VeskContext* const context = run->context;
  VLOG_I(&ld_veskloop, "device_posture_thread_loop");

  const run_start start = check_run_start(m, context, aborted);
  posture_config_ptr config;
  if (start.may_collect) {
    config = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (collect_attempt(m, context, aborted, config, start.force) == attempt_end::stop) break;
    }
  }

  VLOG_D(&ld_veskloop, "device_posture_thread_loop - finish");
  config.reset();
  finish_run(m, context, aborted, start.skipped);
  VLOG_I(&ld_veskloop, "device_posture_thread_loop - DONE");
  vesk_thread_set_running(handle, false);
  return nullptr;
}

}  // namespace

void vesk_device_posture_apply_configuration(VeskContext* context, const VeskConfig* config) {
  if (context == nullptr || config == nullptr) return;
  vesk_devposture_t& devposture = context->posture.devposture;
  const uint32_t interval =
      static_cast<uint32_t>(std::max<int32_t>(config->dev_posture_periodic_report_secs, 0));
  const uint32_t old_interval = devposture.periodic_interval.exchange(interval);
  // The tunnel posture configuration the thread and the sign-in collect with.
  store_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL, &config->dev_posture_config);
  devposture.posture_products_bitmask = config->dev_posture_config.posture_products_bitmask;
  // A context whose chain a cancel ended (a reconnect within the same run) gets it again with
  // its next configuration, even when the interval is the same.
  const bool pending = context->posture.timer_id != 0 && context->timer &&
                       timer_task_exists(context->timer.get(), context->posture.timer_id);
  if (old_interval != interval || get_force_periodic_posture(context) ||
      (interval != 0 && !pending)) {
    VLOG_I(&ld_veskapi, "Setting periodic device posture timer");
    if (set_recurring_tunnel_timer_periodic_device_posture(context) < 0) {
      VLOG_W(&ld_veskapi, "Could not set recurring periodic device posture timer");
    } else {
      VLOG_I(&ld_veskapi, "device_posture_timer_id is set to %u", context->posture.timer_id);
    }
  }
  set_posture_anti_malware_rtp_policy(
      context, static_cast<int32_t>(config->vpn_client_device_posture_anti_malware_rtp_policy));
  set_max_wait_on_running_collection(context,
                                     config->vpn_client_dp_max_wait_on_running_collection_sec);
  const vesk_dev_posture_config_t& posture = config->dev_posture_config;
  dp_cache_refresh_set_collection_params(
      posture.posture_products_bitmask, posture.posture_config_version,
      posture.posture_configs.get(), interval, posture.spawn_process);
  VLOG_D(&ld_veskapi, "cb func received_conf ended");
}

int set_recurring_tunnel_timer_periodic_device_posture(VeskContext* context) {
  const bool force = get_force_periodic_posture(context);
  const uint32_t interval = context->posture.devposture.periodic_interval.load();
  int64_t delay = interval;
  if (interval == 0 || force) {
    remove_posture_timer(context);
    stop_device_posture_thread();
    VLOG_D(&ld_tunnel, "Disabled periodic device posture timer");
    if (!force) return 0;
    delay = kForcedDelaySec;
  } else if (context->posture.timer_id != 0 && context->timer &&
             timer_task_exists(context->timer.get(), context->posture.timer_id)) {
    VLOG_D(&ld_tunnel,
           "Periodic device posture timer is ongoing, the timeout was updated to %u seconds",
           interval);
    return 0;
  }
  context->posture.timer_id = 0;
  VLOG_I(&ld_tunnel, "Scheduling a recurring device posture timer to %lu seconds from now",
         static_cast<unsigned long>(delay));
  return add_posture_timer(context, delay);
}

void send_periodic_device_posture_cb(timer_list*, void* arg) {
  auto* context = static_cast<VeskContext*>(arg);
  const uint32_t interval = context->posture.devposture.periodic_interval.load();
  if (interval == 0 && !get_force_periodic_posture(context)) {
    VLOG_D(&ld_tunnel, "disabling device posture periodic timer");
    context->posture.timer_id = 0;
    return;
  }
  VLOG_V(&ld_tunnel, "Starting periodic device posture thread");
  const int rc = start_device_posture_thread(context);
  int64_t delay = interval;
  if (rc != 0) {
    VLOG_W(&ld_tunnel, "Failed to start periodic device posture thread");
    // A forced run waits for the run it stopped to end, a second at a time.
    if (get_force_periodic_posture(context)) delay = kForcedDelaySec;
  } else {
    VLOG_I(&ld_tunnel, "Started periodic device posture thread with id=%i",
           static_cast<int>(module().handle.id));
  }
  context->posture.timer_id = 0;
  VLOG_I(&ld_tunnel, "Scheduling a device posture timer to %lu seconds from now",
         static_cast<unsigned long>(delay));
  if (add_posture_timer(context, delay) != 0) {
    VLOG_W(&ld_tunnel, "Could not set periodic device posture timer");
  } else {
    VLOG_I(&ld_tunnel, "device_posture_timer_id is set to %u", context->posture.timer_id);
  }
}

int start_device_posture_thread(VeskContext* context) {
  posture_module& m = module();
  std::lock_guard<std::mutex> handle_lock(m.handle_mutex);
  if (vesk_thread_is_running(&m.handle)) {
    VLOG_W(&ld_veskos, "Thread is still running");
    return -1;
  }
  auto run = std::make_unique<posture_run>();
  run->context = context;
  run->abort = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.current_abort = run->abort;
  }
  posture_run* arg = run.release();
  const int rc = vesk_start_thread(&m.handle, device_posture_thread_loop, arg, "device posture");
  if (rc != 0) delete arg;
  return rc;
}

void stop_device_posture_thread() {
  VLOG_I(&ld_veskloop, "Stopping device posture thread");
  abort_current_run();
}

void request_device_posture_thread_stop() { abort_current_run(); }

void join_device_posture_thread() {
  posture_module& m = module();
  std::lock_guard<std::mutex> handle_lock(m.handle_mutex);
  vesk_close_thread(&m.handle, 0);
  if (m.handle.thread != 0) {
    pthread_join(m.handle.thread, nullptr);
    m.handle.thread = 0;
  }
}

bool device_posture_thread_is_running() { return vesk_thread_is_running(&module().handle); }

void vesk_device_posture_cancel_periodic(VeskContext* context) {
  if (context == nullptr) return;
  VLOG_I(&ld_tunnel, "Cancelling device posture recurring timer");
  // The id goes with the timer, so a later configuration on this context arms it again.
  remove_posture_timer(context);
  stop_device_posture_thread();
}

void vesk_device_posture_handle_state(VeskContext* context, int error, int report_type) {
  posture_module& m = module();
  if (context == nullptr) return;
  if (error != -ERR_TDT_NETWORK_FAILED ||
      context->posture.devposture.posture_products_bitmask.load() == 0) {
    m.network_retries = 0;
    return;
  }
  const int retries = ++m.network_retries;
  if (!context_is_connected(context)) return;
  const char* reason = nullptr;
  int code = 0;
  if (retries > kNetworkRetries) {
    m.network_retries = 0;
    VLOG_W(&ld_veskapi, "posture (%d) failure too many times (network issue) --> reconnect",
           report_type);
    reason = report_type == kReportTypePeriodic
                 ? "posture_report_network_retries_exhausted_reconnect_requested"
                 : "posture_policy_network_retries_exhausted_reconnect_requested";
    code = ERR_TDT_NETWORK_FAILED;
  } else {
    VLOG_I(&ld_veskapi, "posture_periodic_send, network failed (retry: %d)", retries);
    if (report_type != kReportTypePeriodic) return;
    const int rc = posture_periodic_send(context);
    if (rc == 0) return;
    m.network_retries = 0;
    VLOG_W(&ld_veskapi, "posture (%d) failure, reconnect (error: %d)", kReportTypePeriodic, rc);
    reason = "posture_report_resend_failed_reconnect_requested";
    code = rc;
  }
  vesk_call_callback(context, &callbacks::on_failure, context->user_data, "DevicePosture",
                     "vesk_device_posture_handle_state", reason, code);
  vesk_reconnect(context);
}

bool device_posture_is_supported() { return true; }
