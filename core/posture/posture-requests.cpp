/*
 * Supplies packed posture reports on demand, keeps the last periodic one and acts on the server's
 * answer. An on-demand request runs a collection that may end in the cache, a callback or the
 * posture layer, then adds the caller's OS information and may write the result to the cache. The
 * periodic side works in two steps: posture_periodic_collect keeps a report in process-wide state,
 * and posture_periodic_send later packs a copy of it, unless packed bytes were stored for sending.
 * That state has one lock for the report and one for the stored bytes, and no function here holds
 * both at once.
 */
#include "posture-requests.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "VeskContext.h"
#include "posture-cache.h"
#include "posture-clock.h"
#include "posture-collection.h"
#include "posture-config-store.h"
#include "posture-status.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

namespace {

constexpr int kDefaultOsType = 3;  // Linux

// The last periodic collection and the packed report left for the next send.
struct periodic_report_state {
  // Covers the report and its time together, so that the age and version check in
  // posture_periodic_collect sees both from the same collection.
  std::mutex report_lock;
  std::unique_ptr<posture_report> last_report;  // guarded by report_lock
  int64_t last_collection_time = 0;             // guarded by report_lock

  std::mutex stored_lock;
  std::vector<uint8_t> stored_pb;  // guarded by stored_lock
};

periodic_report_state& periodic() {
  static periodic_report_state state;
  return state;
}

const char* truth(bool value) { return value ? "true" : "false"; }

// Looks at the first character of each text, so one filled text is enough to count the details as
// present.
bool os_details_empty(const device_info& info) {
  for (const auto& text : info.os_info) {
    if (text[0] != 0) return false;
  }
  return true;
}

// Returns a copy, so the lock is not held while the bytes are extended and sent. The stored bytes
// stay in place and serve later sends too, until they are replaced or cleared.
std::vector<uint8_t> stored_periodic_pb() {
  periodic_report_state& state = periodic();
  std::lock_guard<std::mutex> lock(state.stored_lock);
  return state.stored_pb;
}

// The context's OS type for a report: its own, or Linux when it has none yet.
int report_os_type(VeskContext* context, bool store) {
  // With store set, the default goes through the context and defaultOsType gives the value to use;
  // otherwise the constant is returned and the context is left alone.
  int os_type = context->deviceInfo().os_type;
  if (os_type == 0) {
    VLOG_W(&ld_posture, "OS type detection: unknown OS detected, defaulting to Linux");
    os_type = store ? context->defaultOsType(kDefaultOsType) : kDefaultOsType;
  }
  return os_type;
}

}  // namespace

// The state is a function-local static, so this first call is what creates it, with its locks.
void posture_report_mutex_init() { periodic(); }

// The state object itself lives on; only its contents are dropped, each part under its own lock.
// The inner scope ends the hold on report_lock before the stored bytes are cleared.
void posture_report_mutex_destroy() {
  periodic_report_state& state = periodic();
  {
    std::lock_guard<std::mutex> lock(state.report_lock);
    state.last_report.reset();
    state.last_collection_time = 0;
  }
  posture_clear_periodic_pb();
}

// Rejected input (null, zero length or too long) returns without a word and keeps the bytes stored
// earlier; emptying the store takes posture_clear_periodic_pb.
void posture_store_periodic_pb(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0 || length > VESK_POSTURE_PB_CAPACITY) return;
  periodic_report_state& state = periodic();
  std::lock_guard<std::mutex> lock(state.stored_lock);
  state.stored_pb.assign(data, data + length);
}

void posture_clear_periodic_pb() {
  periodic_report_state& state = periodic();
  std::lock_guard<std::mutex> lock(state.stored_lock);
  state.stored_pb.clear();
}

// Unpacks the report, adds the OS entries and packs it again in place. A null context changes
// nothing and still counts as success. When parsing fails the text is untouched, but when packing
// fails it is left empty, so a caller that wants to fall back needs its own copy.
bool fill_packed_report_os_info(VeskContext* context, std::string* packed) {
  if (context == nullptr) return true;
  device_info info = context->deviceInfo();
  if (os_details_empty(info)) {
    device_info fresh{};
    const int rc = vesk_call_callback_result(context, &callbacks::get_device_info, -1,
                                             static_cast<void*>(context), &fresh);
    // A failed refresh does not end the call: the report still gets its OS information, built from
    // the empty details the context had.
    if (rc != 0) {
      VLOG_W(&ld_posture, "Failed to refresh device info for periodic posture OS info: %d", rc);
    } else {
      context->setDeviceInfo(fresh);
      info = fresh;
    }
  }
  posture_report report;
  if (!report.ParseFromString(*packed)) {
    VLOG_E(&ld_posture, "Failed to parse periodic posture protobuf before adding OS info");
    return false;
  }
  // The default is used for this report only; unlike in report_os_type, the context does not learn
  // of it.
  int os_type = info.os_type;
  if (os_type == 0) {
    VLOG_W(&ld_posture, "OS type detection: unknown OS detected, defaulting to Linux");
    os_type = kDefaultOsType;
  }
  posture_add_os_info(&report, os_type, info.os_info);
  const std::vector<uint8_t> bytes = posture_report_pack_protobuf(report);
  packed->assign(bytes.begin(), bytes.end());
  return !packed->empty();
}

namespace {

// Where an on-demand report goes.
struct report_output {
  uint8_t* out = nullptr;
  size_t* out_size = nullptr;
  size_t capacity = 0;
};

// A report the cache or a callback gave, as it is.
void copy_report(const report_output& o, const std::vector<uint8_t>& report) {
  std::memcpy(o.out, report.data(), report.size());
  *o.out_size = report.size();
}

// What the posture layer's own collection gave.
struct collected {
  // Failure is the starting value, so a path that sets no code, such as a timeout or an aborted
  // run, is reported as a failed collection.
  int code = -ERR_POSTURE_COLLECT_FAILED;
  bool complete = false;  // a full report, which the cache may keep
};

// The collected report with the owner's OS information, packed into the output.
collected pack_collected_report(const posture_collection& r, const report_output& o,
                                posture_report* report, uint32_t status) {
  collected result;
  if (status == POSTURE_RESULT_PARTIAL) {
    VLOG_W(&ld_posture, "Device posture collection completed with a usable partial report");
  }
  // The owner is the context of the posture state, which can differ from the calling context.
  // Without an owner the report gets the Linux type and a zeroed device description.
  const int os_type = r.owner != nullptr ? report_os_type(r.owner, true) : kDefaultOsType;
  if (report == nullptr) {
    VLOG_E(&ld_posture, "Critical error: posture collection returned null report");
    return result;
  }
  const device_info info = r.owner != nullptr ? r.owner->deviceInfo() : device_info{};
  posture_add_os_info(report, os_type, info.os_info);
  VLOG_I(&ld_posture, "Device posture with OS Info: %s", dump_pb_report_to_string(*report).c_str());
  if (!posture_report_pack_protobuf_to_buffer(*report, o.out, o.out_size, o.capacity)) {
    VLOG_E(&ld_posture, "Critical error: Failed to serialize posture data into protobuf format");
    *o.out_size = 0;
    return result;
  }
  result.code = 0;
  // A partial report is good enough to send but leaves complete false, which keeps it out of the
  // cache.
  result.complete = status == POSTURE_RESULT_OK;
  return result;
}

// The posture layer's run; one that a suspend, a stop or a later suspend overlapped is given up
// and not cached.
collected judge_collected_report(posture_collection& r, const report_output& o,
                                 uint32_t generation) {
  const uint32_t status = r.status;
  VeskContext* const context = r.context;
  // A suspend may be over by now, with the suspended flag cleared again. The counter still shows
  // it: 4 at the start and 5 here means that the run was overlapped.
  const bool overlapped = r.devposture->suspend_generation.load() != generation;
  const bool interrupted = context != nullptr && context->tunnel.is_interrupted.isStopRequested();
  const bool suspended = context != nullptr && context->tunnel.suspended;
  collected result;
  // This is judged before the run's status, so a report that was collected without error is
  // dropped as well.
  if (overlapped || interrupted || suspended) {
    if (context != nullptr) {
      VLOG_W(&ld_posture,
             "Operation interrupted[%s] or suspended[%s, overlapped:%s] - aborting posture "
             "collection (not caching results)",
             truth(interrupted), truth(suspended), truth(overlapped));
    } else {
      VLOG_W(&ld_posture,
             "Operation suspended - overlapped - aborting posture collection (not caching "
             "results)");
    }
    // A code of its own lets the caller tell an interrupted run from a failed one.
    result.code = -ERR_SUSPEND_LOOP;
  } else if (status == POSTURE_RESULT_TIMEOUT || status == POSTURE_RESULT_SLOT_TIMEOUT) {
    VLOG_W(&ld_posture,
           "Device posture collection timed out waiting for running collection to complete. "
           "This may indicate system resource constraints or another long-running collection "
           "process.");
  } else if (status > POSTURE_RESULT_PARTIAL) {
    VLOG_E(&ld_posture, "Device posture collection failed with result code %d",
           static_cast<int>(status));
  } else {
    // This branch depends on the order of the result codes: those up to POSTURE_RESULT_PARTIAL
    // carry a usable report, and a new failure code has to be numbered above it.
    result = pack_collected_report(r, o, r.collected.get(), status);
  }
  return result;
}

// The caller's OS information in the packed output: 0, or the failure (the output then empty).
int add_caller_os_info(VeskContext* context, const report_output& o) {
  // The work is done on a copy, because the added entries can make the report outgrow the buffer.
  // With a capacity of 100, a report of 98 bytes that grows to 104 is refused and the output size
  // becomes 0.
  std::string packed(reinterpret_cast<const char*>(o.out), *o.out_size);
  if (!fill_packed_report_os_info(context, &packed)) {
    VLOG_W(&ld_posture, "Failed to add OS info to posture report");
    *o.out_size = 0;
    return -ERR_POSTURE_COLLECT_FAILED;
  }
  if (packed.size() > o.capacity) {
    VLOG_W(&ld_posture, "Posture report with OS info exceeds the maximum allowed size");
    *o.out_size = 0;
    return -ERR_POSTURE_COLLECT_FAILED;
  }
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): packed bytes with their size, no text
  std::memcpy(o.out, packed.data(), packed.size());
  *o.out_size = packed.size();
  return 0;
}

}  // namespace

int get_posture_pb(vesk_devposture_t* devposture, VeskContext* context, uint8_t* out,
                   size_t* out_size, size_t capacity, const vesk_dev_posture_config_t* config,
                   bool force_fresh, posture_collect_initiator initiator) {
  *out_size = 0;
  // Read before anything else, so that a suspend during the configuration lookup also counts as an
  // overlap.
  const uint32_t generation = devposture->suspend_generation.load();
  // Owns the duplicate that config may point into. It has to live to the end of the function,
  // since the cache write there still reads config.
  posture_config_ptr stored;
  if (config != nullptr) {
    VLOG_V(&ld_posture, "using opt_posture_config");
  } else {
    stored = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
    config = stored.get();
  }
  // Without a configuration there is no version and product mask to file a report under, so the
  // cache is neither read nor written.
  const bool cache_usable = devposture->cache_enabled.load() && config != nullptr;

  posture_collection r;
  r.purpose = posture_purpose::on_demand;
  r.devposture = devposture;
  r.context = context;
  r.owner = devposture->context;
  r.config = config;
  r.initiator = initiator;
  r.capacity = capacity;
  // The cached report serves once per connection, and never when a fresh one is asked for.
  r.use_cache =
      context != nullptr && cache_usable && !context->posture.cached_data.load() && !force_fresh;
  // The same pair of version and product mask is passed when a report is written, so a lookup
  // names the configuration that the report was made for.
  if (r.use_cache) {
    r.cache_version = config->posture_config_version;
    r.cache_products = config->posture_products_bitmask;
  }
  const report_output o{out, out_size, capacity};
  collected result;
  switch (posture_collection_run(r)) {
    case posture_found::cache:
      VLOG_I(&ld_posture, "Successfully retrieved cached device posture data (size: %d bytes)",
             static_cast<int>(r.report.size()));
      // Shuts the cache for this connection: the next call with the same context collects afresh,
      // and the flag then also allows that report to be written to the cache.
      context->posture.cached_data = true;
      copy_report(o, r.report);
      vesk_call_callback(context, &callbacks::get_cached_posture_data);
      result.code = 0;
      break;
    case posture_found::callbacks:
      copy_report(o, r.report);
      result.code = 0;
      break;
    case posture_found::posture_layer:
      result = judge_collected_report(r, o, generation);
      break;
    case posture_found::failed:  // the periodic thread's ends: nothing collected
    case posture_found::aborted:
      break;
  }
  // Reports from all three sources pass through here, and before the cache write, so the cached
  // bytes include the caller's OS information. Without a context the report stays as it is.
  if (context != nullptr && result.code == 0 && *out_size > 0) {
    result.code = add_caller_os_info(context, o);
  }

  if (result.code != 0) {
    VLOG_W(&ld_posture,
           "Device posture collection completed with errors (error code: %d) - check logs for "
           "specific failure details",
           result.code);
    return result.code;
  }
  VLOG_I(&ld_posture, "Device posture collection completed successfully");
  // A report is written back in two cases: a fresh one was demanded, or this connection has
  // already used its cached one. A cache hit leaves complete false and is not written again.
  if (result.complete && cache_usable &&
      (force_fresh || (context != nullptr && context->posture.cached_data.load()))) {
    VLOG_D(&ld_posture, "Writing fresh posture data to cache (size: %zu bytes, config_version: %u)",
           *out_size, config->posture_config_version);
    write_dp_to_cache(out, static_cast<int32_t>(*out_size), config->posture_config_version,
                      config->posture_products_bitmask);
  }
  return 0;
}

int posture_periodic_collect(uint32_t interval, posture_domain_membership_fn domain_membership,
                             posture_device_info_fn device_info_cb, bool production,
                             const char* mock_path, posture_custom_products_fn custom_products,
                             bool skip_rtp_check, const vesk_dev_posture_config_t* config,
                             bool force, uint32_t max_wait_seconds) {
  constexpr const char* kName = "posture_periodic_collect";
  periodic_report_state& state = periodic();
  // The start time is also what gets stored, so the interval runs from start to start. With an
  // interval of 300, a collection that begins at 1000 and takes 40 seconds is due again at 1300,
  // not 1340.
  const int64_t start = posture_wall_now();
  uint32_t last_version = 0;
  int64_t last_time = 0;
  {
    // The lock is held just for these reads and again for the final store, so other users of the
    // report do not wait for a whole collection.
    std::lock_guard<std::mutex> lock(state.report_lock);
    if (state.last_report) last_version = state.last_report->posture_config_version();
    last_time = state.last_collection_time;
  }
  if (interval == 0 && !force) {
    VLOG_W(&ld_veskapi,
           "%s called with posture_periodic_interval=0. Posture data will not be collected.",
           kName);
    return 0;
  }
  // Before the first collection last_time is 0, which makes the elapsed time huge and the
  // collection due. A clock set back has the same effect: 100 - 105 wraps to 4294967291.
  const uint32_t elapsed = static_cast<uint32_t>(start - last_time);
  const uint32_t version = config != nullptr ? config->posture_config_version : 0;
  // A new configuration version makes the collection due at once, however young the last report
  // is.
  if (!force && elapsed < interval && last_version == version) {
    VLOG_D(&ld_veskapi,
           "%s skip periodic check - data was collected less than %u seconds ago: %uand force is "
           "false",
           kName, interval, elapsed);
    return 0;
  }
  VLOG_I(&ld_veskapi, "%s starting device posture periodic collection force is %s", kName,
         truth(force));
  std::unique_ptr<posture_report> report;
  uint32_t status = POSTURE_RESULT_UNKNOWN;
  vesk_dev_posture_run(&report, domain_membership, device_info_cb, skip_rtp_check, production,
                       mock_path, custom_products, config, COLLECT_POSTURE_INITIATOR_PERIODIC,
                       max_wait_seconds, &status);
  int result = 0;
  // Only a full success counts here, so a partial report gives the failure code too. The code is
  // positive, while get_posture_pb returns negative ones.
  if (status != POSTURE_RESULT_OK || !report) {
    VLOG_E(&ld_veskapi, "Periodic collection failed with status: %d (duration: %ld seconds)",
           static_cast<int>(status), static_cast<long>(posture_wall_now() - start));
    result = ERR_POSTURE_COLLECT_FAILED;
  }
  std::lock_guard<std::mutex> lock(state.report_lock);
  // Stored on failure as well: a report that came with an error status is kept, and a run that
  // gave none drops the earlier report. In that case last_version reads as 0 next time, so a
  // configuration with another version is due again immediately.
  state.last_report = std::move(report);
  state.last_collection_time = start;
  return result;
}

std::unique_ptr<posture_report> posture_report_prepare_cached_pb_request(
    int os_type, const os_info_texts& os_details) {
  periodic_report_state& state = periodic();
  std::unique_ptr<posture_report> copy;
  try {
    std::lock_guard<std::mutex> lock(state.report_lock);
    if (!state.last_report) {
      VLOG_E(&ld_veskapi, "failed: no report collected");
      return nullptr;
    }
    // The OS information goes into a copy, so the kept report remains as it was collected. Copying
    // allocates and can throw; the caller then gets null, just as when there is no report.
    copy = std::make_unique<posture_report>(*state.last_report);
  } catch (const std::exception& e) {
    VLOG_E(&ld_veskapi, "Failed to copy cached report: %s", e.what());
    return nullptr;
  }
  posture_add_os_info(copy.get(), os_type, os_details);
  VLOG_I(&ld_posture, "Cached device posture with OS Info: %s",
         dump_pb_report_to_string(*copy).c_str());
  VLOG_I(&ld_posture, "finished preparing posture protobuf request");
  return copy;
}

int posture_periodic_send(VeskContext* context) {
  vesk_devposture_t& devposture = context->posture.devposture;
  std::string packed;
  bool to_cache = false;
  uint32_t cache_version = 0;
  // Stored bytes win over the kept report. They leave to_cache false, so they are sent without
  // being written to the cache.
  const std::vector<uint8_t> stored = stored_periodic_pb();
  if (!stored.empty()) {
    packed.assign(stored.begin(), stored.end());
  } else {
    const device_info info = context->deviceInfo();
    std::unique_ptr<posture_report> report =
        posture_report_prepare_cached_pb_request(info.os_type, info.os_info);
    if (!report) {
      // No report to send also empties the cache, so later requests do not get an old report from
      // there.
      if (devposture.cache_enabled.load()) clear_dp_cache();
      VLOG_W(&ld_veskapi,
             "No cached posture data available for periodic report - cache may be corrupted or "
             "empty");
      return -ERR_UNKNOWN;
    }
    const std::vector<uint8_t> bytes = posture_report_pack_protobuf(*report);
    packed.assign(bytes.begin(), bytes.end());
    to_cache = devposture.cache_enabled.load();
    cache_version = report->posture_config_version();
  }
  if (packed.empty()) {
    VLOG_E(&ld_veskapi,
           "Critical error: Failed to serialize posture request into protobuf format - data "
           "corruption possible");
    return -ERR_UNKNOWN;
  }
  // The OS step may empty its argument when it fails. Trying it on a copy keeps the first version,
  // which is then sent without the added entries.
  std::string with_os = packed;
  if (fill_packed_report_os_info(context, &with_os)) {
    packed = std::move(with_os);
  } else {
    VLOG_E(&ld_veskapi, "Critical error: Failed to add OS info to periodic posture request");
  }
  if (to_cache) {
    if (packed.size() <= VESK_POSTURE_PB_CAPACITY) {
      write_dp_to_cache(reinterpret_cast<const uint8_t*>(packed.data()),
                        static_cast<int32_t>(packed.size()), cache_version,
                        devposture.posture_products_bitmask.load());
    } else {
      VLOG_W(&ld_posture, "Periodic posture report too large to cache (%zu bytes)", packed.size());
    }
  }
  // Set before the request goes out, so it cannot overwrite a state recorded after the send. Until
  // something else changes it, the report reads as unanswered.
  devposture.last_report_state = -ERR_SERVER_NOT_RESPONDING;
  tdt_create_posture_report_request(context, reinterpret_cast<const uint8_t*>(packed.data()),
                                    packed.size());
  return 0;
}

void posture_thread_loop_callback(void* arg) {
  auto* context = static_cast<VeskContext*>(arg);
  if (context == nullptr) return;
  // Reopens the cache for this connection: the next get_posture_pb call may use a cached report
  // again, unless a fresh one is demanded.
  context->posture.cached_data = false;
  const int rc = posture_periodic_send(context);
  if (rc != 0) {
    VLOG_E(&ld_veskapi,
           "Critical error: Failed to send periodic device posture report (error: %d) - tunnel "
           "will be stopped",
           rc);
    // The tunnel is not ended here; the failure is posted as a message for the worker thread to
    // act on.
    dispatch_local_msg_to_worker_thread(context, LOCAL_MSG_POSTURE_REPORT_FAILED, 0, nullptr);
  }
}

int posture_report_handle_response(VeskContext* context,
                                   const Proto__DtlsCmdV2__DevicePostureReportResp* response) {
  constexpr const char* kName = "posture_report_handle_response";
  if (context == nullptr || response == nullptr) return 0;
  const posture_answer_action action = posture_answer_decide(response);
  if (action == POSTURE_ANSWER_NO_RESULT) return 0;
  const int result = static_cast<int>(response->result);
  // The descriptor is needed for the log text alone; a result number it does not know gives null
  // and is logged as UNKNOWN.
  const ProtobufCEnumValue* value = protobuf_c_enum_descriptor_get_value(
      &proto__dtls_cmd_v2__device_posture_result__descriptor, result);
  VLOG_I(&ld_posture, "%s: %s (%d)", kName, value != nullptr ? value->name : "UNKNOWN", result);
  switch (action) {
    case POSTURE_ANSWER_CONFIG_CHANGED: {
      set_force_periodic_posture(context, true);
      // The loop asks for the configuration revision on its next pass.
      dispatch_local_msg_to_worker_thread(context, LOCAL_MSG_REQUEST_CONFIG_UPDATE, 0, nullptr);
      return 0;
    }
    case POSTURE_ANSWER_BLOCKED: {
      // The server's text goes to the client before the connection is stopped or restarted below.
      if (response->result_msg != nullptr) {
        vesk_call_callback(context, &callbacks::on_veskd_notification_message,
                           -ERR_POSTURE_REPORT_FAILED,
                           static_cast<const char*>(response->result_msg), context->user_data);
      }
      // An established connection is stopped or restarted without the connect-fail callback. One
      // still being set up gets that callback first and then reconnects only when always-on is
      // enabled. Both ways return the failure code.
      if (context_is_connected(context)) {
        if (vesk_is_always_on_enabled(context)) {
          vesk_reconnect(context);
        } else {
          vesk_stop(context);
        }
        return -ERR_POSTURE_REPORT_FAILED;
      }
      vesk_call_callback(context, &callbacks::on_connect_fail, static_cast<void*>(context),
                         -ERR_POSTURE_REPORT_FAILED);
      if (vesk_is_always_on_enabled(context)) vesk_reconnect(context);
      return -ERR_POSTURE_REPORT_FAILED;
    }
    default:
      return 0;
  }
}

void posture_clear_cache_if_enabled(VeskContext* context) {
  if (context != nullptr && context->posture.devposture.cache_enabled.load()) clear_dp_cache();
}
