/*
 * Turns bus messages from the client daemon into calls on one owned monitoring module, and carries
 * that module's telemetry back over an outbound connection. Received bytes are parsed, matched
 * against a route table, checked for an initialised module and the expected body, and then handed
 * to a small handler. An init must come before other operations, and a stop or a lost connection
 * destroys the module, so a fresh init is needed afterwards. A timer keeps retrying the outbound
 * connection while it is down. The shutdown flag ties the paths together: once set, it ends
 * reconnecting and releases threads that wait for a telemetry send.
 */
#include "DemApp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "DEMModule.h"
#include "DemLog.h"
#include "PerfCountersCollector.h"
#include "WifiCountersCollector.h"
#include "dem-common.h"
#include "mockCommConfig.h"
#include "mockCommReport.h"

namespace vesk::dem {

namespace {

// CPU and memory first, then the Wi-Fi link: the collectors every module's hardware metrics read.
std::shared_ptr<perf::CounterCollector> osCounterCollector() {
  std::vector<std::unique_ptr<perf::CounterCollector>> collectors;
  collectors.push_back(std::make_unique<perf::PerfCountersCollector>());
  collectors.push_back(std::make_unique<perf::WifiCountersCollector>());
  return std::make_shared<perf::CompositeCounterCollector>(std::move(collectors));
}

using Telemetry = ::proto::dem_endpoint_telemetry::DemEndpointTelemetry;

// How long a module thread waits for its telemetry's send on the host's thread.
constexpr std::chrono::seconds kTelemetryWait{2};
// The wait is cut into slices so that a shutdown is noticed within about 50 ms rather than after
// the full 2 s; an unanswered send is looked at roughly 40 times.
constexpr std::chrono::milliseconds kTelemetryWaitSlice{50};

sockaddr_storage ipv4Address(uint32_t host_order) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_port = 0;
  address->sin_addr.s_addr = htonl(host_order);
  return storage;
}

}  // namespace

// Writes refusal only when it returns nothing, and writes through the pointer without a test, so
// callers must pass a real string. A relative path is turned down before the file system is
// touched, because its meaning would depend on the working directory.
std::optional<std::filesystem::path> safeLogDirectory(const std::string& requested,
                                                      std::string* refusal) {
  const std::filesystem::path path(requested);
  if (!path.is_absolute()) {
    *refusal = "not an absolute path";
    return std::nullopt;
  }
  // The last component is opened without following a link and then checked on the descriptor:
  // what is checked is what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *refusal = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  const int stat_result = ::fstat(fd, &info);
  // Saved before close, which may overwrite errno and so change the reason reported below.
  const int stat_errno = errno;
  ::close(fd);
  if (stat_result != 0) {
    *refusal = std::strerror(stat_errno);
    return std::nullopt;
  }
  // The first failing test supplies the reason. Group and other write bits both count: mode 0755
  // passes, while 0775 is refused for its group bit and 1777 is refused despite the sticky bit.
  if (!S_ISDIR(info.st_mode)) {
    *refusal = "not a directory";
  } else if (info.st_uid != 0) {
    *refusal = fmt::format("owned by uid {}", info.st_uid);
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *refusal = fmt::format("writable by others (mode {:04o})", info.st_mode & 07777);
  } else {
    return path;
  }
  return std::nullopt;
}

// Plain protobuf getters return the field's default when it is unset, so numbers and addresses
// need no presence test here.
SdpState sdpStateFromUpdate(const dembus::SdpUpdate& update) {
  SdpState state;
  state.tunnel_state = update.tunnel_state();
  state.tunnel_interface_address = ipv4Address(update.tunnel_interface_address());
  state.pop_address = ipv4Address(update.pop_address());
  state.pop_id = update.pop_id();
  state.oot_adapter_address = ipv4Address(update.oot_adapter_address());
  state.oot_gw_address = ipv4Address(update.oot_gw_address());
  state.configure_interval = update.configure_interval();
  state.pop_service_address = ipv4Address(update.pop_service_address());
  // The MAC address and the interface name are copied only when present, so an absent field leaves
  // the state's own default and stays distinct from one sent as an empty string.
  if (update.has_oot_interface_mac_address()) {
    state.oot_interface_mac_address = normalizeMacAddress(update.oot_interface_mac_address());
  }
  if (update.has_oot_interface_name()) state.oot_interface_name = update.oot_interface_name();
  return state;
}

// Rows are found by type, so their order carries no meaning, but each type should appear once
// because the first match wins. A null body_name is allowed only where dispatch never prints it:
// in rows that need no body, and in init, which has its own error text. A new row that needs a
// body must name it.
const DemApp::Route DemApp::kRoutes[] = {
    {dembus::Sdp2DemMsg::init, "init", dembus::Sdp2DemMsg::kDemInit, nullptr, &DemApp::onInit},
    {dembus::Sdp2DemMsg::update, "update", dembus::Sdp2DemMsg::kSdpUpdate, "sdp_update",
     &DemApp::onUpdate},
    {dembus::Sdp2DemMsg::start, "start", dembus::Sdp2DemMsg::BODY_NOT_SET, nullptr,
     &DemApp::onStart},
    {dembus::Sdp2DemMsg::stop, "stop", dembus::Sdp2DemMsg::BODY_NOT_SET, nullptr, &DemApp::onStop},
    {dembus::Sdp2DemMsg::spmEnabled, "spm_enabled", dembus::Sdp2DemMsg::kSpmEnabled, "spm_enabled",
     &DemApp::onSpmEnabled},
    {dembus::Sdp2DemMsg::initHwCounters, "init_hardware_counters",
     dembus::Sdp2DemMsg::kInitHwCounters, "init_hw_counters", &DemApp::onInitHwCounters},
    {dembus::Sdp2DemMsg::hwEnabled, "hw_enabled", dembus::Sdp2DemMsg::kHwEnabled, "hw_enabled",
     &DemApp::onHwEnabled},
    {dembus::Sdp2DemMsg::NoUsersOfficeMode, "SupportsDisconnectedNoUsersAsPotentialOfficeMode",
     dembus::Sdp2DemMsg::kNoUserOfficeMode, "no_user_office_mode", &DemApp::onNoUsersOfficeMode},
    {dembus::Sdp2DemMsg::popProbeEnabled, "pop_probe_enabled", dembus::Sdp2DemMsg::kPopProbeEnabled,
     "pop_probe_enabled", &DemApp::onPopProbeEnabled},
    {dembus::Sdp2DemMsg::stopHwCounters, "stop_hardware_counters", dembus::Sdp2DemMsg::BODY_NOT_SET,
     nullptr, &DemApp::onStopHwCounters},
    {dembus::Sdp2DemMsg::startHwCounters, "start_hardware_counters",
     dembus::Sdp2DemMsg::BODY_NOT_SET, nullptr, &DemApp::onStartHwCounters},
    {dembus::Sdp2DemMsg::updateDeviceId, "update_device_id", dembus::Sdp2DemMsg::kDeviceId,
     "device_id", &DemApp::onUpdateDeviceId},
    // The body is named by its field, "enabled", in this one text.
    {dembus::Sdp2DemMsg::tunnelApiIgnorePrivateIp, "tunnel_api_ignore_private_ip",
     dembus::Sdp2DemMsg::kTunnelApiIgnorePrivateIp, "enabled", &DemApp::onTunnelApiIgnorePrivateIp},
    {dembus::Sdp2DemMsg::antiTampering, "anti_tampering_state",
     dembus::Sdp2DemMsg::kAntiTamperingState, "anti_tampering_state", &DemApp::onAntiTampering},
};

DemApp::DemApp(platform::ApplicationHost& host, CommandLineArguments args, ModuleFactory factory)
    : Application(host, kName),
      args_(std::move(args)),
      factory_(std::move(factory)),
      counter_collector_(osCounterCollector()),
      io_(host.ioContext()) {
  // Until a shared_ptr owns this object, weak_from_this() yields nothing, so a record the module
  // sends while being constructed here is answered with false.
  module_ = makeModule();
  DEM_LOG(logger_, info, "Constructor: {}", kName);
}

DemApp::~DemApp() {
  try {
    // Repeats harmlessly after an earlier shutdown, since module_ is then already null. The last
    // shared reference is gone by now, so telemetry sent during this stop cannot lock the
    // application and is answered with false.
    shutdown();
  } catch (...) {  // a module whose stop throws is destroyed all the same
  }
  reconnect_timer_.reset();
  second_counter_handle_.reset();
  counter_collector_.reset();
  module_.reset();
  new_connection_.reset();
  data_received_.reset();
  connection_closed_.reset();
}

// Uses the injected factory when there is one and the daemon's own otherwise. The sender holds a
// plain this, which relies on the module being owned here and destroyed no later than this object.
std::unique_ptr<IDEMModule> DemApp::makeModule() {
  // The module never keeps its application alive: forwardTelemetry takes its own reference
  // for each record and answers false once the application is going away.
  TelemetrySender sender = [this](const Telemetry& telemetry) {
    return forwardTelemetry(telemetry);
  };
  return factory_ ? factory_(std::move(sender)) : makeDemModule(std::move(sender));
}

void DemApp::start() {
  DEM_LOG(logger_, info, "start: {}", kName);
  if (args_.standalone) {
    startStandalone();
  } else {
    startBus();
  }
}

// Plays the client daemon's part: init, enable, hardware counters, start, then one connected
// update. module_initialised_ stays false, since only bus dispatch consults it.
void DemApp::startStandalone() {
  const std::filesystem::path directory = executablePath().parent_path();
  std::random_device seed;
  // The device id is drawn afresh on each run, so reports from two stand-alone runs normally carry
  // different ids.
  std::mt19937_64 generator(static_cast<std::mt19937_64::result_type>(seed()));
  const uint64_t device_id = generator();
  const std::string device_name = boost::asio::ip::host_name();
  if (!module_) module_ = makeModule();
  module_->init(device_id, directory, "DEM_STANDALONE_0.0.1", args_.debug, device_name,
                std::nullopt);
  module_->spm_enabled(true);
  module_->hw_enabled(true);
  module_->init_hardware_counters(5, counter_collector_, second_counter_handle_);
  // The start overload that takes a configuration source and a report sink belongs to DEMModule,
  // not to the interface. With another module from the factory the cast gives null, and the plain
  // start runs even if a configuration directory was given.
  auto* monitoring = dynamic_cast<DEMModule*>(module_.get());
  if (!args_.config_directory.empty() && monitoring) {
    // The configuration comes from the directory's files and the reports go there too.
    const std::filesystem::path config(args_.config_directory);
    monitoring->start(
        std::make_shared<mockCommConfig>(config / "dem_configuration.json",
                                         config / "office_info.json"),
        std::make_unique<mockCommReport>(device_id, device_name, config / "result.json",
                                         config / "result_traceroute.json"));
  } else {
    module_->start();
  }
  SdpState state;
  state.tunnel_state = dembus::connected;
  state.configure_interval = 10;
  module_->update(state, true);
}

void DemApp::startBus() {
  const auto ipc = host_.getIpc();
  if (!ipc) throw std::runtime_error("no IPC manager");
  // The subscriptions come before the first connection attempt, so events that follow from
  // connecting already have their handlers. The callbacks hold a plain this, and shutdown drops
  // the subscriptions.
  new_connection_ = ipc->onNewConnection().subscribe(
      [this](const platform::IpcEventNewConnection& event) { handle_ipc_connection(event); });
  data_received_ = ipc->onDataReceived().subscribe(
      [this](const platform::IpcEventDataReceived& event) { handle_data_received(event); });
  connection_closed_ = ipc->onConnectionClosed().subscribe(
      [this](const platform::IpcEventConnectionClosed& event) { handle_connection_closed(event); });
  if (!connect_to_sdp()) scheduleReconnect();
}

void DemApp::handle_ipc_connection(const platform::IpcEventNewConnection& event) {
  DEM_LOG(logger_, info, "New connection: {}", event.connectionId);
}

void DemApp::handle_data_received(const platform::IpcEventDataReceived& event) {
  // An exception from a handler ends here, so one failing message costs only itself and later ones
  // are still served.
  try {
    dembus::Sdp2DemMsg message;
    if (!message.ParseFromArray(event.data.data(), static_cast<int>(event.data.size()))) {
      DEM_LOG(logger_, err, "Received Error");
      return;
    }
    DEM_LOG(logger_, info, "Received data: {}", message.ShortDebugString());
    dispatch(message);
  } catch (const std::exception& e) {
    DEM_LOG(logger_, err, "handle_data_received failed: {}", e.what());
  } catch (...) {
    DEM_LOG(logger_, err, "handle_data_received failed with an unknown exception");
  }
}

// The dispatch and the handlers it calls log in the name of the data handler, whose work they do.
void DemApp::dispatch(const dembus::Sdp2DemMsg& message) {
  for (const Route& route : kRoutes) {
    if (route.type != message.type()) continue;
    // Init is the one operation accepted without an initialised module, since it is what creates
    // that state.
    if (route.type == dembus::Sdp2DemMsg::init) {
      if (message.body_case() != route.body) {
        DEM_LOG_IN("handle_data_received", logger_, err, "Initialization without parameter");
        return;
      }
    } else {
      // Tests both the flag and the pointer; the handlers dereference module_ without a check of
      // their own and depend on this. It precedes the body test, so a message that fails both is
      // reported as not initialised.
      if (!moduleInitialised()) {
        DEM_LOG_IN("handle_data_received", logger_, err, "[{}] demModule not initialized",
                   route.operation);
        return;
      }
      // Rows with BODY_NOT_SET skip the comparison, so start or stop is accepted even if a body
      // comes along.
      if (route.body != dembus::Sdp2DemMsg::BODY_NOT_SET && message.body_case() != route.body) {
        DEM_LOG_IN("handle_data_received", logger_, err, "[{}] msg {} not populated",
                   route.operation, route.body_name);
        return;
      }
    }
    (this->*route.call)(message);
    return;
  }
  DEM_LOG_IN("handle_data_received", logger_, err, "Unknown message type");
}

void DemApp::onInit(const dembus::Sdp2DemMsg& message) {
  const dembus::DemInitialization& body = message.dem_init();
  std::optional<std::string> device_name;
  if (body.has_device_name()) device_name = body.device_name();
  std::optional<std::filesystem::path> work_folder;
  if (body.has_work_folder()) work_folder = std::filesystem::path(body.work_folder());
  // The pointer is null after a stop, and the next init builds a new module in its place.
  if (!module_) module_ = makeModule();
  // A repeated init without a stop in between passes on only the device id; its log directory,
  // version, device name and work folder are ignored.
  if (module_initialised_) {
    module_->update_device_id(body.device_id());
    return;
  }
  // The client daemon names the directory; root writes and rotates files there, so only a
  // directory nobody else can plant a link in is taken.
  std::filesystem::path log_directory;
  // An empty name is passed on as an empty path and is not treated as a refusal, which would hand
  // over kNoLogDirectory instead.
  if (!body.log_directory().empty()) {
    std::string refusal;
    if (auto safe = safeLogDirectory(body.log_directory(), &refusal)) {
      log_directory = std::move(*safe);
    } else {
      DEM_LOG_IN("handle_data_received", logger_, warn,
                 "Log directory {} refused ({}): the module runs without a log file",
                 body.log_directory(), refusal);
      log_directory = kNoLogDirectory;
    }
  }
  module_->init(body.device_id(), log_directory, body.version(), true, device_name, work_folder);
  // Set only after init has returned. If init throws, other operations stay refused and the next
  // init message tries the same module again.
  module_initialised_ = true;
}

void DemApp::onUpdate(const dembus::Sdp2DemMsg& message) {
  const dembus::SdpUpdate& body = message.sdp_update();
  // Traceroute is on only when the enablers, the field within them and its value are all there;
  // anything missing counts as off.
  const bool traceroute =
      body.has_enablers() && body.enablers().has_traceroute() && body.enablers().traceroute();
  module_->update(sdpStateFromUpdate(body), traceroute);
}

void DemApp::onStart(const dembus::Sdp2DemMsg&) { module_->start(); }

void DemApp::onStop(const dembus::Sdp2DemMsg&) { stopModule(); }

// Stopping also destroys: a start that follows a stop without a new init is refused by dispatch.
// Callers must make sure module_ is not null.
void DemApp::stopModule() {
  // The flag goes first: should the module's stop throw, no half-stopped module stays in use.
  module_initialised_ = false;
  // Moving the module into a local empties module_ before stop runs, and the local is destroyed on
  // leaving even when stop throws.
  std::unique_ptr<IDEMModule> module = std::move(module_);
  module->stop();
}

void DemApp::onSpmEnabled(const dembus::Sdp2DemMsg& message) {
  module_->spm_enabled(message.spm_enabled().enabled());
}

void DemApp::onInitHwCounters(const dembus::Sdp2DemMsg& message) {
  const dembus::InitHwCounters& body = message.init_hw_counters();
  // Left empty when the field is absent, so the module can tell no interval from an explicit 0.
  std::optional<uint32_t> interval;
  if (body.has_datauploadintervals()) interval = body.datauploadintervals();
  // The same collectors go to each successive module, so they outlast a stop and a new init.
  module_->init_hardware_counters(interval, counter_collector_, second_counter_handle_);
}

void DemApp::onHwEnabled(const dembus::Sdp2DemMsg& message) {
  module_->hw_enabled(message.hw_enabled().enabled());
}

void DemApp::onNoUsersOfficeMode(const dembus::Sdp2DemMsg& message) {
  module_->SupportsDisconnectedNoUsersAsPotentialOfficeMode(
      message.no_user_office_mode().enabled());
}

void DemApp::onPopProbeEnabled(const dembus::Sdp2DemMsg& message) {
  const dembus::PopProbeEnabled& body = message.pop_probe_enabled();
  module_->pop_probe_enabled(body.enabled_out_tunnel(), body.enabled_in_tunnel());
}

void DemApp::onStopHwCounters(const dembus::Sdp2DemMsg&) { module_->stop_hardware_counters(); }

void DemApp::onStartHwCounters(const dembus::Sdp2DemMsg&) { module_->start_hardware_counters(); }

void DemApp::onUpdateDeviceId(const dembus::Sdp2DemMsg& message) {
  module_->update_device_id(message.device_id().device_id());
}

void DemApp::onTunnelApiIgnorePrivateIp(const dembus::Sdp2DemMsg& message) {
  module_->tunnel_api_ignore_private_ip(message.tunnel_api_ignore_private_ip().enabled());
}

void DemApp::onAntiTampering(const dembus::Sdp2DemMsg& message) {
  module_->anti_tampering_state(message.anti_tampering_state().is_protected());
}

void DemApp::handle_connection_closed(const platform::IpcEventConnectionClosed& event) {
  try {
    DEM_LOG(logger_, info, "Connection closed: {}", event.connectionId);
    // Only the loss of the outbound connection matters. Closing a connection with another id, such
    // as one opened towards this application, leaves the module running.
    if (shutting_down_.load() || !connected_ || event.connectionId != sdp_connection_id_) return;
    // Cleared before the module stops, so telemetry sent during that stop is dropped rather than
    // written to a dead connection; connect_to_sdp would also return at once if it were still set.
    connected_ = false;
    if (module_initialised_ && module_) stopModule();
    module_initialised_ = false;
    // One attempt is made immediately, and the timed retry starts only if it fails.
    if (!connect_to_sdp()) scheduleReconnect();
  } catch (const std::exception& e) {
    DEM_LOG(logger_, err, "handle_connection_closed failed: {}", e.what());
    // Reached, for instance, when the module's stop throws. The reconnect is still scheduled, so a
    // failed stop does not leave the daemon cut off.
    module_initialised_ = false;
    module_.reset();
    if (!shutting_down_.load()) scheduleReconnect();
  }
}

// Succeeds only once the ready message has been handed over; until then connected_ stays false and
// the caller retries. With a standing connection it returns true without sending a second ready.
bool DemApp::connect_to_sdp() {
  if (connected_) return true;
  const auto ipc = host_.getIpc();
  if (!ipc) return false;
  int32_t id = 0;
  try {
    id = ipc->connect(kSdpEndpoint);
  } catch (const std::exception& e) {
    // Logged at trace level because the retry meets this failure every 2 s for as long as the peer
    // is away.
    DEM_LOG(logger_, trace, "Failed to establish persistent connection to SDP: {}", e.what());
    connected_ = false;
    return false;
  }
  try {
    dembus::Dem2SdpMsg ready;
    ready.set_type(dembus::Dem2SdpMsg::ready);
    ipc->data_send(id, ready.SerializeAsString());
  } catch (const std::exception& e) {
    DEM_LOG(logger_, err, "Failed to send ready msg to SDP. ex:{}", e.what());
    // Only this connection goes: stopping the manager would also close what the client daemon
    // opened to "dem-app", and the reconnect would go on against a manager deaf to it.
    try {
      ipc->close_connection(id);
    } catch (const std::exception& close_error) {
      DEM_LOG(logger_, err, "Closing connection {} failed: {}", id, close_error.what());
    }
    return false;
  }
  // The flag and the id are set together with no event able to run between them on this thread, so
  // handle_connection_closed compares against the right id.
  connected_ = true;
  sdp_connection_id_ = id;
  DEM_LOG(logger_, info, "Established persistent connection to SDP");
  return true;
}

void DemApp::scheduleReconnect() {
  // Replacing the timer destroys any earlier one and cancels its wait, so at most one retry chain
  // goes on.
  reconnect_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
  scheduleReconnectWait();
}

void DemApp::scheduleReconnectWait() {
  boost::asio::steady_timer* timer = reconnect_timer_.get();
  timer->expires_after(kReconnectInterval);
  // Each failed attempt arms the same timer again from its own handler, when no wait is pending on
  // it. The error is tested before any member is read, so a cancelled wait returns without
  // touching this.
  timer->async_wait([this, timer](const boost::system::error_code& error) {
    // A replaced or destroyed timer ends its wait as cancelled; nothing of this may run then.
    if (error || timer != reconnect_timer_.get() || shutting_down_.load()) return;
    try {
      if (!connect_to_sdp()) scheduleReconnectWait();
    } catch (const std::exception& e) {
      DEM_LOG_IN("connect_to_sdp", logger_, err, "Reconnect failed: {}", e.what());
      scheduleReconnectWait();
    }
  });
}

// A failed send leaves connected_ as it is; only the close event or a shutdown clears it. Must run
// on the host's thread, since neither connected_ nor the id is guarded.
bool DemApp::send_msg_to_sdp(const dembus::Dem2SdpMsg& message) {
  if (!connected_) {
    DEM_LOG(logger_, debug, "send_msg_to_sdp: no SDP connection, dropping msg type {}",
            static_cast<int>(message.type()));
    return false;
  }
  try {
    const auto ipc = host_.getIpc();
    if (!ipc) return false;
    ipc->data_send(sdp_connection_id_, message.SerializeAsString());
    return true;
  } catch (const std::exception& e) {
    DEM_LOG(logger_, err, "send_msg_to_sdp failed: {}", e.what());
    return false;
  }
}

bool DemApp::forwardTelemetry(const Telemetry& telemetry) {
  auto message = std::make_shared<dembus::Dem2SdpMsg>();
  message->set_type(dembus::Dem2SdpMsg::telemetry);
  *message->mutable_dem_endpoint_telemetry() = telemetry;
  // The strong reference travels with the posted handler, which keeps the application alive until
  // the send has run.
  std::shared_ptr<platform::Application> self = weak_from_this().lock();
  if (!self || shutting_down_.load()) return false;
  auto app = std::static_pointer_cast<DemApp>(self);
  // Posted even on the host's own thread, so that every record goes out in posting order.
  if (io_.get_executor().running_in_this_thread()) {
    // Waiting here would block the very thread that has to run the handler, so the answer is the
    // connection's present state and not the outcome of the send.
    boost::asio::post(io_, [app, message] { app->send_msg_to_sdp(*message); });
    return connected_;
  }
  // Shared with the handler because the waiting thread may give up first; the handler can then
  // still set its value. A false from a timeout therefore does not prove that the record was not
  // sent, as it may go out later.
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> sent = outcome->get_future();
  boost::asio::post(
      io_, [app, message, outcome] { outcome->set_value(app->send_msg_to_sdp(*message)); });
  // A module thread waits for the answer, but never past the daemon's shutdown: the host's
  // thread may be stopping this very module and joining the thread that waits.
  const auto deadline = std::chrono::steady_clock::now() + kTelemetryWait;
  while (sent.wait_for(kTelemetryWaitSlice) != std::future_status::ready) {
    if (shutting_down_.load() || std::chrono::steady_clock::now() >= deadline) return false;
  }
  try {
    return sent.get();
  } catch (const std::future_error&) {  // the handler was dropped with the I/O context
    return false;
  }
}

void DemApp::shutdown() {
  DEM_LOG(logger_, info, "Shutdown: {}", kName);
  // Must precede the module's stop: threads waiting in forwardTelemetry watch this flag, and the
  // stop may join them. It also keeps a close event or a due retry from connecting again.
  shutting_down_.exchange(true);
  module_initialised_ = false;
  if (!args_.standalone) {
    if (connected_) {
      if (const auto ipc = host_.getIpc()) {
        try {
          ipc->stop();
        } catch (const std::exception& e) {
          DEM_LOG(logger_, err, "Stopping the IPC manager failed: {}", e.what());
        }
      }
      connected_ = false;
    }
    // Dropped before the module is stopped, so no further bus event is delivered to an application
    // that is giving up its module.
    new_connection_.reset();
    data_received_.reset();
    connection_closed_.reset();
    if (reconnect_timer_) reconnect_timer_->cancel();
    reconnect_timer_.reset();
  }
  if (module_) {
    // Emptying module_ first makes a second shutdown, such as the destructor's, skip this step.
    std::unique_ptr<IDEMModule> module = std::move(module_);
    module->stop();
  }
}

}  // namespace vesk::dem
