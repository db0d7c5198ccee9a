#include "posture-thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "VeskContext.h"
#include "posture-cache-refresh.h"
#include "posture-cache.h"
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
  char mock_path[VESK_POSTURE_TEST_PATH_SIZE] = {};  // guarded by mutex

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

// What one collection attempt needs of the context, read under the posture mutex so that the
// collection itself runs without the mutex and without the context.
struct collect_inputs {
  uint32_t interval = 0;
  bool skip_rtp = false;
  bool production = false;
  posture_domain_membership_fn domain_membership = nullptr;
  posture_device_info_fn device_info = nullptr;
  posture_custom_products_fn custom_products = nullptr;
  uint32_t max_wait = 0;
};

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

// The mock document of a non-production context, into the module's path (empty for none).
// Under the posture mutex.
void read_mock_path(posture_module& m, VeskContext* context) {
  std::memset(m.mock_path, 0, sizeof(m.mock_path));
  if (context->posture.production.load()) return;
  vesk_call_callback(context, &callbacks::get_posture_data, m.mock_path,
                     static_cast<int>(sizeof(m.mock_path)));
  m.mock_path[sizeof(m.mock_path) - 1] = 0;
}

// The report of the posture cache, when the cache is on and holds one for this configuration.
// Under the posture mutex.
bool take_cached_report(posture_module& m, VeskContext* context, std::vector<uint8_t>& buffer,
                        uint32_t version) {
  vesk_devposture_t& devposture = context->posture.devposture;
  if (!devposture.cache_enabled.load()) return false;
  uint32_t length = 0;
  read_dp_from_cache(buffer.data(), static_cast<uint32_t>(buffer.size()), &length, version,
                     devposture.posture_products_bitmask.load());
  if (length == 0) return false;
  posture_store_periodic_pb(buffer.data(), length);
  m.data_ready = true;
  VLOG_I(&ld_veskloop, "device_posture_thread_loop, got data from cache");
  return true;
}

// The report from the client's or the telemetry's collection callback, without the mutex while
// they collect. False (the mutex held) when neither callback is there.
bool collect_through_callbacks(posture_module& m, VeskContext* context,
                               std::unique_lock<std::mutex>& lock, const std::atomic<bool>& aborted,
                               std::vector<uint8_t>& buffer, const posture_config_ptr& config) {
  const callbacks client = context->cb;
  const callbacks telemetry = context->telemetry_cb;
  const bool telemetry_on = context->telemetry_mode != 0;
  if (client.get_posture_data_ex == nullptr &&
      (!telemetry_on || telemetry.get_posture_data_ex == nullptr)) {
    return false;
  }
  int length = 0;
  lock.unlock();
  if (client.get_posture_data_ex != nullptr) {
    client.get_posture_data_ex(buffer.data(), &length, config.get(),
                               COLLECT_POSTURE_INITIATOR_PERIODIC);
  }
  if (telemetry_on && telemetry.get_posture_data_ex != nullptr) {
    telemetry.get_posture_data_ex(buffer.data(), &length, config.get(),
                                  COLLECT_POSTURE_INITIATOR_PERIODIC);
  }
  lock.lock();
  if (aborted) {
    VLOG_W(&ld_veskloop, "%s", kAborted);
  } else if (length < 1 || static_cast<size_t>(length) > buffer.size()) {
    VLOG_W(&ld_veskloop, "device_posture_thread_loop, failed to get device posture");
    m.data_ready = false;
  } else {
    set_dp_cache_memory_copy(buffer.data(), static_cast<size_t>(length));
    posture_store_periodic_pb(buffer.data(), static_cast<size_t>(length));
    m.data_ready = true;
    VLOG_I(&ld_veskloop, "device_posture_thread_loop, got data from cb");
  }
  return true;
}

// The collection of the posture layer itself, without the mutex while it collects.
attempt_end collect_with_posture_layer(posture_module& m, VeskContext* context,
                                       std::unique_lock<std::mutex>& lock,
                                       const std::atomic<bool>& aborted,
                                       const posture_config_ptr& config, bool force) {
  const vesk_devposture_t& devposture = context->posture.devposture;
  collect_inputs in;
  in.interval = devposture.periodic_interval.load();
  in.skip_rtp = devposture.anti_malware_rtp_policy.load() == 2;
  in.production = context->posture.production.load();
  in.domain_membership = context->cb.get_device_domain_joined;
  in.device_info = context->cb.get_device_info;
  in.custom_products = context->cb.get_device_information;
  in.max_wait = devposture.max_wait_on_running_collection.load();
  const std::string mock_path = m.mock_path;
  lock.unlock();
  const int rc =
      posture_periodic_collect(in.interval, in.domain_membership, in.device_info, in.production,
                               mock_path.empty() ? nullptr : mock_path.c_str(), in.custom_products,
                               in.skip_rtp, config.get(), force, in.max_wait);
  lock.lock();
  if (aborted) {
    VLOG_W(&ld_veskloop, "%s", kAborted);
    return attempt_end::stop;
  }
  if (rc != 0) return attempt_end::retry;
  m.data_ready = true;
  return attempt_end::stop;
}

// One attempt: the cache or the callbacks when there is no mock document, else (or when they
// have nothing) the posture layer's own collection.
attempt_end collect_attempt(posture_module& m, VeskContext* context,
                            const std::atomic<bool>& aborted, std::vector<uint8_t>& buffer,
                            const posture_config_ptr& config, bool force) {
  std::unique_lock<std::mutex> lock(m.mutex);
  if (aborted) {
    VLOG_W(&ld_veskloop, "%s", kAborted);
    return attempt_end::stop;
  }
  read_mock_path(m, context);
  posture_clear_periodic_pb();
  const uint32_t version = config ? config->posture_config_version : 0;
  if (m.mock_path[0] == 0) {
    if (take_cached_report(m, context, buffer, version)) return attempt_end::stop;
    if (collect_through_callbacks(m, context, lock, aborted, buffer, config)) {
      return attempt_end::stop;
    }
  }
  return collect_with_posture_layer(m, context, lock, aborted, config, force);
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
    std::vector<uint8_t> buffer(VESK_POSTURE_PB_CAPACITY);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (collect_attempt(m, context, aborted, buffer, config, start.force) == attempt_end::stop) {
        break;
      }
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
