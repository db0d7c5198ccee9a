/*
 * Runs one posture collection at a time and owns the process-wide OPSWAT wrapper that the
 * in-process collections use. A run picks the worker program or this process, claims the running
 * guard, gathers the device entries, the framework products and the custom products, and merges
 * them into one report. Set-up and teardown of the wrapper use the same guard, so the wrapper does
 * not disappear under a run. The guard is taken before the wrapper lock, which is held only for
 * short steps. Callers have to look at both status and report, since a run that failed in part
 * still delivers what it gathered.
 */
#include "posture-run.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "OpswatWrapper.h"
#include "VeskLogger.h"
#include "posture-collect.h"
#include "posture-status.h"
#include "posture-worker-launch.h"
#include "vesk-log-modules.h"

namespace {

constexpr uint32_t kDefaultMaxWait = 60;
// Bounds how long a repeated set-up or a teardown waits for a running collection, in the same
// units as max_wait.
constexpr uint32_t kSetupWait = 60;
constexpr int kReadyChecks = 10;

// The process-wide framework wrapper with the logger it writes through.
struct wrapper_holder {
  // Has to stay above the wrapper: members are built in this order and destroyed in reverse, so
  // the logger exists before the wrapper takes it and outlives it.
  VeskLogger logger{&ld_posture, false};
  OpswatWrapper wrapper{logger};
};

struct posture_process {
  // Never wait for the running guard with this lock held: the run that owns the guard needs the
  // lock in guarded_wrapper, so both would be stuck until the wait ran out.
  std::mutex wrapper_lock;
  std::unique_ptr<wrapper_holder> holder;  // guarded by wrapper_lock
  thread_handle setup_thread{};
};

// Made on first use, after logging is up, so it goes away (tearing the framework down) before
// the log does at exit.
posture_process& process() {
  static posture_process p;
  return p;
}

// Not a mutex: no owner, taken by exchanging 1 in, released by storing 0.
std::atomic<uint32_t> g_running_guard{0};
// Length of one waiting step. The wait limits count steps, so with a pace of 10 ms a limit of 60
// lasts about 600 ms.
std::atomic<int64_t> g_pace_ms{1000};

void pace_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(g_pace_ms.load())); }

// Tries once at the start and once after each step. A limit of 2 gives three tries and two sleeps;
// a limit of 0 gives one try and no sleep. A failed try stores 1 over 1 and so changes nothing for
// the owner. After true, the caller has to release the guard.
bool wait_for_running_guard(uint32_t limit) {
  if (g_running_guard.exchange(1) == 0) return true;
  for (uint32_t waited = 0;;) {
    if (waited % 5 == 0) {
      VLOG_W(&ld_posture,
             "Another device posture collection is in progress - waiting up to %u seconds "
             "(waited %u seconds so far)",
             limit, waited);
    }
    if (waited == limit) {
      VLOG_E(&ld_posture,
             "Device posture collection timeout after %u seconds. Another collection may be in "
             "progress. Aborting to prevent indefinite wait.",
             limit);
      return false;
    }
    pace_sleep();
    waited++;
    if (g_running_guard.exchange(1) == 0) return true;
  }
}

// Releases the running guard on every way out of the scope that took it.
struct running_guard_hold {
  // Building this object does not claim the guard. It may be created only after
  // wait_for_running_guard returned true; otherwise its destructor would release a guard that
  // belongs to another run.
  running_guard_hold() = default;
  running_guard_hold(const running_guard_hold&) = delete;
  running_guard_hold& operator=(const running_guard_hold&) = delete;
  ~running_guard_hold() { g_running_guard.store(0); }
};

// A holder can exist although its set-up failed, so both conditions are needed.
bool initialized_locked(const posture_process& p) {
  return p.holder != nullptr && p.holder->wrapper.initialised();
}

// Creates the holder (which sets the framework up) with the wrapper lock held.
int create_holder_locked(posture_process& p) {
  // An exception leaves no holder, and the next set-up starts from nothing. A wrapper that was
  // built but is not initialised stays in place with -1 returned, and the next set-up goes through
  // the replacement path.
  try {
    p.holder = std::make_unique<wrapper_holder>();
  } catch (const std::exception&) {
    return -1;
  }
  return p.holder->wrapper.initialised() ? 0 : -1;
}

const char* initiator_name(posture_collect_initiator initiator) {
  switch (initiator) {
    case COLLECT_POSTURE_INITIATOR_UT:
      return "COLLECT_POSTURE_INITIATOR_UT";
    case COLLECT_POSTURE_INITIATOR_PERIODIC:
      return "COLLECT_POSTURE_INITIATOR_PERIODIC";
    case COLLECT_POSTURE_INITIATOR_TNLS:
      return "COLLECT_POSTURE_INITIATOR_TNLS";
    case COLLECT_POSTURE_INITIATOR_ON_DEMAND:
      return "COLLECT_POSTURE_INITIATOR_ON_DEMAND";
    case COLLECT_POSTURE_INITIATOR_CACHE:
      return "COLLECT_POSTURE_INITIATOR_CACHE";
  }
  return "NA";
}

// Gives a set-up running on another thread ten steps to finish, then tries one itself. It must be
// called without the running guard: the forced set-up may wait for that guard and would then wait
// for its own caller until the limit.
bool ensure_initialized() {
  for (int attempt = 1; attempt <= kReadyChecks; attempt++) {
    if (vesk_dev_posture_is_initialized()) return true;
    VLOG_W(&ld_posture, "Device posture not ready, waiting 1 second (attempt %d/%d)", attempt,
           kReadyChecks);
    pace_sleep();
  }
  if (vesk_dev_posture_is_initialized()) return true;
  VLOG_E(&ld_posture,
         "Device posture not initialized after %d retry attempts - attempting forced "
         "re-initialization",
         kReadyChecks);
  vesk_dev_posture_setup();
  if (!vesk_dev_posture_is_initialized()) return false;
  VLOG_I(&ld_posture, "Forced re-initialization succeeded - continuing with posture collection");
  return true;
}

// The wrapper for a run that holds the guard: the guard keeps teardown and re-set-up away, so
// it is used without the wrapper lock.
OpswatWrapper* guarded_wrapper() {
  posture_process& p = process();
  std::lock_guard<std::mutex> lock(p.wrapper_lock);
  return initialized_locked(p) ? &p.holder->wrapper : nullptr;
}

std::unique_ptr<posture_report> collect_opswat_report_in_process(uint64_t bits, bool skip,
                                                                 uint32_t* status) {
  OpswatWrapper* wrapper = guarded_wrapper();
  if (wrapper == nullptr) {
    VLOG_E(&ld_posture,
           "OPSWAT wrapper unavailable (torn down or uninitialized) - aborting in-process "
           "collection");
    *status = POSTURE_RESULT_NOT_INITIALIZED;
    return nullptr;
  }
  VLOG_I(&ld_posture, "Starting OPSWAT collection in-process");
  VeskLogger logger(&ld_posture, false);
  // The function borrows the wrapper pointer, which is valid as long as the calling run holds the
  // guard. The collection ends before this function returns, so the pointer is not used beyond
  // that.
  const posture_query_fn query = [wrapper](int method, int category, int signature, int* code) {
    return wrapper->query(method, category, signature, code);
  };
  return vesk_dev_posture_worker_collect(logger, bits, skip, query, status);
}

std::unique_ptr<posture_report> collect_custom_products_report(
    posture_custom_products_fn custom_products, const vesk_dev_posture_config_t* config,
    uint64_t bitmask, uint32_t* status) {
  *status = POSTURE_RESULT_OK;
  std::unique_ptr<posture_report> report;
  try {
    report = std::make_unique<posture_report>();
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_posture, "Failed to allocate custom products Report");
    *status = POSTURE_RESULT_ALLOCATION_FAILED;
    return nullptr;
  }
  // Pairs the type number with the name used in the log lines.
  struct custom_type {
    int type;
    const char* name;
  };
  static const custom_type kTypes[] = {
      {proto::antimalware, "antimalware"},
      {proto::registry, "registry"},
      {proto::process, "process"},
      {proto::plist, "plist"},
  };
  for (const custom_type& t : kTypes) {
    // Type n has bit n - 1 in the mask, so type 11 is selected by 0x400. Unselected types do not
    // reach the callback.
    if ((bitmask & (uint64_t{1} << (t.type - 1))) == 0) continue;
    VLOG_I(&ld_posture, "collecting PROTO__DEVICE_POSTURE_PRODUCT_TYPE__%s", t.name);
    const auto start = std::chrono::steady_clock::now();
    posture_custom_product* head = nullptr;
    uint32_t count = 0;
    // Without a callback head and count keep their zero values, so the selected types add nothing
    // and the status is still OK.
    if (custom_products != nullptr) custom_products(t.type, config, &head, &count);
    if (count != 0 && head != nullptr) {
      // The texts are copied into the report before the list is freed, so the report keeps no
      // pointer into the callback's memory.
      add_product_list_to_proto(report.get(), t.type, head, count);
      free_custom_product_list(head, count);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    VLOG_D(&ld_posture,
           "PROTO__DEVICE_POSTURE_PRODUCT_TYPE__%s duration (in seconds): %0.3f ret_code: %d",
           t.name, ms / 1000, 0);
  }
  return report;
}

void merge_posture_reports(posture_report* report, const posture_report* oesis,
                           const posture_report* custom) {
  // Either part may be null and is then left out. From the framework part only the products and
  // the version are taken over; in worker mode this is how the version gets into the final report.
  if (oesis != nullptr) {
    for (const auto& product : oesis->products()) *report->add_products() = product;
    if (oesis->has_oesis_version()) report->set_oesis_version(oesis->oesis_version());
    VLOG_D(&ld_posture, "Merged %d OPSWAT products: %s", oesis->products_size(),
           dump_pb_report_to_string(*oesis).c_str());
  }
  if (custom != nullptr) {
    for (const auto& product : custom->products()) *report->add_products() = product;
    VLOG_D(&ld_posture, "Merged %d custom products: %s", custom->products_size(),
           dump_pb_report_to_string(*custom).c_str());
  }
}

void* posture_setup_proc(void*) {
  VLOG_W(&ld_veskos, "posture_setup_proc");
  // The result is dropped here; a run that finds the wrapper missing waits for it and tries again
  // in ensure_initialized.
  vesk_dev_posture_setup();
  VLOG_W(&ld_veskos, "posture_setup_proc - DONE");
  return nullptr;
}

}  // namespace

void vesk_dev_posture_set_pace(std::chrono::milliseconds second) {
  g_pace_ms.store(second.count());
}

// Creates the static process state, and with it the wrapper lock, but not yet the wrapper.
void vesk_dev_posture_init_locks() { process(); }

// Clears the stored configurations; the wrapper and its lock stay until teardown and process exit.
void vesk_dev_posture_destroy_locks() { dev_posture_config_store_clear(); }

void vesk_start_device_posture() {
  const int rc =
      vesk_start_thread(&process().setup_thread, posture_setup_proc, nullptr, "posture setup");
  VLOG_D(&ld_veskos, "posture_setup_proc (%d)", rc);
}

void vesk_stop_device_posture() {
  // The set-up thread is closed before the teardown, because a set-up that ran afterwards would
  // create the wrapper again.
  vesk_close_thread(&process().setup_thread, 0);
  vesk_dev_posture_teardown();
}

bool vesk_dev_posture_is_initialized() {
  posture_process& p = process();
  std::lock_guard<std::mutex> lock(p.wrapper_lock);
  return initialized_locked(p);
}

// Returns 0 when it created the wrapper, 1 when a working one was already there and -1 on failure,
// so callers test for a negative value.
int vesk_dev_posture_setup() {
  posture_process& p = process();
  {
    std::lock_guard<std::mutex> lock(p.wrapper_lock);
    // With no holder there is nothing that a run could be using, so the first creation does not
    // need the guard.
    if (p.holder == nullptr) {
      VLOG_I(&ld_posture, "Initializing device posture setup");
      return create_holder_locked(p);
    }
    if (p.holder->wrapper.initialised()) return 1;
  }
  // A wrapper whose set-up failed is replaced, but never under a running collection.
  if (!wait_for_running_guard(kSetupWait)) {
    VLOG_E(&ld_posture,
           "Cannot re-initialize the OPSWAT wrapper: a posture collection is still running");
    return -1;
  }
  running_guard_hold guard;
  std::lock_guard<std::mutex> lock(p.wrapper_lock);
  // The lock was free during the wait, so another thread may have finished the set-up meanwhile;
  // its wrapper is then kept.
  if (initialized_locked(p)) return 1;
  VLOG_I(&ld_posture, "Re-initializing device posture setup");
  // The old wrapper goes before the new one is built. A plain assignment would build the new one
  // first, and two would exist for a moment.
  p.holder.reset();
  return create_holder_locked(p);
}

void vesk_dev_posture_teardown() {
  VLOG_I(&ld_posture, "Initiating teardown sequence");
  // When the guard cannot be had in time the wrapper is left alive, since destroying it would pull
  // it from under the run that still uses it.
  if (!wait_for_running_guard(kSetupWait)) {
    VLOG_E(&ld_posture,
           "Teardown: a posture collection is still running - leaving the OPSWAT wrapper alive");
    return;
  }
  {
    running_guard_hold guard;
    posture_process& p = process();
    std::lock_guard<std::mutex> lock(p.wrapper_lock);
    p.holder.reset();
  }
  VLOG_I(&ld_posture, "Teardown completed successfully");
}

namespace {

// The joined domain and the OS and client entries, from the callbacks that give them.
void add_device_entries(posture_report* report, posture_domain_membership_fn domain_membership,
                        posture_device_info_fn device_info_cb) {
  // A missing callback costs the report its entries and logs an error, but the run goes on and its
  // status is unaffected.
  if (domain_membership != nullptr) {
    posture_joined_domain domain{};
    domain_membership(&domain);
    posture_joined_domain_text(&domain);
    posture_add_joined_domain(report, &domain);
  } else {
    VLOG_E(&ld_posture, "Failed to get domain data - uninitialized cb");
  }
  if (device_info_cb != nullptr) {
    device_info info{};
    // A run has no connection of its own, so the callback gets null as its first argument and has
    // to cope with that. The zeroed structure gives defined values for whatever it leaves unset.
    device_info_cb(nullptr, &info);
    posture_add_os_entry(report, info.os_type, info.os_version);
    posture_add_client_entry(report, info.os_type, info.client_version_name);
  } else {
    VLOG_E(&ld_posture, "Failed to get device info data - uninitialized cb");
  }
}

// The framework's products, in this process or in the worker (when one was found); a failure
// becomes the run's status.
std::unique_ptr<posture_report> collect_framework_products(const std::optional<std::string>& worker,
                                                           uint64_t bits, bool skip_rtp_check,
                                                           uint32_t max_wait, uint32_t* status) {
  VLOG_I(&ld_posture, "Collecting OPSWAT products with bitmask: 0x%lX",
         static_cast<unsigned long>(bits));
  uint32_t framework_status = POSTURE_RESULT_OK;
  // A failed collection can still return a report; it is passed on next to the status, and what it
  // holds is merged.
  std::unique_ptr<posture_report> report =
      worker ? collect_opswat_report_via_worker_process(*worker, bits, skip_rtp_check, max_wait,
                                                        &framework_status)
             : collect_opswat_report_in_process(bits, skip_rtp_check, &framework_status);
  if (framework_status != POSTURE_RESULT_OK) {
    VLOG_E(&ld_posture, "OPSWAT collection failed with status=%d",
           static_cast<int>(framework_status));
    *status = framework_status;
  }
  return report;
}

// The configured custom products; a failure becomes the run's status.
std::unique_ptr<posture_report> collect_custom_products(posture_custom_products_fn custom_products,
                                                        const vesk_dev_posture_config_t* config,
                                                        uint64_t bitmask, uint32_t* status) {
  // A status of its own keeps a success here from hiding an earlier framework failure. When both
  // parts fail, the custom products' code is the one that remains.
  uint32_t custom_status = POSTURE_RESULT_OK;
  std::unique_ptr<posture_report> report =
      collect_custom_products_report(custom_products, config, bitmask, &custom_status);
  if (custom_status != POSTURE_RESULT_OK) {
    VLOG_E(&ld_posture, "Custom products collection failed with status=%d",
           static_cast<int>(custom_status));
    *status = custom_status;
  }
  return report;
}

uint32_t effective_max_wait(uint32_t max_wait_seconds) {
  if (max_wait_seconds != 0) return max_wait_seconds;
  VLOG_W(&ld_posture, "Invalid max_wait_seconds: 0, using default value: %d seconds",
         static_cast<int>(kDefaultMaxWait));
  return kDefaultMaxWait;
}

// The worker program when the configuration asks for one and it is installed; none collects in
// this process.
std::optional<std::string> choose_worker(const vesk_dev_posture_config_t& config) {
  // An empty result covers both cases, no worker wanted and no worker found, so the caller has one
  // test for collecting in this process.
  if (!config.spawn_process) return std::nullopt;
  std::optional<std::string> worker = find_posture_worker_executable();
  if (!worker) {
    VLOG_W(&ld_posture,
           "DevicePostureWorker executable not found; falling back to in-process collection");
  }
  return worker;
}

}  // namespace

void vesk_dev_posture_run(std::unique_ptr<posture_report>* report,
                          posture_domain_membership_fn domain_membership,
                          posture_device_info_fn device_info_cb, bool skip_rtp_check,
                          bool production, const char* mock_path,
                          posture_custom_products_fn custom_products,
                          const vesk_dev_posture_config_t* config,
                          posture_collect_initiator initiator, uint32_t max_wait_seconds,
                          uint32_t* status) {
  // The outputs are reset first, so an early return cannot leave the caller with the report of a
  // previous run.
  report->reset();
  *status = POSTURE_RESULT_UNKNOWN;
  if (config == nullptr) {
    VLOG_E(&ld_posture, "Critical error: posture_config pointer is NULL in %s",
           "vesk_dev_posture_run");
    *status = POSTURE_RESULT_INVALID_CONFIGURATION;
    return;
  }
  const uint32_t max_wait = effective_max_wait(max_wait_seconds);
  // Mock data needs a non-production run and a path of at least two characters; a shorter path
  // falls through to a real collection. This way out uses neither the guard nor the callbacks.
  if (!production && mock_path != nullptr && std::strlen(mock_path) >= 2) {
    VLOG_W(&ld_posture, "Running in TEST MODE with mock data from file: %s", mock_path);
    *report = vesk_dev_posture_run_test(0xFF, mock_path, status);
    if (*status == POSTURE_RESULT_OK && *report) dump_pb_report(**report);
    return;
  }

  const std::optional<std::string> worker = choose_worker(*config);
  const bool in_process = !worker.has_value();
  VLOG_I(&ld_posture,
         "%s initiated device posture collection (max_wait: %u seconds, spawn process? %s)",
         initiator_name(initiator), max_wait, in_process ? "no" : "yes");
  // Only an in-process run needs the wrapper here; with a worker, neither this check nor the one
  // after the guard applies.
  if (in_process && !ensure_initialized()) {
    *status = POSTURE_RESULT_INITIALIZATION_FAILED;
    return;
  }
  // The limit applies to this wait and is handed on to the worker as well, so with a limit of 60 a
  // call can last longer than 60 seconds.
  if (!wait_for_running_guard(max_wait)) {
    *status = POSTURE_RESULT_SLOT_TIMEOUT;
    return;
  }
  running_guard_hold guard;
  // A teardown may have slipped in between the first check and the claim of the guard. From here
  // on it has to wait for this run, so this answer holds.
  if (in_process && !vesk_dev_posture_is_initialized()) {
    VLOG_E(&ld_posture,
           "OPSWAT wrapper was torn down before the collection slot was claimed - aborting");
    *status = POSTURE_RESULT_NOT_INITIALIZED;
    return;
  }
  const uint64_t bitmask = config->posture_products_bitmask;
  VLOG_I(&ld_posture,
         "Starting collection for posture products bitmask: 0x%lX (config version: %u)",
         static_cast<unsigned long>(bitmask), config->posture_config_version);
  std::unique_ptr<posture_report> run_report;
  try {
    run_report = std::make_unique<posture_report>();
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_posture, "Failed to allocate memory for posture report (std::bad_alloc)");
    *status = POSTURE_RESULT_ALLOCATION_FAILED;
    return;
  }
  if (in_process) {
    if (OpswatWrapper* wrapper = guarded_wrapper())
      run_report->set_oesis_version(wrapper->version());
  }
  // posture_periodic_collect reads this version back from the kept report to notice a changed
  // configuration.
  run_report->set_posture_config_version(config->posture_config_version);
  const auto start = std::chrono::steady_clock::now();

  add_device_entries(run_report.get(), domain_membership, device_info_cb);
  VLOG_I(&ld_posture, "Posture: device info: %s", dump_pb_report_to_string(*run_report).c_str());
  *status = POSTURE_RESULT_OK;

  // The status is OK by now, and each part below overwrites it only on failure.
  std::unique_ptr<posture_report> oesis;
  // The mask splits the configured products into a framework part and a custom part. A
  // configuration without framework bits does not start the framework collection or the worker.
  const uint64_t oesis_bits = bitmask & POSTURE_FRAMEWORK_PRODUCTS;
  if (oesis_bits != 0) {
    oesis = collect_framework_products(worker, oesis_bits, skip_rtp_check, max_wait, status);
  }
  std::unique_ptr<posture_report> custom;
  if ((bitmask & POSTURE_CUSTOM_PRODUCTS) != 0) {
    custom = collect_custom_products(custom_products, config, bitmask, status);
  }
  // Merging goes ahead after a failed part too, so the caller can receive a report together with a
  // status other than OK.
  merge_posture_reports(run_report.get(), oesis.get(), custom.get());
  run_report->set_capabilities(POSTURE_REPORT_CAPABILITIES);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  VLOG_I(&ld_posture,
         "Device posture collection completed: status=%d, duration=%lu seconds, initiator=%s",
         static_cast<int>(*status), static_cast<unsigned long>(seconds.count()),
         initiator_name(initiator));
  *report = std::move(run_report);
}

void vesk_dev_posture_run_on_demand(posture_domain_membership_fn domain_membership,
                                    posture_device_info_fn device_info_cb,
                                    posture_custom_products_fn custom_products) {
  constexpr const char* kName = "vesk_dev_posture_run_on_demand";
  if (vesk_dev_posture_setup() < 0) {
    VLOG_E(&ld_posture, "%s: Unable to continue (vesk_dev_posture_setup failed).", kName);
    return;
  }
  posture_config_ptr config = get_any_dev_posture_config_dup();
  if (!config) {
    VLOG_E(&ld_posture, "%s: Unable to continue (device posture configuration is unavailable).",
           kName);
    return;
  }
  // An empty selection means everything here. The change is made in the duplicate taken above, for
  // this run alone.
  if (config->posture_products_bitmask == 0) config->posture_products_bitmask = ~uint64_t{0};
  std::unique_ptr<posture_report> report;
  uint32_t status = POSTURE_RESULT_UNKNOWN;
  // Passing true for production and no mock path rules out the test mode. The report is only
  // logged, not sent or stored.
  vesk_dev_posture_run(&report, domain_membership, device_info_cb, false, true, nullptr,
                       custom_products, config.get(), COLLECT_POSTURE_INITIATOR_ON_DEMAND,
                       kDefaultMaxWait, &status);
  if (status == POSTURE_RESULT_TIMEOUT || status == POSTURE_RESULT_SLOT_TIMEOUT) {
    VLOG_W(&ld_posture,
           "%s: Device posture collection timed out with status %d. This may indicate system "
           "resource constraints.",
           kName, static_cast<int>(status));
  } else if (status != POSTURE_RESULT_OK) {
    // A partial result lands here as well, so its report is dropped without being logged.
    VLOG_E(&ld_posture, "%s: Unable to continue (vesk_dev_posture_run failed with status %d).",
           kName, static_cast<int>(status));
  } else if (report) {
    VLOG_I(&ld_posture, "%s: vesk_dev_posture_run completed successfully with status %d", kName, 0);
    dump_pb_report(*report);
  }
}
