// The monitoring daemon's one application: it owns the experience-monitoring module and joins it
// to the client daemon over the bus of dembus.proto. The client daemon connects to "dem-app" and
// sends Sdp2DemMsg, each of which becomes one call of the module; DemApp keeps one connection to
// "vesk-sdp-dem-server", says `ready` on it and forwards the module's telemetry there. Stand-alone,
// there is no bus: DemApp sets the module up and starts it itself.
//
// Everything but forwardTelemetry runs on the host's thread (the I/O context's).
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ApplicationHost.h"
#include "CommandLine.h"
#include "IDEMModule.h"
#include "dem_endpoint_telemetry.pb.h"
#include "dembus.pb.h"

namespace vesk::dem {

// The module's copy of a connectivity update.
using SdpState = DemSdpState;

// Hands one telemetry record to the client daemon; true when it was handed over on a standing
// connection. Callable from any thread.
using TelemetrySender = std::function<bool(::proto::dem_endpoint_telemetry::DemEndpointTelemetry)>;
// Makes a module that reports through the sender. The daemon's default module logs each
// operation it is asked for.
using ModuleFactory = std::function<std::unique_ptr<IDEMModule>(TelemetrySender)>;

// The log directory handed to a module whose bus init named a directory that is not safe for
// root to write in: no file can be made below it, so the module runs without a log file.
inline const std::filesystem::path kNoLogDirectory{"/dev/null"};

// The bus init's log directory as the module may use it: the directory itself when it is an
// existing directory (not a link) owned by root that no one else may write; otherwise nothing.
std::optional<std::filesystem::path> safeLogDirectory(const std::string& requested,
                                                      std::string* refusal);

// The record an update hands the module; missing numbers are 0, missing addresses 0.0.0.0.
SdpState sdpStateFromUpdate(const dembus::SdpUpdate& update);

class DemApp : public platform::Application {
 public:
  static constexpr const char* kName = "dem-app";
  static constexpr const char* kSdpEndpoint = "vesk-sdp-dem-server";
  static constexpr std::chrono::seconds kReconnectInterval{2};

  DemApp(platform::ApplicationHost& host, CommandLineArguments args, ModuleFactory factory = {});
  ~DemApp() override;

  void init() override {}
  void start() override;
  void shutdown() override;

  void handle_ipc_connection(const platform::IpcEventNewConnection& event);
  void handle_data_received(const platform::IpcEventDataReceived& event);
  void handle_connection_closed(const platform::IpcEventConnectionClosed& event);

  bool connect_to_sdp();
  bool send_msg_to_sdp(const dembus::Dem2SdpMsg& message);
  void scheduleReconnect();
  // Any thread. The send runs on the host's thread, in posting order; the answer is its
  // outcome (on the host's thread itself: whether the connection stands now).
  bool forwardTelemetry(const ::proto::dem_endpoint_telemetry::DemEndpointTelemetry& telemetry);

  // For tests: whether the outbound connection stands and a module is initialised.
  bool connected() const { return connected_; }
  bool moduleInitialised() const { return module_initialised_ && module_; }

 private:
  using MsgType = dembus::Sdp2DemMsg::MsgType;
  using BodyCase = dembus::Sdp2DemMsg::BodyCase;

  // One row of the dispatch table.
  struct Route {
    MsgType type;
    const char* operation;  // the module operation, as the error texts name it
    BodyCase body;          // BODY_NOT_SET: none needed
    const char* body_name;  // as the missing-body text names it
    void (DemApp::*call)(const dembus::Sdp2DemMsg&);
  };
  static const Route kRoutes[];

  void startStandalone();
  void startBus();
  void dispatch(const dembus::Sdp2DemMsg& message);
  void scheduleReconnectWait();
  std::unique_ptr<IDEMModule> makeModule();
  void stopModule();

  void onInit(const dembus::Sdp2DemMsg& message);
  void onUpdate(const dembus::Sdp2DemMsg& message);
  void onStart(const dembus::Sdp2DemMsg& message);
  void onStop(const dembus::Sdp2DemMsg& message);
  void onSpmEnabled(const dembus::Sdp2DemMsg& message);
  void onInitHwCounters(const dembus::Sdp2DemMsg& message);
  void onHwEnabled(const dembus::Sdp2DemMsg& message);
  void onNoUsersOfficeMode(const dembus::Sdp2DemMsg& message);
  void onPopProbeEnabled(const dembus::Sdp2DemMsg& message);
  void onStopHwCounters(const dembus::Sdp2DemMsg& message);
  void onStartHwCounters(const dembus::Sdp2DemMsg& message);
  void onUpdateDeviceId(const dembus::Sdp2DemMsg& message);
  void onTunnelApiIgnorePrivateIp(const dembus::Sdp2DemMsg& message);
  void onAntiTampering(const dembus::Sdp2DemMsg& message);

  rt::Subscription new_connection_;
  rt::Subscription data_received_;
  rt::Subscription connection_closed_;
  int32_t sdp_connection_id_ = 0;
  bool connected_ = false;
  CommandLineArguments args_;
  ModuleFactory factory_;
  std::unique_ptr<IDEMModule> module_;
  // The module's counter collectors: the OS collectors (CPU and memory, then Wi-Fi), made once;
  // no network-adapter collector, so that handle stays empty.
  std::shared_ptr<perf::CounterCollector> counter_collector_;
  std::shared_ptr<NetworkAdapterCollector> second_counter_handle_;
  boost::asio::io_context& io_;
  std::unique_ptr<boost::asio::steady_timer> reconnect_timer_;
  bool module_initialised_ = false;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace vesk::dem
