// The experience-monitoring module: what the client daemon drives over the bus. It owns the
// context of all monitoring work, the periodic actions (configuration fetch, report and
// telemetry publishing) with their tasks, the probe manager with the running probe set, the
// report being filled, the probing configuration in force and the last connectivity record.
//
// Threads: once started, the module's state belongs to its I/O thread. Every operation from the
// bus is posted there, in arrival order, and the probes' results, the configuration action's
// deliveries, the report hand-off and the telemetry state snapshot run there too, so nothing of
// the state is ever read while another thread writes it. Before start and after stop there is
// no I/O thread and the operations run on the caller's thread. start and stop themselves run on
// the caller's (the application host's) thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientCommTelemetry.h"
#include "DemApp.h"
#include "DualContext.h"
#include "GetConfigAction.h"
#include "HWMetricAction.h"
#include "ICommConfig.h"
#include "ICommReport.h"
#include "IDEMModule.h"
#include "OfficeInfo.h"
#include "Probe.h"
#include "ProbeMgr.h"
#include "ProbeResult.h"
#include "Report.h"
#include "ReportPublisher.h"
#include "Task.h"
#include "TelemetryPublisher.h"
#include "spm.pb.h"

namespace vesk::dem {

// The address a socket address holds: IPv4, IPv6 (scope 0), or 0.0.0.0 for anything else (with
// a trace line for an empty one, a warning for another family).
boost::asio::ip::address to_ip(const sockaddr_storage& address);

// The log text of a connectivity record; throws std::out_of_range for a tunnel state outside
// the bus enumeration.
std::string sdpStateText(const SdpState& state);

// Tunnel states 1 (disconnected) and 3 (disconnected_no_sdp_users); every other value counts as
// connected.
bool isDisconnectedState(int tunnel_state);

// Seams of the module's surroundings; the defaults are the production ones.
struct DEMModuleOptions {
  // The configuration source of the plain start; empty: the in-tunnel one. The argument is the
  // effective private-address skip.
  std::function<std::shared_ptr<ICommConfig>(bool ignore_private_ip)> config_source;
  // The report sink of the plain start; empty: the in-tunnel one.
  std::function<std::unique_ptr<ICommReport>(
      uint64_t device_id, const std::optional<std::string>& device_name, bool ignore_private_ip)>
      report_sink;
  // How long stop waits for the tasks and probes to report stopped.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(30)};
  // Where the hardware metrics go; empty: the in-tunnel API.
  std::optional<TunnelApiHost> hw_metrics_api;
};

class DEMModule final : public IDEMModule {
 public:
  // One probe of the last built set, as the tests and the log see it.
  struct BuiltProbe {
    std::string type;
    ::proto::SyntheticProbingDestinations destination;
  };

  // What the module's thread sees at one moment (tests and diagnostics).
  struct View {
    SdpState sdp_state;
    bool spm_config_enabled = false;
    uint32_t report_interval = 0;
    bool config_task_running = false;
    bool report_task_running = false;
    bool telemetry_task_running = false;
    bool config_task_present = false;
    bool report_publisher_present = false;
    bool tunnel_api_ignore_private_ip_effective = false;
    bool hw_action_present = false;
    bool hw_task_running = false;
    std::size_t hw_stopping = 0;  // hardware tasks asked to stop, not yet seen stopped
    std::optional<HardwareMetricsState> hw_metrics;  // what the action's next report holds
    std::int64_t hw_upload_interval = 0;
    std::vector<BuiltProbe> probe_set;
    std::size_t probe_count = 0;
    std::size_t parked = 0;
  };

  explicit DEMModule(TelemetrySender send_telemetry, DEMModuleOptions options = {});
  // Runs the stop sequence first when the module still runs.
  ~DEMModule() override;
  DEMModule(const DEMModule&) = delete;
  DEMModule& operator=(const DEMModule&) = delete;

  void init(uint64_t device_id, const std::filesystem::path& log_directory,
            const std::string& version, bool from_service,
            const std::optional<std::string>& device_name,
            const std::optional<std::filesystem::path>& work_folder) override;
  void reserved(int) override {}
  void anti_tampering_state(bool) override {}
  void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool) override {}
  void start() override;
  // Either may be empty: it is then the in-tunnel one (or the Options' one).
  void start(std::shared_ptr<ICommConfig> config, std::unique_ptr<ICommReport> report);
  void update(const DemSdpState& state, bool traceroute_enabled) override;
  void stop() override;
  void start_hardware_counters() override;
  void stop_hardware_counters() override;
  void spm_enabled(bool enabled) override;
  void hw_enabled(bool enabled) override;
  void pop_probe_enabled(bool out_of_tunnel, bool in_tunnel) override;
  void update_device_id(uint64_t device_id) override;
  void tunnel_api_ignore_private_ip(bool enabled) override;
  void init_hardware_counters(std::optional<uint32_t> upload_interval_sec,
                              std::shared_ptr<perf::CounterCollector> counters,
                              std::shared_ptr<NetworkAdapterCollector> adapters) override;

  // The state as the module's thread has it once every operation posted before has run; waits
  // at most two seconds (an empty view then). From any thread but the application host's, which
  // the module's thread may be waiting for (a telemetry send), and never during start or stop.
  View view();

 private:
  // Runs work on the module's thread: posted while the I/O thread serves, at once otherwise.
  void onModuleThread(std::function<void()> work);

  // Lifecycle steps.
  void createTelemetryPublisher();
  void createConfigFetcher(std::shared_ptr<ICommConfig> config);
  void createReportPublisher(std::unique_ptr<ICommReport> report);
  void waitForAllTasksToStop(std::chrono::steady_clock::time_point deadline);
  bool allTasksStopped();
  void requestStops();
  void releaseActions();
  template <typename Owner>
  void releaseOrPark(std::unique_ptr<Task>& task, Owner& action);

  // The periodic tasks and the probe set.
  void initiateConfigFetcher();
  void initiateReportPublisher();
  void initiateTelemetryPublisher();
  void initiateProbes();
  void stopMonitoringTasks();

  // The connectivity state machine.
  void updateOnLoop(SdpState state, bool traceroute_enabled);
  void spmHandleUpdate(const SdpState& previous);
  void hardwareHandleUpdate(const SdpState& previous);
  void applyTunnelApiIgnorePrivateIp();
  void startHardwareCounters();
  void stopHardwareCounters();
  void initHardwareCounters(std::optional<uint32_t> upload_interval_sec,
                            std::shared_ptr<perf::CounterCollector> counters,
                            std::shared_ptr<NetworkAdapterCollector> adapters);
  void retireHardwareTask();
  void sweepStoppingHardwareTasks();
  uint64_t configureInterval() const;

  // The probe set.
  void createProbes();
  void createPingPopProbe();
  void queuePredefinedPopTraceroutes(const std::string& pop_host);
  // place: how the log names the destination without its host ("the configured destination
  // 2", "the gateway").
  void createProbe(const ::proto::SyntheticProbingDestinations& destination,
                   const std::string& place);
  // A destination whose host is an address of this machine itself (isProbeableAddress) gets no
  // probe, with one warning by place; probes that find it so only after their lookup say so
  // themselves.
  template <typename P>
  void queueProbe(const ::proto::SyntheticProbingDestinations& destination,
                  ProbeBase::ResultCallback callback, const std::string& place);
  ProbeBase::ResultCallback resultRoute(int32_t transport, bool with_mac);
  ProbeBase::ResultCallback popPingRoute(int32_t transport);
  void onConfig(const Config& config);
  void onNewSpmConfig(const ::proto::SyntheticProbingConfig& config);
  void setOfficeInfo(const OfficeInfo& info);
  StateSnapshot stateSnapshot() const;

  // The report side.
  void addProbeResult(int32_t transport, const ProbeResult::value_type& result,
                      const std::optional<std::string>& mac);
  void reportSetPopId(uint32_t pop_id);
  void reportSetIdentity(const OfficeInfo& info);
  void reportSetDeviceId(uint64_t device_id);
  void reportSetIgnorePrivateIp(bool ignore);
  void reportSetInterval(uint32_t seconds);
  static uint64_t reportInterval(uint32_t seconds);

  // Released after the context (declared before it): the actions and tasks a stop could not
  // see stopped. Their coroutines stay suspended in the stopped context, which is never served
  // again; they are destroyed with it, so what they refer to must outlive it.
  std::vector<std::shared_ptr<void>> _parked;

  std::unique_ptr<Task> _get_config_task;
  std::unique_ptr<ReportPublisher> _report_publisher;
  std::shared_ptr<ClientCommTelemetry> _telemetry;
  std::unique_ptr<TelemetryPublisher> _telemetry_publisher;
  std::unique_ptr<GetConfigAction> _config_fetcher;
  std::unique_ptr<Task> _report_task;
  std::unique_ptr<Task> _telemetry_task;
  std::shared_ptr<HWMetricAction> _hw_metric_action;
  std::unique_ptr<Task> _hw_metric_task;
  // Hardware tasks asked to stop while the module runs, each with its action, until their runs
  // report stopped (checked every 50 ms on the module's thread; stop parks what is left).
  struct StoppingHardwareTask {
    std::unique_ptr<Task> task;
    std::shared_ptr<HWMetricAction> action;
  };
  std::vector<StoppingHardwareTask> _hw_stopping;
  bool _hw_sweep_armed = false;
  std::unique_ptr<DualContext> _context;
  std::shared_ptr<ProbeMgr> _probe_mgr;
  SdpState _sdp_state;
  std::atomic<bool> _running{false};
  std::mutex _mutex;  // guards the lifecycle: start, and the running check of stop
  std::unique_ptr<Report> _report;
  ::proto::SyntheticProbingConfig _spm_config;
  OfficeInfo _office_info;
  uint64_t _device_id = 0;
  std::optional<std::string> _device_name;
  bool _spm_enabled = false;
  bool _hw_enabled = false;
  bool _pop_probe_out_tunnel = false;
  bool _pop_probe_in_tunnel = false;
  std::optional<std::filesystem::path> _work_folder;
  bool _tunnel_api_ignore_private_ip = false;
  bool _tunnel_api_ignore_private_ip_effective = false;
  bool _from_service = false;
  bool _isTracerouteEnabled = false;
  TelemetrySender _send_telemetry_cb;
  DEMModuleOptions _options;
  // Whether the I/O thread serves (between start and stop); changed by start and stop only.
  std::atomic<bool> _loop_serving{false};
  bool _logger_set_up = false;
  std::vector<BuiltProbe> _probe_set;
};

// The module factory of the daemon.
std::unique_ptr<IDEMModule> makeDemModule(TelemetrySender send_telemetry);

}  // namespace vesk::dem
