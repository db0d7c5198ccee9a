/*
 * Turns connectivity updates and fetched configurations into running probes, report uploads,
 * telemetry and hardware metrics. Operations are posted to one loop thread while it serves and run
 * in place otherwise, which keeps the shared state (_sdp_state, _spm_config, the tasks and their
 * actions) in one thread's hands without a lock. An update starts the config fetcher, a fetched
 * configuration comes back through onConfig and rebuilds the probes, and their results gather in
 * _report until the report publisher takes it. stop asks every task to end, waits up to a
 * deadline, then stops the loop and releases or parks the actions.
 */
#include "DEMModule.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "DNSProbe.h"
#include "DemLog.h"
#include "DemLogger.h"
#include "HTTPProbe.h"
#include "HTTPSProbe.h"
#include "PingProbe.h"
#include "PrivateIP.h"
#include "TCPConnectProbe.h"
#include "TaskHelpers.h"
#include "TaskNames.h"
#include "TracerouteProbe.h"
#include "VeskdCommConfig.h"
#include "VeskdCommReport.h"
#include "dem-common.h"

namespace vesk::dem {
namespace {

using Destination = ::proto::SyntheticProbingDestinations;

constexpr std::uint64_t kTelemetryIntervalSeconds = 600;
constexpr std::chrono::milliseconds kStopPoll{10};
constexpr std::chrono::milliseconds kHwStopPoll{50};
constexpr std::chrono::seconds kViewWait{2};
// The largest uint32_t. Both intervals hold it until a real one arrives, so the first real value
// differs from it and is handled as a change.
constexpr uint32_t kUnsetInterval = 4294967295U;

const char* boolText(bool value) { return value ? "true" : "false"; }

// Callers use at(), which throws std::out_of_range for a number without an entry. The places here
// that log a state catch that and drop the line, so a new state needs an entry to show up in the
// log.
const std::unordered_map<int, std::string>& stateNames() {
  static const std::unordered_map<int, std::string> names = {
      {dembus::connected, "connected"},
      {dembus::disconnected, "disconnected"},
      {dembus::in_office, "in_office"},
      {dembus::disconnected_no_sdp_users, "disconnected_no_sdp_users"},
      {dembus::connected_web_only, "connected_web_only"}};
  return names;
}

// Whole seconds print as seconds and all else as milliseconds: 3000 gives "3s", 1500 gives
// "1500ms" and 0 gives "0s".
std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// No id is set here; the destination goes without one unless copyIntervalAndId or the caller adds
// it.
Destination builtInDestination(const std::string& host, ::proto::spm_monitor_type monitor,
                               ::proto::spm_transport_type transport,
                               ::proto::spm_destination_type type, uint32_t interval_user) {
  Destination destination;
  destination.set_host(host);
  destination.set_monitor_type(monitor);
  destination.set_transport(transport);
  destination.set_destination_type(type);
  destination.set_interval_user(interval_user);
  destination.set_dst_port_ho(0);
  return destination;
}

// interval_user and id of a predefined entry, each as present as it is there.
void copyIntervalAndId(const Destination& from, Destination& to) {
  // Absence is copied too: an entry without an interval clears the built-in value, such as the
  // gateway's 30, instead of leaving it in force.
  if (from.has_interval_user()) {
    to.set_interval_user(from.interval_user());
  } else {
    to.clear_interval_user();
  }
  if (from.has_id()) {
    to.set_id(from.id());
  } else {
    to.clear_id();
  }
}

bool usableTunnelAddress(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const uint32_t value = address.to_v4().to_uint();
  return value != 0 && (value & 0xFFFF0000U) != 0xA9FE0000U;  // not 169.254.0.0/16
}

bool usePredefined(const ::proto::SyntheticProbingConfig& config) {
  return config.has_apply_predefined_destinations() && config.apply_predefined_destinations();
}

// Which of the PoP's two pings are made: both, unless a predefined configuration is applied;
// then only those it names, each with the interval and id of its entry (the last entry wins).
struct PopPings {
  bool internet = true;
  bool tunnel = true;
};

PopPings adoptPredefinedPopPings(const ::proto::SyntheticProbingConfig& config,
                                 Destination& internet, Destination& tunnel) {
  // Starts from none rather than from the struct's defaults, so a predefined list without any ICMP
  // entry for the PoP turns both pings off.
  PopPings wanted{false, false};
  for (const Destination& entry : config.predefined_destinations()) {
    if (entry.destination_type() != ::proto::pop_dest || entry.monitor_type() != ::proto::icmp) {
      continue;
    }
    if (entry.transport() == ::proto::tunnel) {
      DEM_LOG(kProbeLogger, info, "destination pop (tunnel) Updating interval to: {}",
              entry.interval_user());
      wanted.tunnel = true;
      copyIntervalAndId(entry, tunnel);
    } else if (entry.transport() == ::proto::internet) {
      DEM_LOG(kProbeLogger, info, "destination pop (internet) Updating interval to: {}",
              entry.interval_user());
      wanted.internet = true;
      copyIntervalAndId(entry, internet);
    }
  }
  return wanted;
}

}  // namespace

boost::asio::ip::address to_ip(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    // The socket address holds network byte order and address_v4 takes host order, hence ntohl.
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    // The scope is fixed at 0, so comparing two results compares the address bytes alone.
    return boost::asio::ip::address_v6(bytes, 0);
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(&address);
  if (std::all_of(raw, raw + sizeof(address), [](unsigned char b) { return b == 0; })) {
    DEM_LOG(kMainLogger, trace, "empty address");
  } else {
    DEM_LOG(kMainLogger, warn, "Bad addr family: {}", address.ss_family);
  }
  return boost::asio::ip::address_v4::any();
}

// Throws std::out_of_range when the state has no name. The PoP id is printed as a signed number,
// so 4294967295 shows as -1, the same reading by which updateOnLoop decides whether the id names a
// PoP.
std::string sdpStateText(const SdpState& state) {
  return fmt::format(
      "state[{}]; conf interval[{}]; OOT_GW[{}]; OOTinterface[{}]; tunnel interface[{}]; POP[{}]; "
      "POP ID[{}]; POP SRV ADDR [{}]",
      stateNames().at(static_cast<int>(state.tunnel_state)), state.configure_interval,
      to_ip(state.oot_gw_address).to_string(), to_ip(state.oot_adapter_address).to_string(),
      to_ip(state.tunnel_interface_address).to_string(), to_ip(state.pop_address).to_string(),
      static_cast<int32_t>(state.pop_id), to_ip(state.pop_service_address).to_string());
}

// Of the named states only these two count as disconnected, so going from one of them to in_office
// or connected_web_only starts the config fetcher just as connected does.
bool isDisconnectedState(int tunnel_state) {
  return tunnel_state == dembus::disconnected || tunnel_state == dembus::disconnected_no_sdp_users;
}

// Members are initialised in the order of their declaration, and _probe_mgr is built from
// *_context, so _context has to stay declared before it.
DEMModule::DEMModule(TelemetrySender send_telemetry, DEMModuleOptions options)
    : _context(std::make_unique<DualContext>()),
      _probe_mgr(std::make_shared<ProbeMgr>(*_context)),
      _report(std::make_unique<Report>()),
      _send_telemetry_cb(std::move(send_telemetry)),
      _options(std::move(options)) {
  // Starting out disconnected and disabled makes the first connected update a transition and the
  // first enabled configuration a "disabled -> enabled" one; those are the branches that start the
  // tasks.
  _sdp_state.tunnel_state = dembus::disconnected;
  _sdp_state.configure_interval = kUnsetInterval;
  _spm_config.set_enabled(false);
  _spm_config.set_report_interval(kUnsetInterval);
}

// An exception that leaves a destructor ends the process, so whatever stop throws is caught and
// logged here.
DEMModule::~DEMModule() {
  if (_running) {
    try {
      stop();
    } catch (const std::exception& e) {
      DEM_LOG(kMainLogger, err, "stop failed: {}", e.what());
    } catch (...) {
      DEM_LOG(kMainLogger, err, "stop failed with an unknown exception");
    }
  }
}

// The catch sits inside the wrapper, so a failing operation neither unwinds the loop thread nor
// reaches the caller. While the loop serves, the method returns before the work has run; before
// start and after stop the work is done by the time it returns.
void DEMModule::onModuleThread(std::function<void()> work) {
  auto guarded = [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      DEM_LOG(kMainLogger, err, "module operation failed: {}", e.what());
    } catch (...) {
      DEM_LOG(kMainLogger, err, "module operation failed with an unknown exception");
    }
  };
  if (_loop_serving) {
    boost::asio::post(_context->ioContext(), std::move(guarded));
  } else {
    guarded();
  }
}

// Stores the identity and opens the log, nothing more. It belongs before start, because start
// hands _device_id and _device_name to the report sink it builds.
void DEMModule::init(uint64_t device_id, const std::filesystem::path& log_directory,
                     const std::string& version, bool from_service,
                     const std::optional<std::string>& device_name,
                     const std::optional<std::filesystem::path>& work_folder) {
  _device_id = device_id;
  _device_name = device_name;
  _work_folder = work_folder;
  _from_service = from_service;
  const std::filesystem::path directory =
      log_directory.empty() ? executablePath().parent_path() : log_directory;
  // The application hands this one for a directory it refused: run without a log file rather
  // than try to make files below it.
  if (directory != kNoLogDirectory) {
    setupDemLogger(directory, from_service ? "_svc" : "");
    // Remembered so that stop shuts the logger down only when this call set it up.
    _logger_set_up = true;
  }
  if (from_service) {
    DEM_LOG(kMainLogger, info, " ============= DEM running from service ============= ");
  } else {
    DEM_LOG(kMainLogger, info, " ========= DEM running inside SDP monolithic ========= ");
  }
  DEM_LOG(kMainLogger, info, "DeviceID [{}] Version:[{}]", device_id, version);
}

void DEMModule::start() {
  if (_from_service) {
    DEM_LOG(kMainLogger, info, " ============= DEM start from service ============= ");
  } else {
    DEM_LOG(kMainLogger, info, " ========= DEM start inside SDP monolithic ========= ");
  }
  // Two nulls make createConfigFetcher and createReportPublisher choose the source and the sink
  // themselves.
  start(nullptr, nullptr);
}

void DEMModule::start(std::shared_ptr<ICommConfig> config, std::unique_ptr<ICommReport> report) {
  // Shared with stop: the check and the change of _running happen under one lock, so two
  // concurrent starts cannot both build the tasks.
  std::lock_guard lock(_mutex);
  DEM_LOG(kMainLogger, info, "DEMModule::start: _spm_enabled={}", boolText(_spm_enabled));
  if (_running) {
    DEM_LOG(kMainLogger, info, "DEM module already running");
    return;
  }
  // With the switch off the loop still runs, but there is no fetcher and no publisher, and turning
  // the switch on later creates none. spm_enabled therefore has to come before start.
  if (_spm_enabled) {
    // Telemetry is created first because the fetcher and the report publisher are both given
    // _telemetry when they are built.
    createTelemetryPublisher();
    createConfigFetcher(std::move(config));
    createReportPublisher(std::move(report));
  }
  // _running is set before the loop runs, so that its first handlers do not take the module for
  // stopped. _loop_serving follows the run, since from then on operations are posted instead of
  // run in place.
  _running = true;
  _context->run();
  _loop_serving = true;
  try {
    std::ostringstream id;
    id << _context->threadId();
    DEM_LOG(kMainLogger, info, "Running loop tid: {}", id.str());
  } catch (const std::exception& e) {
    DEM_LOG(kMainLogger, err, "Running loop: {}", e.what());
  }
}

void DEMModule::createTelemetryPublisher() {
  _telemetry =
      std::make_shared<ClientCommTelemetry>(_send_telemetry_cb, [this] { return stateSnapshot(); });
  _telemetry_publisher =
      std::make_unique<TelemetryPublisher>(*_context, *_telemetry, kTelemetryIntervalSeconds);
  _telemetry_task = std::make_unique<Task>(*_telemetry_publisher);
  DEM_LOG(kMainLogger, info, "{}: Done", "createTelemetryPublisher");
}

void DEMModule::createConfigFetcher(std::shared_ptr<ICommConfig> config) {
  // Overwriting a fetcher whose run is still suspended would free it under that run, so the old
  // pair is released or parked first.
  if (_get_config_task) {
    DEM_LOG(kMainLogger, info, "Stopping previous config_task");
    _get_config_task->requestStop();
    releaseOrPark(_get_config_task, _config_fetcher);
  }
  if (!config) {
    // The order of choice is the caller's source, the factory in _options, then VeskdCommConfig.
    // The last two are built with the effective private-address setting; later changes reach the
    // fetcher through applyTunnelApiIgnorePrivateIp.
    config = _options.config_source
                 ? _options.config_source(_tunnel_api_ignore_private_ip_effective)
                 : std::make_shared<VeskdCommConfig>(_tunnel_api_ignore_private_ip_effective);
  }
  _config_fetcher = std::make_unique<GetConfigAction>(
      *_context, std::move(config), configureInterval(),
      [this](Config delivered) {
        // A source that answers without suspending delivers inside the task's start, which may
        // be in the middle of an update: the delivery waits for the running operation to end.
        boost::asio::post(_context->ioContext(),
                          [this, delivered = std::move(delivered)] { onConfig(delivered); });
      },
      _telemetry);
  _get_config_task = std::make_unique<Task>(*_config_fetcher);
  DEM_LOG(kMainLogger, info, "{}: Done", "createConfigFetcher");
}

// The raw value stays in _sdp_state, so change checks compare what the bus sent, and the floor
// applies just to what the fetcher is given.
uint64_t DEMModule::configureInterval() const {
  // The bus carries 0 for an absent interval; back-to-back fetches would hammer the API.
  return static_cast<uint64_t>(intervalWithFloor(_sdp_state.configure_interval,
                                                 kModuleIntervalFloor, kMainLogger,
                                                 "configure_interval")
                                   .count());
}

void DEMModule::initiateConfigFetcher() {
  const bool present = static_cast<bool>(_get_config_task);
  DEM_LOG(kMainLogger, info, "{}: isRunning={}, isStopped={}, interval={}", "initiateConfigFetcher",
          boolText(present && _get_config_task->isRunning()),
          boolText(!present || _get_config_task->isStopped()), _sdp_state.configure_interval);
  // A fetcher that already runs is left alone, which lets every update that stays connected call
  // this. Its interval needs no care then, because spmHandleUpdate has passed a changed one on
  // before.
  if (!_running || isDisconnectedState(_sdp_state.tunnel_state) || !_get_config_task ||
      !_config_fetcher || _get_config_task->isRunning()) {
    return;
  }
  _config_fetcher->setInterval(configureInterval());
  DEM_LOG(kMainLogger, info, "start task: _get_config_task");
  _get_config_task->start();
}

void DEMModule::initiateReportPublisher() {
  const bool present = static_cast<bool>(_report_task);
  DEM_LOG(kMainLogger, info, "{}: isRunning={}, isStopped={}, interval={}",
          "initiateReportPublisher", boolText(present && _report_task->isRunning()),
          boolText(!present || _report_task->isStopped()), _spm_config.report_interval());
  // Set ahead of the early return, so a publisher that is not started now has the right interval
  // once it is.
  reportSetInterval(_spm_config.report_interval());
  if (!_running || isDisconnectedState(_sdp_state.tunnel_state)) return;
  if (_report_task) _report_task->start();
}

void DEMModule::initiateTelemetryPublisher() {
  if (!_telemetry_publisher || !_telemetry_task) {
    DEM_LOG(kMainLogger, debug, "Telemetry publisher not initialized");
    return;
  }
  DEM_LOG(kMainLogger, info, "{}: isRunning={}, isStopped={}, interval={}",
          "initiateTelemetryPublisher", boolText(_telemetry_task->isRunning()),
          boolText(_telemetry_task->isStopped()), kTelemetryIntervalSeconds);
  if (!_running || isDisconnectedState(_sdp_state.tunnel_state)) return;
  _telemetry_task->start();
}

// The set is rebuilt as a whole, not patched: a probe gets its destination and interface addresses
// when it is constructed, so a change of either needs new probes. Old ones are stopped even when
// the module is no longer running.
void DEMModule::initiateProbes() {
  DEM_LOG(kMainLogger, info, "initiating probes");
  _probe_mgr->stopRunningProbes();
  if (!_running) return;
  createProbes();
  _probe_mgr->startPendingProbes();
}

// Leaves the config fetcher out on purpose of its callers: while probing is off in the office or
// by configuration, the next fetch is what can turn it on again. Callers that go disconnected stop
// the fetcher themselves.
void DEMModule::stopMonitoringTasks() {
  if (_report_task) _report_task->requestStop();
  if (_telemetry_task) _telemetry_task->requestStop();
}

// This only asks; the runs end later, and waitForAllTasksToStop watches for that. It serves the
// end of the whole module, so the probe manager is shut down here, where the other paths call
// stopRunningProbes.
void DEMModule::requestStops() {
  if (_get_config_task) _get_config_task->requestStop();
  stopMonitoringTasks();
  stopHardwareCounters();
  _probe_mgr->shutdown();
}

void DEMModule::stop() {
  DEM_LOG(kMainLogger, info, "DemModule::{}", "stop");
  {
    std::lock_guard lock(_mutex);
    if (!_running) {
      DEM_LOG(kMainLogger, info, "DEM module already stopped");
      return;
    }
    // Turned off before anything else, so operations still queued on the loop find the module
    // stopped. The lock is let go before the waits, so a second stop returns at once instead of
    // blocking on the first.
    _running = false;
  }
  DEM_LOG(kMainLogger, info, "DEM Module Stopping...");
  // One deadline covers both waits below: with a stop_timeout of 5 s, if the posted stops take 2
  // s, the tasks have 3 s left to end.
  const auto deadline = std::chrono::steady_clock::now() + _options.stop_timeout;
  if (_loop_serving) {
    // Behind every operation already posted, so none of them starts a task after the stops.
    auto done = std::make_shared<std::promise<void>>();
    // The handler shares the promise, because the wait can time out and leave this scope while the
    // handler is still queued.
    std::future<void> stopped = done->get_future();
    boost::asio::post(_context->ioContext(), [this, done] {
      try {
        requestStops();
      } catch (...) {  // the wait below sees what did not stop
      }
      // Reached after a caught exception as well, so a failing stop request does not make the
      // waiter sit out the whole deadline.
      done->set_value();
    });
    stopped.wait_until(deadline);
  } else {
    requestStops();
  }
  // The order counts. Tasks need a serving loop to finish, so the wait precedes the context's
  // stop; the actions are released after the context has stopped; and the logger goes last, since
  // releasing may still log a parked task.
  waitForAllTasksToStop(deadline);
  _context->stop();
  _loop_serving = false;
  DEM_LOG(kMainLogger, info, "DEM Module Stopped");
  releaseActions();
  if (_logger_set_up) {
    shutdownDemLogger();
    _logger_set_up = false;
  }
}

// A task that was not created counts as stopped. The retired hardware runs in _hw_stopping are
// included, so stop waits for them like for the rest.
bool DEMModule::allTasksStopped() {
  const auto stopped = [](const std::unique_ptr<Task>& task) { return !task || task->isStopped(); };
  return stopped(_get_config_task) && stopped(_report_task) && stopped(_telemetry_task) &&
         stopped(_hw_metric_task) && _probe_mgr->allProbesStopped() &&
         std::all_of(_hw_stopping.begin(), _hw_stopping.end(),
                     [&](const StoppingHardwareTask& entry) { return stopped(entry.task); });
}

void DEMModule::waitForAllTasksToStop(std::chrono::steady_clock::time_point deadline) {
  while (!allTasksStopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStopPoll);
  }
  // Asked once more because the last task may have ended just as the deadline passed; the warning
  // is then left out.
  if (allTasksStopped()) return;
  DEM_LOG(kMainLogger, warn,
          "waitForAllTasksToStop: timed out after {}; some tasks may still have in-flight async "
          "operations",
          durationText(_options.stop_timeout));
}

// Owner is whichever smart pointer holds the action, unique for the fetcher and the publishers,
// shared for the hardware action. On both paths the caller's two pointers end up empty, so the
// slots can take a new pair after the next start.
template <typename Owner>
void DEMModule::releaseOrPark(std::unique_ptr<Task>& task, Owner& action) {
  if (!task || task->isStopped()) {
    // The task goes before the action it was built on.
    task.reset();
    action.reset();
    return;
  }
  // Its run is still suspended in the context: the action must outlive that.
  DEM_LOG(kMainLogger, warn, "{} did not stop; kept until the module is destroyed",
          task->typeName());
  _parked.emplace_back(std::move(task));
  if (action) _parked.emplace_back(std::move(action));
}

void DEMModule::releaseActions() {
  releaseOrPark(_hw_metric_task, _hw_metric_action);
  for (StoppingHardwareTask& entry : _hw_stopping) releaseOrPark(entry.task, entry.action);
  _hw_stopping.clear();
  // The sweep timer's handler is dropped with the stopped context and cannot clear the flag
  // itself. Left set, it would keep sweepStoppingHardwareTasks from arming a timer after the next
  // start.
  _hw_sweep_armed = false;
  releaseOrPark(_get_config_task, _config_fetcher);
  releaseOrPark(_report_task, _report_publisher);
  if (_telemetry_task && !_telemetry_task->isStopped()) {
    // The publisher reaches the sink by reference.
    _parked.emplace_back(_telemetry);
    releaseOrPark(_telemetry_task, _telemetry_publisher);
  }
}

// The connectivity state machine.

void DEMModule::update(const DemSdpState& state, bool traceroute_enabled) {
  // The state is captured by copy, because the caller's record may be gone before the loop gets to
  // the work.
  onModuleThread([this, state, traceroute_enabled] { updateOnLoop(state, traceroute_enabled); });
}

void DEMModule::updateOnLoop(SdpState state, bool traceroute_enabled) {
  if (!_running || !_spm_enabled) {
    DEM_LOG(kMainLogger, info, "update called while not running/enabled");
    return;
  }
  if (state.oot_interface_mac_address) {
    // A malformed or all-zero text becomes no address at all. What remains has one spelling, so
    // AA-BB-CC-DD-EE-FF followed by aa:bb:cc:dd:ee:ff is not taken for a change and does not
    // restart the probes.
    state.oot_interface_mac_address = normalizeMacAddress(*state.oot_interface_mac_address);
  }
  // Stored before the other steps, which read _sdp_state; the old record is kept so that they can
  // tell a transition from a repeat.
  const SdpState previous = std::exchange(_sdp_state, std::move(state));
  _isTracerouteEnabled = traceroute_enabled;
  // Comes after the new state and the traceroute switch are in place, because the sink gets both
  // through stateSnapshot.
  if (_telemetry) _telemetry->sendSdpUpdateEvent();
  try {
    const std::string text = sdpStateText(_sdp_state);
    DEM_LOG(kMainLogger, info, "{} {}", "update", text);
  } catch (const std::exception&) {  // a state without a name: the line is dropped
  }
  // Stands before the early return below, so the private-address setting is also settled on
  // updates that stay disconnected.
  applyTunnelApiIgnorePrivateIp();
  // A change between the two disconnected states ends here too. The new record is kept, and an
  // interval that came with it reaches the fetcher when initiateConfigFetcher next starts it.
  if (isDisconnectedState(previous.tunnel_state) && isDisconnectedState(_sdp_state.tunnel_state)) {
    DEM_LOG(kMainLogger, info, "disconnected -> disconnected returning");
    return;
  }
  DEM_LOG(kMainLogger, info,
          "DEMModule::update: _spm_enabled={}, _hw_enabled={}, _isTracerouteEnabled={}",
          boolText(_spm_enabled), boolText(_hw_enabled), boolText(_isTracerouteEnabled));
  if (_spm_enabled) spmHandleUpdate(previous);
  // Identifiers of 2^31 and more arrive as negative numbers and name no PoP.
  if (static_cast<int32_t>(_sdp_state.pop_id) >= 0) reportSetPopId(_sdp_state.pop_id);
  if (_hw_enabled) hardwareHandleUpdate(previous);
}

void DEMModule::spmHandleUpdate(const SdpState& previous) {
  const SdpState& now = _sdp_state;
  if (previous.configure_interval != now.configure_interval && _spm_enabled) {
    DEM_LOG(kMainLogger, info, "get_conf_interval changed to {}", now.configure_interval);
    if (_config_fetcher) _config_fetcher->setInterval(configureInterval());
  }
  // Going down stops the probes and every task including the fetcher, but _spm_config is kept, so
  // a reconnect can start probing from it without waiting for a fetch.
  if (!isDisconnectedState(previous.tunnel_state) && isDisconnectedState(now.tunnel_state)) {
    if (_spm_enabled) {
      _probe_mgr->stopRunningProbes();
      if (_get_config_task) _get_config_task->requestStop();
      stopMonitoringTasks();
    }
    // A run that has not ended is retired and leaves the slot empty, so the second stop request,
    // made by hardwareHandleUpdate for the same transition, then finds nothing to do.
    if (_hw_enabled) stopHardwareCounters();
    DEM_LOG(kMainLogger, info, "connected/office -> disconnected returning");
    return;
  }
  // Done on any change of state, connected to in_office for instance, and ahead of
  // initiateConfigFetcher, so that a fetch started there already works with the reset revision.
  if (previous.tunnel_state != now.tunnel_state && _config_fetcher) {
    _config_fetcher->resetRevision();
  }
  initiateConfigFetcher();
  const bool oot_changed = to_ip(previous.oot_adapter_address) != to_ip(now.oot_adapter_address);
  const bool mac_changed = previous.oot_interface_mac_address != now.oot_interface_mac_address;
  const bool tunnel_changed =
      to_ip(previous.tunnel_interface_address) != to_ip(now.tunnel_interface_address);
  // A reconnect can bring back the very same addresses and MAC, which the other three flags would
  // miss, yet the tasks stopped at the disconnect have to start again.
  const bool connected_transition =
      isDisconnectedState(previous.tunnel_state) && !isDisconnectedState(now.tunnel_state);
  // Nothing else restarts the probes from here: a new gateway address, PoP address or traceroute
  // switch alone is picked up at the next rebuild.
  if (!oot_changed && !mac_changed && !tunnel_changed && !connected_transition) return;
  // With probing off the start is left to onNewSpmConfig, which begins everything on "disabled ->
  // enabled".
  if (!_spm_config.enabled()) return;
  DEM_LOG(kMainLogger, info,
          "restarting probes/reporting: oot_changed={} mac_changed={} tunnel_changed={} "
          "connected_transition={}",
          boolText(oot_changed), boolText(mac_changed), boolText(tunnel_changed),
          boolText(connected_transition));
  initiateReportPublisher();
  initiateTelemetryPublisher();
  initiateProbes();
}

void DEMModule::hardwareHandleUpdate(const SdpState& previous) {
  if (_hw_metric_action) {
    // The handler has its own copies of the values and a shared hold on the action, so it stays
    // valid even if the module replaces the action before it runs.
    boost::asio::post(_hw_metric_action->executor(),
                      [action = _hw_metric_action, mac = _sdp_state.oot_interface_mac_address,
                       name = _sdp_state.oot_interface_name] {
                        action->setMacAddress(mac);
                        action->setInterfaceName(name);
                      });
  }
  const bool was_disconnected = isDisconnectedState(previous.tunnel_state);
  const bool is_disconnected = isDisconnectedState(_sdp_state.tunnel_state);
  if (was_disconnected && !is_disconnected) {
    DEM_LOG(kMainLogger, info, "disconnected -> connected/office (start) returning");
    startHardwareCounters();
  } else if (!was_disconnected && is_disconnected) {
    DEM_LOG(kMainLogger, info, "connected/office -> disconnected (stop) returning");
    stopHardwareCounters();
  } else if (!_spm_config.enabled()) {
    // Reached only from connected to connected, since updateOnLoop returns early when both states
    // are disconnected. The counters depend on the probing configuration as well as on their own
    // switch.
    DEM_LOG(kMainLogger, info, "Disabled on configuration");
    stopHardwareCounters();
  }
}

// The effective value is the requested one or, failing that, whether the module is connected: off
// and disconnected gives false, off and connected gives true, and on gives true in every state.
void DEMModule::applyTunnelApiIgnorePrivateIp() {
  bool ignore = true;
  if (!_tunnel_api_ignore_private_ip) {
    if (isDisconnectedState(_sdp_state.tunnel_state)) {
      ignore = false;
    } else {
      DEM_LOG(kMainLogger, info, "tunnel connected - forcing tunnel_api_ignore_private_ip on");
    }
  }
  // Existing objects are told of a change only; those built later receive the effective value in
  // their constructors.
  if (ignore == _tunnel_api_ignore_private_ip_effective) return;
  _tunnel_api_ignore_private_ip_effective = ignore;
  if (_config_fetcher) _config_fetcher->setTunnelApiIgnorePrivateIp(ignore);
  reportSetIgnorePrivateIp(ignore);
  if (_hw_metric_action) _hw_metric_action->setTunnelApiIgnorePrivateIp(ignore);
}

// The hardware counters and the switches.

void DEMModule::start_hardware_counters() {
  onModuleThread([this] { startHardwareCounters(); });
}

void DEMModule::stop_hardware_counters() {
  onModuleThread([this] { stopHardwareCounters(); });
}

// A start needs the switch, an enabled configuration and a collector, which arrive independently
// and in no fixed order. The paths that bring one of them call this, and the call that finds all
// three gets through.
void DEMModule::startHardwareCounters() {
  if (!_hw_enabled) {
    DEM_LOG(kMainLogger, info, "Don't start HW Collector hwEnabled: {}", _hw_enabled);
    return;
  }
  if (!_spm_config.enabled()) {
    DEM_LOG(kMainLogger, info, "Don't start HW Collector configuration flag: {}",
            _spm_config.enabled());
    return;
  }
  if (!_hw_metric_action) {
    DEM_LOG(kMainLogger, warn, "start_hardware_counters called with no valid HW collector");
    return;
  }
  // The slot is empty after a stop has retired the task; the action is kept and used again for the
  // new one.
  if (!_hw_metric_task) {
    DEM_LOG(kMainLogger, info, "creating HW collector task");
    _hw_metric_task = std::make_unique<Task>(*_hw_metric_action);
  }
  // Without this, each further enabled configuration would apply the first-run delay again to a
  // collector that is already working.
  if (_hw_metric_task->isRunning()) return;
  DEM_LOG(kMainLogger, info, "Starting HW Collector");
  _hw_metric_action->delayFirstRun();
  _hw_metric_task->start();
}

void DEMModule::stopHardwareCounters() {
  DEM_LOG(kMainLogger, info, "Stopping HW Collector");
  if (!_hw_metric_task) return;
  _hw_metric_task->requestStop();
  // When stop has already cleared _running, the task stays in its slot, where allTasksStopped
  // watches it and releaseActions parks it if it does not end.
  if (_running && _hw_metric_action && !_hw_metric_task->isStopped()) retireHardwareTask();
}

// The task leaves the module's slot, so that a start right after builds a fresh one, but its
// action stays alive until its run reports stopped. The run holds the action only: one held
// entry per action is enough, however often a restart came before a run ended.
void DEMModule::retireHardwareTask() {
  const bool held = std::any_of(
      _hw_stopping.begin(), _hw_stopping.end(),
      [&](const StoppingHardwareTask& entry) { return entry.action == _hw_metric_action; });
  if (held) {
    _hw_metric_task.reset();
  } else {
    _hw_stopping.push_back({std::move(_hw_metric_task), _hw_metric_action});
  }
  sweepStoppingHardwareTasks();
}

void DEMModule::sweepStoppingHardwareTasks() {
  std::erase_if(_hw_stopping, [](const StoppingHardwareTask& entry) {
    return !entry.task || entry.task->isStopped();
  });
  // One timer at a time: while an entry is left, its handler comes back here every 50 ms and arms
  // the next. Without a serving loop the handler could not run, so none is armed.
  if (_hw_stopping.empty() || _hw_sweep_armed || !_loop_serving) return;
  _hw_sweep_armed = true;
  // The timer lives in the handler: a stopped context drops both, and stop parks what is left.
  auto timer = std::make_shared<boost::asio::steady_timer>(_context->ioContext(), kHwStopPoll);
  timer->async_wait([this, timer](const boost::system::error_code& error) {
    // Cleared before the sweep is called again, or that call would believe a timer is pending and
    // arm none.
    _hw_sweep_armed = false;
    if (!error) sweepStoppingHardwareTasks();
  });
}

void DEMModule::init_hardware_counters(std::optional<uint32_t> upload_interval_sec,
                                       std::shared_ptr<perf::CounterCollector> counters,
                                       std::shared_ptr<NetworkAdapterCollector> adapters) {
  // Checked on the calling thread before anything is posted, so a null collector leaves an earlier
  // action and its task untouched.
  if (!counters) {
    DEM_LOG(kMainLogger, err, "Cannot initialize HW counters without a counter collector");
    return;
  }
  // mutable lets the body move the captured pointers on; the work runs once, so the emptied
  // captures are not missed.
  onModuleThread([this, upload_interval_sec, counters = std::move(counters),
                  adapters = std::move(adapters)]() mutable {
    initHardwareCounters(upload_interval_sec, std::move(counters), std::move(adapters));
  });
}

void DEMModule::initHardwareCounters(std::optional<uint32_t> upload_interval_sec,
                                     std::shared_ptr<perf::CounterCollector> counters,
                                     std::shared_ptr<NetworkAdapterCollector> adapters) {
  // The old run is stopped and its task let go before the action is replaced. If the run is still
  // suspended, _hw_stopping keeps the old action alive while the new one is built.
  stopHardwareCounters();
  // A task the stop left in place (the module is not running) must not be freed mid-run.
  if (_hw_metric_task && !_hw_metric_task->isStopped()) retireHardwareTask();
  _hw_metric_task.reset();
  const std::optional<std::int64_t> interval =
      upload_interval_sec ? std::optional<std::int64_t>(*upload_interval_sec) : std::nullopt;
  _hw_metric_action = std::make_shared<HWMetricAction>(
      *_context, std::move(counters), std::move(adapters), _device_id, _device_name, interval,
      _tunnel_api_ignore_private_ip_effective, _options.hw_metrics_api.value_or(tunnelApiHost()));
  // Both are set right away, because hardwareHandleUpdate would hand them over only with the next
  // update.
  _hw_metric_action->setMacAddress(_sdp_state.oot_interface_mac_address);
  _hw_metric_action->setInterfaceName(_sdp_state.oot_interface_name);
  _hw_metric_task = std::make_unique<Task>(*_hw_metric_action);
  // Takes effect if the switch and the configuration already allow it; otherwise the new task
  // waits in its slot for a later call.
  startHardwareCounters();
}

// Changes the switch alone: no task is started or stopped here, and updates are ignored while it
// is off.
void DEMModule::spm_enabled(bool enabled) {
  onModuleThread([this, enabled] { _spm_enabled = enabled; });
}

void DEMModule::hw_enabled(bool enabled) {
  onModuleThread([this, enabled] {
    _hw_enabled = enabled;
    DEM_LOG(kMainLogger, info, "hw_enabled set to {}", enabled);
    // While disconnected the start is left to the update that connects, through
    // hardwareHandleUpdate.
    if (!enabled || isDisconnectedState(_sdp_state.tunnel_state)) return;
    try {
      DEM_LOG(kMainLogger, info, "about to start hardware_counters with tunnel_state {}",
              stateNames().at(static_cast<int>(_sdp_state.tunnel_state)));
    } catch (const std::exception&) {
    }
    startHardwareCounters();
  });
}

void DEMModule::pop_probe_enabled(bool out_of_tunnel, bool in_tunnel) {
  onModuleThread([this, out_of_tunnel, in_tunnel] {
    bool changed = false;
    if (out_of_tunnel != _pop_probe_out_tunnel) {
      _pop_probe_out_tunnel = out_of_tunnel;
      DEM_LOG(kMainLogger, info, "pop_probe_enabled_out_tunnel set to {}", out_of_tunnel);
      changed = true;
    }
    if (in_tunnel != _pop_probe_in_tunnel) {
      _pop_probe_in_tunnel = in_tunnel;
      DEM_LOG(kMainLogger, info, "pop_probe_enabled_in_tunnel set to {}", in_tunnel);
      changed = true;
    }
    // One rebuild serves both switches, and repeating the same pair restarts nothing. With probing
    // off the new values simply wait for the next createProbes.
    if (changed && _spm_config.enabled()) initiateProbes();
  });
}

void DEMModule::update_device_id(uint64_t device_id) {
  onModuleThread([this, device_id] {
    if (device_id == _device_id) return;
    // Kept even when there is no action or publisher to tell, since the next ones are built with
    // it.
    _device_id = device_id;
    if (_hw_metric_action) _hw_metric_action->setDeviceId(device_id);
    reportSetDeviceId(device_id);
  });
}

void DEMModule::tunnel_api_ignore_private_ip(bool enabled) {
  onModuleThread([this, enabled] {
    _tunnel_api_ignore_private_ip = enabled;
    applyTunnelApiIgnorePrivateIp();
  });
}

// Reads loop state without a lock, so it has to be called on the loop thread or while no loop
// serves.
StateSnapshot DEMModule::stateSnapshot() const {
  return StateSnapshot{static_cast<std::int32_t>(_sdp_state.tunnel_state), _isTracerouteEnabled,
                       _from_service};
}

// The probe set.

template <typename P>
void DEMModule::queueProbe(const Destination& destination, ProbeBase::ResultCallback callback,
                           const std::string& place) {
  // Only a host written as an address is judged here; a host that is no address literal goes
  // through.
  if (const auto literal = addressLiteral(destination.host());
      literal && !isProbeableAddress(*literal)) {
    DEM_LOG(kProbeLogger, warn, "Not probing {}: its host is an address of this machine itself",
            place);
    return;
  }
  // These addresses are fixed for the probe's life, which is why spmHandleUpdate rebuilds the set
  // when either of them changes.
  const InterfaceAddresses interfaces{to_ip(_sdp_state.oot_adapter_address),
                                      to_ip(_sdp_state.tunnel_interface_address)};
  // A destination whose probe cannot be constructed is logged and left out, so one bad entry does
  // not cost the others.
  try {
    auto probe = std::make_shared<P>(*_context, interfaces, destination, std::move(callback));
    probe->setPlace(place);
    // Recorded after the construction, so an entry that was refused does not show up in view().
    _probe_set.push_back(BuiltProbe{std::string(taskTypeName<P>), destination});
    _probe_mgr->addPendingProbe(std::make_shared<Task>(std::move(probe)));
  } catch (const std::exception& e) {
    DEM_LOG(kMainLogger, err, "Failed to create probe: {}", e.what());
  }
}

// Makes the callback through which a probe delivers. An empty result is dropped. The MAC is read
// when the result arrives, not when the probe is built, so it is the one from the latest update.
ProbeBase::ResultCallback DEMModule::resultRoute(int32_t transport, bool with_mac) {
  return [this, transport, with_mac](ProbeResult result) {
    if (!result) return;
    addProbeResult(transport, *result,
                   with_mac ? _sdp_state.oot_interface_mac_address : std::nullopt);
  };
}

// Works like resultRoute, but puts the PoP id into a copy of the ping statistics, again read on
// arrival. A result of any other kind in the variant is dropped.
ProbeBase::ResultCallback DEMModule::popPingRoute(int32_t transport) {
  return [this, transport](ProbeResult result) {
    if (!result) return;
    const auto* stats = std::get_if<::proto::wan_monitor_dst_stats>(&*result);
    if (!stats) return;
    ::proto::wan_monitor_dst_stats withPop = *stats;
    withPop.set_pop_id(_sdp_state.pop_id);
    addProbeResult(transport, withPop, _sdp_state.oot_interface_mac_address);
  };
}

// Queues the PoP's pings, the gateway and the configured destinations in this order. Nothing is
// sent yet: initiateProbes starts the queued probes afterwards.
void DEMModule::createProbes() {
  DEM_LOG(kMainLogger, info, "creating Probes");
  _probe_set.clear();
  if (_pop_probe_out_tunnel || _pop_probe_in_tunnel) createPingPopProbe();
  Destination gateway =
      builtInDestination(to_ip(_sdp_state.oot_gw_address).to_string(), ::proto::icmp,
                         ::proto::internet, ::proto::lan_gw_dest, 30);
  // Without an applied predefined list the gateway is pinged with the built-in interval of 30.
  // With one, it is pinged only if the list has an ICMP entry for it, whose interval and id
  // replace the built-in ones. The first such entry counts here, whereas for the PoP's pings the
  // last one does.
  bool build_gateway = true;
  if (usePredefined(_spm_config)) {
    const auto& entries = _spm_config.predefined_destinations();
    const auto found = std::find_if(entries.begin(), entries.end(), [](const Destination& entry) {
      return entry.destination_type() == ::proto::lan_gw_dest &&
             entry.monitor_type() == ::proto::icmp;
    });
    build_gateway = found != entries.end();
    if (build_gateway) {
      DEM_LOG(kProbeLogger, info, "predefined GW, Updating interval to: {}",
              found->interval_user());
      copyIntervalAndId(*found, gateway);
    }
  }
  const auto build = [this](const Destination& destination, const std::string& place) {
    DEM_LOG(kProbeLogger, info, "{}", destination.ShortDebugString());
    createProbe(destination, place);
  };
  if (build_gateway) build(gateway, "the gateway");
  // Counts every entry, including those createProbe then skips, so the number in the log is the
  // entry's place in the configuration, starting at 1.
  int position = 0;
  for (const Destination& destination : _spm_config.destinations()) {
    build(destination, fmt::format("the configured destination {}", ++position));
  }
}

void DEMModule::createPingPopProbe() {
  const int state = _sdp_state.tunnel_state;
  // Returning here also leaves out the predefined traceroutes to the PoP, so in the office neither
  // they nor the pings are queued.
  if (state != dembus::connected && state != dembus::connected_web_only) {
    DEM_LOG(kProbeLogger, warn, "skip pop probe creation - invalid state");
    return;
  }
  const std::string pop_host = to_ip(_sdp_state.pop_address).to_string();
  // The two pings have different targets: the one outside the tunnel goes to pop_address, the one
  // inside it to pop_service_address.
  Destination internet =
      builtInDestination(pop_host, ::proto::icmp, ::proto::internet, ::proto::pop_dest, 60);
  Destination tunnel = builtInDestination(to_ip(_sdp_state.pop_service_address).to_string(),
                                          ::proto::icmp, ::proto::tunnel, ::proto::pop_dest, 60);
  // Both the configuration and the switches must agree. With out_of_tunnel on, in_tunnel off and a
  // predefined list that names only the tunnel ping, neither ping is queued. The traceroutes do
  // not depend on these switches once this method is entered.
  PopPings wanted;
  if (usePredefined(_spm_config)) {
    wanted = adoptPredefinedPopPings(_spm_config, internet, tunnel);
    if (_isTracerouteEnabled) queuePredefinedPopTraceroutes(pop_host);
  }
  if (_pop_probe_out_tunnel && wanted.internet) {
    DEM_LOG(kProbeLogger, info, "{}", internet.ShortDebugString());
    queueProbe<PingProbe>(internet, popPingRoute(::proto::internet), "the PoP (internet)");
  }
  if (_pop_probe_in_tunnel && wanted.tunnel &&
      usableTunnelAddress(to_ip(_sdp_state.tunnel_interface_address))) {
    DEM_LOG(kProbeLogger, info, "{}", tunnel.ShortDebugString());
    queueProbe<PingProbe>(tunnel, popPingRoute(::proto::tunnel), "the PoP (tunnel)");
  }
}

void DEMModule::queuePredefinedPopTraceroutes(const std::string& pop_host) {
  for (const Destination& entry : _spm_config.predefined_destinations()) {
    if (entry.monitor_type() != ::proto::traceroute) continue;
    DEM_LOG(kProbeLogger, info, "Predefined traceroute (POP)");
    // The target is the PoP's address, whatever host the entry names; transport, type, interval
    // and id are the entry's.
    Destination trace = builtInDestination(pop_host, ::proto::traceroute, entry.transport(),
                                           entry.destination_type(), entry.interval_user());
    if (entry.has_id()) trace.set_id(entry.id());
    DEM_LOG(kProbeLogger, info, "{}", trace.ShortDebugString());
    queueProbe<TracerouteProbe>(trace, resultRoute(entry.transport(), false),
                                "the PoP's traceroute");
  }
}

void DEMModule::createProbe(const Destination& destination, const std::string& place) {
  // Applies to the configured destinations. The PoP's in-tunnel ping does not pass through here;
  // it is decided in createPingPopProbe by the tunnel address.
  if (destination.transport() == ::proto::tunnel &&
      _sdp_state.tunnel_state == dembus::connected_web_only) {
    DEM_LOG(kMainLogger, debug, "skipping in-tunnel probe in web-only mode");
    return;
  }
  auto route = resultRoute(destination.transport(), true);
  switch (destination.monitor_type()) {
    case ::proto::icmp:
      queueProbe<PingProbe>(destination, std::move(route), place);
      return;
    case ::proto::http:
      queueProbe<HTTPProbe>(destination, std::move(route), place);
      return;
    case ::proto::https:
      queueProbe<HTTPSProbe>(destination, std::move(route), place);
      return;
    case ::proto::dns:
      queueProbe<DNSProbe>(destination, std::move(route), place);
      return;
    case ::proto::tcp:
      queueProbe<TCPConnectProbe>(destination, std::move(route), place);
      return;
    case ::proto::traceroute:
      if (!_isTracerouteEnabled) {
        DEM_LOG(kMainLogger, warn,
                "Traceroute is not enabled, to enable it, set the GP: "
                "vpn_client_dem_traceroute_enable");
        return;
      }
      queueProbe<TracerouteProbe>(destination, std::move(route), place);
      return;
    // An entry of an unknown kind is logged and passed over, and the rest of the set is still
    // built.
    default:
      DEM_LOG(kMainLogger, err, "Failed to create probe - no support method");
      return;
  }
}

void DEMModule::onConfig(const Config& config) {
  if (!_running) return;  // a delivery racing the stop
  // Applied first, because the office check below reads enable_in_office, which this same delivery
  // may have changed.
  if (config.hasOfficeInfo) setOfficeInfo(config.officeInfo);
  if (_sdp_state.tunnel_state == dembus::in_office && !_office_info.enable_in_office) {
    DEM_LOG(kMainLogger, info, "Disable in office  = stop probe/report task");
    _probe_mgr->stopRunningProbes();
    stopMonitoringTasks();
    stopHardwareCounters();
    // Marking the configuration disabled makes the next enabled one count as "disabled ->
    // enabled", which restarts everything stopped here. The fetcher keeps running to bring it.
    // While the office rule holds, the probing part of a delivery is not looked at.
    _spm_config.set_enabled(false);
    return;
  }
  if (config.hasSpmConfig) onNewSpmConfig(config.spmConfig);
}

void DEMModule::onNewSpmConfig(const ::proto::SyntheticProbingConfig& config) {
  DEM_LOG(kMainLogger, info, "new configuration: {}", probingConfigText(config));
  // Probes are stopped for every delivered configuration, even an equal one; the enabled branches
  // below build them anew.
  _probe_mgr->stopRunningProbes();
  const ::proto::SyntheticProbingConfig previous = std::exchange(_spm_config, config);
  if (_spm_config.enabled()) {
    // The first configuration is compared with the unset value 4294967295, so an interval of 300,
    // say, counts as changed and is passed on.
    if (_spm_config.report_interval() != previous.report_interval()) {
      DEM_LOG(kMainLogger, info, "report interval change");
      reportSetInterval(_spm_config.report_interval());
    }
    // Enabled before and after: the report and telemetry tasks were dealt with at an earlier
    // transition and are not touched. While disconnected the hardware counters are not started
    // either.
    if (previous.enabled()) {
      if (isDisconnectedState(_sdp_state.tunnel_state)) {
        initiateProbes();
        return;
      }
      DEM_LOG(kMainLogger, info,
              "config enabled in connected state, ensuring hardware counters are running");
      startHardwareCounters();
      initiateProbes();
      return;
    }
    DEM_LOG(kMainLogger, info, "disabled -> enabled");
    // While disconnected this sets the interval but starts nothing, and the telemetry call returns
    // early too; spmHandleUpdate starts both once the module connects.
    initiateReportPublisher();
    initiateTelemetryPublisher();
    startHardwareCounters();
    initiateProbes();
    return;
  }
  if (!previous.enabled()) return;
  DEM_LOG(kMainLogger, info, "enabled -> disabled  = stop report task and return");
  // The probes are already stopped at the top, and the fetcher goes on, so a later configuration
  // can enable probing again.
  stopMonitoringTasks();
  stopHardwareCounters();
}

void DEMModule::setOfficeInfo(const OfficeInfo& info) {
  _office_info = info;
  // The report publisher and the hardware action are given the same three ids, so that both
  // describe the same account, user and site.
  reportSetIdentity(info);
  if (_hw_metric_action) {
    _hw_metric_action->setDemIdentification(info.account_id, info.user_id, info.site_id);
  }
}

// Built on the loop thread while it serves, so no operation is caught half-way through. It must
// not be called from that thread: it would wait for its own handler until the time ran out.
DEMModule::View DEMModule::view() {
  auto build = [this] {
    View view;
    view.sdp_state = _sdp_state;
    view.spm_config_enabled = _spm_config.enabled();
    view.report_interval = _spm_config.report_interval();
    view.config_task_present = static_cast<bool>(_get_config_task);
    view.config_task_running = _get_config_task && _get_config_task->isRunning();
    view.report_task_running = _report_task && _report_task->isRunning();
    view.telemetry_task_running = _telemetry_task && _telemetry_task->isRunning();
    view.report_publisher_present = static_cast<bool>(_report_publisher);
    view.tunnel_api_ignore_private_ip_effective = _tunnel_api_ignore_private_ip_effective;
    view.hw_action_present = static_cast<bool>(_hw_metric_action);
    view.hw_task_running = _hw_metric_task && _hw_metric_task->isRunning();
    view.hw_stopping = _hw_stopping.size();
    if (_hw_metric_action) {
      view.hw_metrics = _hw_metric_action->collected();
      view.hw_upload_interval = _hw_metric_action->uploadInterval();
    }
    view.probe_set = _probe_set;
    view.probe_count = _probe_mgr->probeCount();
    view.parked = _parked.size();
    return view;
  };
  if (!_loop_serving) return build();
  // Shared with the handler, since the wait below may give up first and the late handler still
  // needs a live promise.
  auto promise = std::make_shared<std::promise<View>>();
  std::future<View> result = promise->get_future();
  boost::asio::post(_context->ioContext(), [promise, build] { promise->set_value(build()); });
  // A default View can therefore mean that no answer came within 2 s, not that nothing is running.
  if (result.wait_for(kViewWait) != std::future_status::ready) return View{};
  return result.get();
}

// The report side.

void DEMModule::createReportPublisher(std::unique_ptr<ICommReport> report) {
  if (!report) {
    // Same order of choice as for the fetcher: the caller's sink, the factory in _options, then
    // VeskdCommReport.
    report = _options.report_sink
                 ? _options.report_sink(_device_id, _device_name,
                                        _tunnel_api_ignore_private_ip_effective)
                 : std::make_unique<VeskdCommReport>(_device_id, _device_name,
                                                     _tunnel_api_ignore_private_ip_effective);
  }
  // The hand-off runs on the loop thread, where the probes' results arrive too.
  _report_publisher = std::make_unique<ReportPublisher>(
      *_context, std::move(report), reportInterval(_spm_config.report_interval()),
      [this] { return std::exchange(_report, std::make_unique<Report>()); }, _telemetry);
  _report_task = std::make_unique<Task>(*_report_publisher);
  DEM_LOG(kMainLogger, info, "{}: Done", "createReportPublisher");
}

// Puts the configured seconds through the same floor as the fetcher's interval, both when the
// publisher is created and when its interval changes.
uint64_t DEMModule::reportInterval(uint32_t seconds) {
  return static_cast<uint64_t>(
      intervalWithFloor(seconds, kModuleIntervalFloor, kMainLogger, "report_interval").count());
}

void DEMModule::addProbeResult(int32_t transport, const ProbeResult::value_type& result,
                               const std::optional<std::string>& mac) {
  // The hand-off in createReportPublisher puts an empty Report in place as it takes the filled
  // one, so there is a report to add to, and a result goes into one upload and not into the next
  // as well.
  _report->addProbeResult(transport, result, mac);
}

// Like the setters that follow, this does nothing while there is no publisher, as before a start
// with _spm_enabled set or after stop has released it.
void DEMModule::reportSetPopId(uint32_t pop_id) {
  if (_report_publisher) _report_publisher->setPopId(pop_id);
}

void DEMModule::reportSetIdentity(const OfficeInfo& info) {
  if (_report_publisher) {
    _report_publisher->setDemIdentification(info.account_id, info.user_id, info.site_id);
  }
}

void DEMModule::reportSetDeviceId(uint64_t device_id) {
  if (_report_publisher) _report_publisher->setDeviceId(device_id);
}

void DEMModule::reportSetIgnorePrivateIp(bool ignore) {
  if (_report_publisher) _report_publisher->setTunnelApiIgnorePrivateIp(ignore);
}

void DEMModule::reportSetInterval(uint32_t seconds) {
  if (_report_publisher) _report_publisher->setInterval(reportInterval(seconds));
}

// The caller gets the interface alone, with the options left at their defaults.
std::unique_ptr<IDEMModule> makeDemModule(TelemetrySender send_telemetry) {
  return std::make_unique<DEMModule>(std::move(send_telemetry));
}

}  // namespace vesk::dem
