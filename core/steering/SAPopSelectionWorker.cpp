#include "SAPopSelectionWorker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "Steering.h"
#include "VeskContext.h"
#include "platform/posix/vesk_os_posix.h"
#include "register-messages.h"
#include "rt_utils.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace {

log_desc& ld = ld_steering;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultPort = 443;
constexpr uint16_t kFallbackPort = 1337;
constexpr int64_t kDefaultIntervalMinutes = 5;
constexpr int64_t kShortestIntervalMinutes = 3;

std::shared_ptr<SAPopSelectionSettings> build_settings(
    VeskContext* context, const VeskContext::ConnectArgSnapshot& snap) {
  try {
    if (context->work_folder_path.empty()) {
      vesk_log(&ld, LOG_LEVEL_ERROR, "buildSAPopSelectionSettings", __LINE__,
               "buildSAPopSelectionSettings: work_folder_path is missing");
      return nullptr;
    }
    device_info device{};
    const bool have_device = vesk_call_callback_result(context, &callbacks::get_device_info, -14,
                                                       static_cast<void*>(context), &device) == 0;
    std::string version = have_device ? device.client_version_name : "";
    if (version.empty()) version = "unknown";
    formation_t formation = context->formation >= FORMATION_UNKNOWN || context->formation < 0
                                ? FORMATION_PRODUCTION
                                : context->formation;
    auto settings = std::make_shared<SAPopSelectionSettings>(
        have_device ? &device : nullptr, context->work_folder_path, version, formation);
    settings->loadAccountSettings(snap.account_id);
    settings->setAllowTcp(context->args.disable_tcp_connection == 0);
    settings->setForceTcp(context->args.force_tcp_connection != 0);
    return settings;
  } catch (const std::exception& e) {
    vesk_log(&ld, LOG_LEVEL_ERROR, "buildSAPopSelectionSettings", __LINE__,
             "buildSAPopSelectionSettings: exception: %s", e.what());
    return nullptr;
  }
}

std::shared_ptr<SAPopSelectionRuntimeArgs> build_runtime_args(
    VeskContext* context, const VeskContext::ConnectArgSnapshot& snap) {
  try {
    uint16_t primary = 0;
    uint16_t secondary = 0;
    sa_pop_selection_ports(snap.server_port, &primary, &secondary);
    steering_local_address local{};
    if (context->tunnel.local_if_addr.ss_family != 0) {
      local.address = context->tunnel.local_if_addr;
      local.present = true;
    }
    // The snapshot keeps a missing user as a negative id.
    const uint64_t user =
        snap.user_id >= 0 ? SA_POP_SELECTION_USER_ID_PRESENT | static_cast<uint32_t>(snap.user_id)
                          : 0;
    return std::make_shared<SAPopSelectionRuntimeArgs>(snap.account_id, user, primary, secondary,
                                                       local);
  } catch (const std::exception& e) {
    vesk_log(&ld, LOG_LEVEL_ERROR, "buildSAPopSelectionRuntimeArgs", __LINE__,
             "buildSAPopSelectionRuntimeArgs: exception: %s", e.what());
    return nullptr;
  }
}

const char* outcome_line(int outcome) {
  switch (outcome) {
    case SA_POP_SELECTION_CANCELLED:
      return "PoP selection cycle cancelled";
    case SA_POP_SELECTION_SUCCESS:
      return "PoP selection cycle succeeded";
    case SA_POP_SELECTION_FAILURE:
      return "PoP selection cycle failed";
    default:
      return "PoP selection cycle skipped";
  }
}

}  // namespace

SAPopSelectionRuntimeArgs::SAPopSelectionRuntimeArgs(uint32_t account_id, uint64_t user_id,
                                                     uint16_t primary_port, uint16_t secondary_port,
                                                     const steering_local_address& local)
    : account_id_(account_id),
      user_id_(user_id),
      primary_port_(primary_port),
      secondary_port_(secondary_port),
      local_(local) {}

void sa_pop_selection_ports(uint32_t connect_port, uint16_t* primary, uint16_t* secondary) {
  *primary = static_cast<uint16_t>(connect_port != 0 ? connect_port : kDefaultPort);
  *secondary = connect_port != 0 && connect_port != kDefaultPort ? kDefaultPort : kFallbackPort;
}

std::unique_ptr<SAPopSelectionWorker> SAPopSelectionWorker::create(
    VeskContext* context, const SAPopSelectionOptions& options) {
  if (context == nullptr) return nullptr;
  VeskContext::ConnectArgSnapshot snap{};
  if (!context->getConnectArgSnapshot(&snap)) {
    VLOG_W(&ld, "SAPopSelectionWorker::create: no connect_arg snapshot on VeskContext; skipping");
    return nullptr;
  }
  std::shared_ptr<SAPopSelectionSettings> settings = build_settings(context, snap);
  if (!settings) {
    VLOG_E(&ld, "SAPopSelectionWorker::create: failed to build settings");
    return nullptr;
  }
  std::shared_ptr<SAPopSelectionRuntimeArgs> runtime_args = build_runtime_args(context, snap);
  if (!runtime_args) {
    VLOG_E(&ld, "SAPopSelectionWorker::create: failed to build runtime args");
    return nullptr;
  }
  VLOG_I(&ld, "SAPopSelectionWorker: authenticated - creating PoP selection worker");
  char address[50] = {};
  sockaddr_to_str(&context->tunnel.server_addr, address, sizeof(address));
  return std::make_unique<SAPopSelectionWorker>(std::move(settings), std::move(runtime_args),
                                                context->tunnel.pop_name, address,
                                                SAPopSelectionResults::instance(), options);
}

SAPopSelectionWorker::SAPopSelectionWorker(
    std::shared_ptr<const SAPopSelectionSettings> settings,
    std::shared_ptr<const SAPopSelectionRuntimeArgs> runtime_args, std::string connected_pop_name,
    std::string connected_pop_address, SAPopSelectionResults& results,
    SAPopSelectionOptions options)
    : settings_(std::move(settings)),
      runtime_args_(std::move(runtime_args)),
      connected_pop_name_(std::move(connected_pop_name)),
      connected_pop_address_(std::move(connected_pop_address)),
      results_(results),
      options_(std::move(options)) {
  VLOG_I(&ld, "SAPopSelectionWorker created");
}

SAPopSelectionWorker::~SAPopSelectionWorker() {
  stop();
  VLOG_I(&ld, "SAPopSelectionWorker destroyed");
}

bool SAPopSelectionWorker::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) {
    VLOG_W(&ld, "SAPopSelectionWorker thread is already running");
    return true;
  }
  stop_.clear();
  try {
    thread_ = std::thread(&SAPopSelectionWorker::workerThread, this);
  } catch (const std::exception& e) {
    stop_.set();
    VLOG_E(&ld, "Failed to start SAPopSelectionWorker thread: %s", e.what());
    return false;
  } catch (...) {
    stop_.set();
    VLOG_E(&ld, "Failed to start SAPopSelectionWorker thread: unknown exception");
    return false;
  }
  VLOG_I(&ld, "SAPopSelectionWorker thread started with interval %lld minutes",
         static_cast<long long>(interval_minutes_.load()));
  return true;
}

void SAPopSelectionWorker::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    VLOG_I(&ld, "Stopping SAPopSelectionWorker thread");
    stop_.set();
    wake_.notify_all();
    thread = std::move(thread_);
  }
  // Outside the lock: the run in progress sees the flag through isStopRequested and ends.
  thread.join();
}

void SAPopSelectionWorker::setIntervalFromConfig(uint32_t minutes) {
  int64_t interval = minutes;
  if (minutes == 0) {
    interval = kDefaultIntervalMinutes;
  } else if (minutes < kShortestIntervalMinutes) {
    interval = kShortestIntervalMinutes;
  }
  if (interval_minutes_.exchange(interval) != interval) {
    VLOG_I(&ld, "Interval set to %lld minutes", static_cast<long long>(interval));
  }
}

void SAPopSelectionWorker::reconcileRunGate(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gate_open_ == enabled) return;
  gate_open_ = enabled;
  wake_.notify_all();
  VLOG_I(&ld, "SAPopSelection %s",
         enabled ? "enabled - worker resumed" : "disabled - worker paused");
}

bool SAPopSelectionWorker::sleep(uint32_t seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!stop_.isStopRequested()) {
    if (Clock::now() >= deadline) return true;
    wake_.wait_until(lock, deadline);
  }
  return false;
}

bool SAPopSelectionWorker::waitForNextCycle(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point deadline = Clock::now() + interval;
  while (true) {
    if (stop_.isStopRequested() || !gate_open_) return false;
    if (Clock::now() >= deadline) return true;
    wake_.wait_until(lock, deadline);
  }
}

void SAPopSelectionWorker::workerThread() {
  vesk_set_thread_name("SAPopSelectionWorker");
  VLOG_I(&ld, "SAPopSelectionWorker thread entered");
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_.isStopRequested() || gate_open_; });
      if (stop_.isStopRequested()) break;
    }
    const int outcome = executePopSelection();
    if (outcome == SA_POP_SELECTION_FAILURE) {
      VLOG_W(&ld, "%s", outcome_line(outcome));
    } else {
      VLOG_I(&ld, "%s", outcome_line(outcome));
    }
    if (stop_.isStopRequested()) break;
    // The interval as it is now; a closed gate parks the thread at the top, a stop ends it.
    if (!waitForNextCycle(interval_minutes_.load() * options_.minute) && stop_.isStopRequested()) {
      break;
    }
  }
  VLOG_I(&ld, "SAPopSelectionWorker thread exiting");
}

void SAPopSelectionWorker::recordSample(std::unique_ptr<SAPopSelectionSample> sample,
                                        int32_t result, int32_t code, Clock::time_point started) {
  sample->result = result;
  sample->error_code = code;
  sample->duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  try {
    results_.record(std::move(sample));
  } catch (const std::exception& e) {
    VLOG_E(&ld, "Failed to record PoP selection sample: %s", e.what());
  } catch (...) {
    VLOG_E(&ld, "Failed to record PoP selection sample: unknown exception");
  }
}

int SAPopSelectionWorker::executePopSelection() {
  auto sample = std::make_unique<SAPopSelectionSample>();
  sample->timestamp_ms = static_cast<uint64_t>(vesk::rt::nowMs());
  const Clock::time_point started = Clock::now();
  if (!settings_ || !runtime_args_ || !options_.make_steering) {
    VLOG_W(&ld, "executePopSelection: session context missing");
    recordSample(std::move(sample), SA_POP_SELECTION_SKIPPED, ERR_INTERNAL, started);
    return SA_POP_SELECTION_SKIPPED;
  }

  int32_t result = SA_POP_SELECTION_FAILURE;
  int32_t code = ERR_INTERNAL;
  try {
    VLOG_I(&ld, "Starting PoP selection run");
    PopSelectionSteeringArgs args{settings_.get(),
                                  runtime_args_.get(),
                                  connected_pop_name_,
                                  connected_pop_address_,
                                  this,
                                  this};
    std::unique_ptr<IPopSelectionSteering> steering = options_.make_steering(args);
    if (!steering) throw std::runtime_error("no steering for the run");
    VLOG_I(&ld, "===== Standalone PoP selection settings =====");
    steering->log(LOG_LEVEL_INFO);

    PopSelectionOutput out;
    code = steering->getRequiredInfoAndCandidates(&out);
    if (stop_.isStopRequested()) {
      VLOG_I(&ld, "PoP selection cancelled (error: %d (%s))", code, error_to_str(code));
      result = SA_POP_SELECTION_CANCELLED;
    } else if (code != ERR_OK) {
      VLOG_E(&ld, "PoP selection failed (error: %d (%s))", code, error_to_str(code));
      result = SA_POP_SELECTION_FAILURE;
    } else {
      VLOG_I(&ld, "===== Standalone PoP selection completed =====");
      VLOG_I(&ld, "Geo info - country: %s, lat: %f, lon: %f", out.geo.country_code,
             out.geo.latitude, out.geo.longitude);
      VLOG_I(&ld, "Candidates: %u (probe %s)", out.candidate_count,
             out.probe_succeeded ? "succeeded" : "failed");
      sample->probe_success = out.probe_succeeded;
      sample->geo_country = out.geo.country_code;
      const steering_candidate* candidates = out.candidates.get();
      for (uint32_t i = 0; candidates != nullptr && i < out.candidate_count; ++i) {
        const steering_candidate& c = candidates[i];
        sample->candidates.push_back(SAPopSelectionCandidate::fromSteeringCandidate(c));
        VLOG_D(&ld,
               "Candidate %u - IP: %u.%u.%u.%u, name: %s, RTT: %u ms, WNP: %.3g, country: %.2s", i,
               c.ipv4[0], c.ipv4[1], c.ipv4[2], c.ipv4[3], sample->candidates.back().name.c_str(),
               c.rtt, c.weighted_penalty, c.country_code);
      }
      result = SA_POP_SELECTION_SUCCESS;
    }
  } catch (const std::exception& e) {
    VLOG_E(&ld, "Exception during PoP selection: %s", e.what());
    result = SA_POP_SELECTION_FAILURE;
    code = ERR_INTERNAL;
    sample->candidates.clear();
  } catch (...) {
    VLOG_E(&ld, "%s: unknown exception during PoP selection", "executePopSelection");
    result = SA_POP_SELECTION_FAILURE;
    code = ERR_UNKNOWN;
    sample->candidates.clear();
  }
  if (result != SA_POP_SELECTION_SUCCESS) sample->candidates.clear();
  recordSample(std::move(sample), result, result == SA_POP_SELECTION_SUCCESS ? ERR_OK : code,
               started);
  return result;
}

std::unique_ptr<SAPopSelection> SAPopSelection::create(VeskContext* context,
                                                       uint32_t interval_minutes,
                                                       const SAPopSelectionOptions& options) {
  std::unique_ptr<SAPopSelectionWorker> worker = SAPopSelectionWorker::create(context, options);
  if (!worker) return nullptr;
  worker->setIntervalFromConfig(interval_minutes);
  worker->reconcileRunGate(true);
  if (!worker->start()) {
    VLOG_E(&ld, "SAPopSelection: worker thread did not start");
    return nullptr;
  }
  VLOG_I(&ld, "SAPopSelection worker started");
  return std::make_unique<SAPopSelection>(std::move(worker));
}

SAPopSelection::SAPopSelection(std::unique_ptr<SAPopSelectionWorker> worker)
    : worker_(std::move(worker)) {
  VLOG_I(&ld, "SAPopSelection created");
}

SAPopSelection::~SAPopSelection() {
  worker_->stop();
  VLOG_I(&ld, "SAPopSelection destroyed");
}

void SAPopSelectionSlot::onSaPopSelectionTunnelAuthenticated(VeskContext* context) {
  if (context == nullptr) return;
  if (context->tunnel.state != STATE_AUTHENTICATED) {
    VLOG_D(&ld, "VeskContext::onSaPopSelectionTunnelAuthenticated skipped - state is %s",
           vesk_state_name(context->tunnel.state));
    return;
  }
  updateSaPopSelection(context, context->settings.sa_pop_selection_enabled,
                       context->settings.sa_pop_selection_interval_mins);
}

void SAPopSelectionSlot::updateSaPopSelection(VeskContext* context, bool enabled,
                                              uint32_t interval_minutes) {
  if (context == nullptr) return;
  if (context->tunnel.state != STATE_AUTHENTICATED) {
    selection_.reset();
    return;
  }
  if (selection_) {
    selection_->worker().setIntervalFromConfig(interval_minutes);
    selection_->worker().reconcileRunGate(enabled);
    return;
  }
  if (enabled) selection_ = SAPopSelection::create(context, interval_minutes, options_);
}

void SAPopSelectionSlot::stopSaPopSelection() { selection_.reset(); }

void SAPopSelectionSlot::releaseSaPopSelection(VeskContext* context) {
  selection_.reset();
  if (context != nullptr) context->clearConnectArgSnapshot();
}

SAPopSelectionSlot& context_sa_pop_selection(VeskContext* context) {
  if (!context->sa_pop_selection) {
    SAPopSelectionOptions options;
    options.make_steering = make_pop_selection_steering;
    context->sa_pop_selection = std::make_shared<SAPopSelectionSlot>(std::move(options));
    context->drop_steering_state = &steering_release_context_state;
  }
  return *context->sa_pop_selection;
}

namespace {

const VeskContext::PopSelectionHooks kPopSelectionHooks{
    [](VeskContext* context) {
      context_sa_pop_selection(context).onSaPopSelectionTunnelAuthenticated(context);
    },
    [](VeskContext* context, bool enabled, uint32_t interval_minutes) {
      context_sa_pop_selection(context).updateSaPopSelection(context, enabled, interval_minutes);
    },
    [](VeskContext* context) {
      if (context->sa_pop_selection) context->sa_pop_selection->stopSaPopSelection();
    },
};

}  // namespace

void steering_install_pop_selection_hooks(VeskContext* context) {
  if (context != nullptr) context->pop_selection_hooks = &kPopSelectionHooks;
}

void steering_release_context_state(VeskContext* context) {
  if (context == nullptr) return;
  if (context->sa_pop_selection) context->sa_pop_selection->releaseSaPopSelection(context);
  steering_drop_pending_connected_candidate(context);
}
