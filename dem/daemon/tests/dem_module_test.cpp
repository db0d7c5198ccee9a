// The monitoring module behind the real application and bus: the client daemon is the test peer,
// the configuration source and the report sink are in-memory stand-ins that record what the
// module hands them, and the module's lines go to a recording sink.
#include <arpa/inet.h>
#include <google/protobuf/text_format.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DEMModule.h"
#include "DemDaemon.h"
#include "dem_logs.h"
#include "dem_peer.h"
#include "demd_test_support.h"
#include "https_server.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using platform::ApplicationHost;
using test::HostThread;
using test::RecordingLogManager;
using vesk::test::DemPeer;
using vesk::test::eventually;
using vesk::test::TempDir;

uint32_t ip(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return ntohl(address.s_addr);
}

// The configuration the API stand-in serves, and what the module pushed to it.
struct ConfigState {
  std::mutex mutex;
  OfficeInfo office;                     // guarded by mutex
  proto::SyntheticProbingConfig config;  // guarded by mutex
  std::vector<bool> pushes;              // guarded by mutex: setTunnelApiIgnorePrivateIp
  std::atomic<bool> hang{false};         // the office fetch never ends, whatever stops it
  std::atomic<int> fetches{0};

  std::vector<bool> pushed() {
    std::lock_guard lock(mutex);
    return pushes;
  }
};

class MemoryConfig final : public ICommConfig {
 public:
  explicit MemoryConfig(std::shared_ptr<ConfigState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<CommResult<bool>> getDemConfig(OfficeInfo& info) override {
    ++state_->fetches;
    // A peer that never answers, read by a fetch that ignores its cancellation.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    while (state_->hang) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
      boost::system::error_code ignored;
      co_await timer.async_wait(boost::asio::bind_cancellation_slot(
          boost::asio::cancellation_slot(),
          boost::asio::redirect_error(boost::asio::use_awaitable, ignored)));
    }
    std::lock_guard lock(state_->mutex);
    info = state_->office;
    co_return CommResult<bool>{true, std::nullopt, ""};
  }
  boost::asio::awaitable<CommResult<bool>> getSpmConfig(
      proto::SyntheticProbingConfig& config) override {
    std::lock_guard lock(state_->mutex);
    config = state_->config;
    co_return CommResult<bool>{true, std::nullopt, ""};
  }
  void reset() override {}
  void setTunnelApiIgnorePrivateIp(bool ignore) override {
    std::lock_guard lock(state_->mutex);
    state_->pushes.push_back(ignore);
  }

 private:
  std::shared_ptr<ConfigState> state_;
};

struct ReportState {
  std::mutex mutex;
  std::vector<uint32_t> pop_ids;  // guarded by mutex
  std::vector<bool> pushes;       // guarded by mutex
  std::vector<uint64_t> accounts;
  std::vector<uint64_t> device_ids;  // guarded by mutex
  std::atomic<int> reports{0};
};

class MemoryReport final : public ICommReport {
 public:
  explicit MemoryReport(std::shared_ptr<ReportState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<CommResult<bool>> sendEventsReport(const Report&) override {
    ++state_->reports;
    co_return CommResult<bool>{true, std::nullopt, ""};
  }
  boost::asio::awaitable<CommResult<bool>> sendTracerouteReport(const Report&) override {
    co_return CommResult<bool>{true, std::nullopt, ""};
  }
  void cancel() override {}
  void setDemIdentification(uint64_t account, std::optional<uint64_t>,
                            std::optional<uint64_t>) override {
    std::lock_guard lock(state_->mutex);
    state_->accounts.push_back(account);
  }
  void setDeviceId(uint64_t device_id) override {
    std::lock_guard lock(state_->mutex);
    state_->device_ids.push_back(device_id);
  }
  void setPopId(uint32_t pop_id) override {
    std::lock_guard lock(state_->mutex);
    state_->pop_ids.push_back(pop_id);
  }
  void setTunnelApiIgnorePrivateIp(bool ignore) override {
    std::lock_guard lock(state_->mutex);
    state_->pushes.push_back(ignore);
  }

 private:
  std::shared_ptr<ReportState> state_;
};

proto::SyntheticProbingDestinations destination(const std::string& text) {
  proto::SyntheticProbingDestinations parsed;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &parsed)) << text;
  return parsed;
}

// An enabled configuration with every kind of destination and a predefined list that overrides
// the built-in ones.
proto::SyntheticProbingConfig fullConfig() {
  proto::SyntheticProbingConfig config;
  config.set_enabled(true);
  config.set_report_interval(60);
  *config.add_destinations() = destination(
      "host: 'api.example' monitor_type: https transport: tunnel destination_type: wan_dest "
      "interval_user: 30 dst_port_ho: 443");
  *config.add_destinations() = destination(
      "host: '192.0.2.1' monitor_type: tcp transport: internet destination_type: internet_dest "
      "interval_user: 30 dst_port_ho: 80");
  *config.add_destinations() = destination(
      "host: '192.0.2.1' monitor_type: traceroute transport: internet "
      "destination_type: internet_dest interval_user: 300");
  *config.add_destinations() = destination(
      "host: '192.0.2.1' monitor_type: traceroute_tcp transport: internet "
      "destination_type: internet_dest interval_user: 300");
  config.set_apply_predefined_destinations(true);
  *config.add_predefined_destinations() = destination(
      "monitor_type: icmp transport: tunnel destination_type: pop_dest interval_user: 20 id: 5");
  *config.add_predefined_destinations() = destination(
      "monitor_type: icmp transport: internet destination_type: pop_dest interval_user: 25 id: 6");
  *config.add_predefined_destinations() = destination(
      "monitor_type: icmp transport: internet destination_type: pop_dest interval_user: 26 id: 7");
  *config.add_predefined_destinations() = destination(
      "monitor_type: icmp transport: internet destination_type: lan_gw_dest interval_user: 15 "
      "id: 8");
  *config.add_predefined_destinations() = destination(
      "monitor_type: icmp transport: internet destination_type: lan_gw_dest interval_user: 16 "
      "id: 9");
  *config.add_predefined_destinations() = destination(
      "monitor_type: traceroute transport: tunnel destination_type: pop_dest interval_user: 120 "
      "id: 10");
  return config;
}

// One probe of the set as the test names it: type, host, interval_user and id (0: absent).
std::string probeText(const DEMModule::BuiltProbe& probe) {
  const auto& d = probe.destination;
  return probe.type + " " + d.host() + " " + std::to_string(d.interval_user()) + " " +
         std::to_string(d.has_id() ? d.id() : 0);
}

std::vector<std::string> probeTexts(const DEMModule::View& view) {
  std::vector<std::string> texts;
  for (const auto& probe : view.probe_set) texts.push_back(probeText(probe));
  return texts;
}

class DemModuleBus : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    {
      std::lock_guard lock(config_->mutex);
      config_->office.account_id = 77;
      config_->office.user_id = 5;
      config_->office.revision = 1;
      config_->config = fullConfig();
    }
    host_ = ApplicationHost::create<platform::impl::ConsoleApplicationHost>(DemApp::kName);
    host_->setLogManager(host_logs_);
    platform::IpcOptions options = demAppIpcOptions();
    options.socketDirectory = dir_.path();
    ipc_ = platform::CreateIpc(host_->ioContext(), DemApp::kName, host_logs_->getLogger("ipc"),
                               options);
    host_->setIpc(ipc_);
    app_ = host_->createApplication<DemApp>(CommandLineArguments{}, [this](TelemetrySender send) {
      DEMModuleOptions module_options;
      module_options.config_source = [state = config_](bool) {
        return std::make_shared<MemoryConfig>(state);
      };
      module_options.report_sink = [state = report_](uint64_t, const std::optional<std::string>&,
                                                     bool) {
        return std::make_unique<MemoryReport>(state);
      };
      module_options.stop_timeout = stop_timeout_;
      module_options.hw_metrics_api = hw_api_;
      auto module = std::make_unique<DEMModule>(std::move(send), module_options);
      module_ = module.get();
      ++modules_made_;
      return module;
    });
    host_->init();
    thread_ = std::make_unique<HostThread>(host_);
    peer_ = std::make_unique<DemPeer>(dir_.path(), DemPeer::Side::Client);
    ASSERT_TRUE(peer_->connect_within(5s));
  }

  void TearDown() override {
    // Orders what this thread did before the host's reaction to the peer's leaving (the module's
    // stop and deletion), which reaches it through a socket.
    if (thread_) thread_->call([] { return 0; });
    peer_.reset();
    thread_.reset();
    app_.reset();
    if (ipc_) ipc_->stop();
  }

  void send(const std::string& text) {
    dembus::Sdp2DemMsg message;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    ASSERT_TRUE(peer_->send(message.SerializeAsString()));
    ++sent_;
  }

  // Once every message sent so far has been handed to the module: the application logs each
  // one before it dispatches it on the host's thread, and a call queued there after the last
  // line runs after that dispatch, whose operation is then ahead of any later view.
  void settle() {
    ASSERT_TRUE(eventually(
        [&] {
          size_t n = 0;
          for (const auto& line : host_logs_->lines()) {
            n += line.text.rfind("Received data: ", 0) == 0 ? 1 : 0;
          }
          return n >= sent_;
        },
        5s));
    thread_->call([] { return 0; });
  }

  // init (with a log directory the application refuses, so the module keeps the test's
  // loggers), the switches, start.
  void startModule(bool pop_probes = true) {
    send("type: init dem_init { device_id: 42 log_directory: 'relative' version: '6.0.1' }");
    ASSERT_TRUE(
        eventually([&] { return thread_->call([&] { return app_->moduleInitialised(); }); }, 5s));
    logs_ = std::make_unique<test::DemLogs>();
    send("type: spmEnabled spm_enabled { enabled: true }");
    if (pop_probes) {
      send(
          "type: popProbeEnabled pop_probe_enabled { enabled_out_tunnel: true enabled_in_tunnel: "
          "true }");
    }
    send("type: start");
    ASSERT_TRUE(eventually([&] { return lines("Running loop tid: ") > 0; }, 5s));
  }

  // An update of the lab's addresses in the given state; overrides replace fields by name. The
  // PoP's is one that no interface of the machine running the test holds (such machines have had
  // 192.0.2.2): the module probes none of its own addresses.
  void update(const std::string& state, const std::map<std::string, std::string>& overrides = {},
              bool traceroute = true) {
    std::map<std::string, std::string> fields{
        {"tunnel_interface_address", std::to_string(ip("10.0.0.2"))},
        {"pop_address", std::to_string(ip("198.51.100.2"))},
        {"pop_id", "3"},
        {"oot_adapter_address", std::to_string(ip("127.0.0.1"))},
        {"oot_gw_address", std::to_string(ip("192.0.2.3"))},
        {"configure_interval", "60"},
        {"pop_service_address", std::to_string(ip("10.0.0.1"))},
        {"oot_interface_mac_address", "'AA-BB-CC-DD-EE-01'"}};
    for (const auto& [name, value] : overrides) fields[name] = value;
    std::string text = "type: update sdp_update { tunnel_state: " + state;
    for (const auto& [name, value] : fields)
      text.append(" ").append(name).append(": ").append(value);
    text.append(" enablers { traceroute: ").append(traceroute ? "true" : "false").append(" } }");
    send(text);
  }

  // From the test's thread: the module's thread may wait for the host's (a telemetry send).
  DEMModule::View view() { return module_->view(); }
  // Lines that start with text.
  size_t lines(const std::string& text) {
    size_t n = 0;
    for (const auto& line : logs_->sink().lines()) n += line.text.rfind(text, 0) == 0 ? 1 : 0;
    return n;
  }
  bool waitLines(const std::string& text, size_t count, std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return lines(text) >= count; }, limit);
  }
  std::string logText() {
    std::string text;
    for (const auto& line : logs_->sink().lines()) text += line.logger + ": " + line.text + "\n";
    return text;
  }

  TempDir dir_;
  std::shared_ptr<RecordingLogManager> host_logs_ = std::make_shared<RecordingLogManager>();
  std::shared_ptr<ConfigState> config_ = std::make_shared<ConfigState>();
  std::shared_ptr<ReportState> report_ = std::make_shared<ReportState>();
  std::chrono::milliseconds stop_timeout_{30s};
  std::optional<TunnelApiHost> hw_api_;
  size_t sent_ = 0;
  std::shared_ptr<ApplicationHost> host_;
  std::shared_ptr<platform::IIpc> ipc_;
  std::shared_ptr<DemApp> app_;
  DEMModule* module_ = nullptr;  // owned by the application
  std::atomic<int> modules_made_{0};
  std::unique_ptr<HostThread> thread_;
  std::unique_ptr<DemPeer> peer_;
  std::unique_ptr<test::DemLogs> logs_;
};

TEST_F(DemModuleBus, ConnectedUpdateFetchesAndAnEnabledConfigurationBuildsTheProbeSet) {
  startModule();
  update("connected");
  ASSERT_TRUE(waitLines("start task: _get_config_task", 1)) << logText();
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  // The view waits for the delivery's handler to end.
  DEMModule::View seen = view();
  EXPECT_EQ(lines("report interval change"), 1u);
  EXPECT_EQ(lines("Failed to create probe - no support method"), 1u) << logText();
  // PoP traceroute, PoP pings (the last internet entry wins), the gateway (the first entry
  // wins), then the configured destinations; traceroute_tcp gets none.
  const std::vector<std::string> expected{"TracerouteProbe 198.51.100.2 120 10",
                                          "PingProbe 198.51.100.2 26 7",
                                          "PingProbe 10.0.0.1 20 5",
                                          "PingProbe 192.0.2.3 15 8",
                                          "HTTPSProbe api.example 30 0",
                                          "TCPConnectProbe 192.0.2.1 30 0",
                                          "TracerouteProbe 192.0.2.1 300 0"};
  EXPECT_EQ(probeTexts(seen), expected) << logText();
  EXPECT_EQ(seen.probe_count, expected.size()) << logText();
  EXPECT_TRUE(seen.report_task_running);
  EXPECT_TRUE(seen.telemetry_task_running);
  EXPECT_EQ(*seen.sdp_state.oot_interface_mac_address, "aa:bb:cc:dd:ee:01");
  {
    std::lock_guard lock(report_->mutex);
    EXPECT_EQ(report_->accounts, std::vector<uint64_t>{77});
    EXPECT_EQ(report_->pop_ids, std::vector<uint32_t>{3});
  }

  // Web-only, traceroute off: a switch rebuilds the set; the tunnel destination and both
  // traceroutes are left out (with the warning for the configured one).
  update("connected_web_only", {}, false);
  send(
      "type: popProbeEnabled pop_probe_enabled { enabled_out_tunnel: true enabled_in_tunnel: "
      "false }");
  ASSERT_TRUE(waitLines("initiating probes", 2)) << logText();
  EXPECT_EQ(probeTexts(view()),
            (std::vector<std::string>{"PingProbe 198.51.100.2 26 7", "PingProbe 192.0.2.3 15 8",
                                      "TCPConnectProbe 192.0.2.1 30 0"}));
  EXPECT_EQ(lines("Traceroute is not enabled, to enable it, set the GP: "
                  "vpn_client_dem_traceroute_enable"),
            1u);
  EXPECT_EQ(lines("skipping in-tunnel probe in web-only mode"), 1u);
}

TEST_F(DemModuleBus, WithoutThePredefinedListTheBuiltInProbesRunAtTheirOwnIntervals) {
  {
    std::lock_guard lock(config_->mutex);
    config_->config.clear_apply_predefined_destinations();
    config_->config.clear_destinations();
  }
  startModule();
  // An address in 169.254.0.0/16 gets no tunnel PoP ping.
  update("connected", {{"tunnel_interface_address", std::to_string(ip("169.254.10.1"))}});
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  EXPECT_EQ(probeTexts(view()),
            (std::vector<std::string>{"PingProbe 198.51.100.2 60 0", "PingProbe 192.0.2.3 30 0"}));
}

TEST_F(DemModuleBus, DisconnectStopsAndReconnectRestarts) {
  startModule();
  update("connected");
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  const size_t built = view().probe_set.size();

  update("disconnected");
  ASSERT_TRUE(waitLines("connected/office -> disconnected returning", 1)) << logText();
  EXPECT_TRUE(eventually(
      [&] {
        const DEMModule::View seen = view();
        return seen.probe_count == 0 && !seen.config_task_running && !seen.report_task_running &&
               !seen.telemetry_task_running;
      },
      5s))
      << logText();
  update("disconnected_no_sdp_users");
  ASSERT_TRUE(waitLines("disconnected -> disconnected returning", 1));

  update("connected");
  ASSERT_TRUE(
      waitLines("restarting probes/reporting: oot_changed=false mac_changed=false "
                "tunnel_changed=false connected_transition=true",
                1))
      << logText();
  EXPECT_TRUE(eventually(
      [&] {
        const DEMModule::View seen = view();
        return seen.probe_count == built && seen.config_task_running && seen.report_task_running &&
               seen.telemetry_task_running;
      },
      5s))
      << logText();
  // The reconnection's delivery rebuilds the set once more; then the same record restarts
  // nothing.
  ASSERT_TRUE(
      waitLines("config enabled in connected state, ensuring hardware counters are running", 1))
      << logText();
  (void)view();
  const size_t restarts = lines("initiating probes");
  update("connected");
  ASSERT_TRUE(waitLines("initiateConfigFetcher: ", 3));
  EXPECT_EQ(view().probe_set.size(), built);
  EXPECT_EQ(lines("initiating probes"), restarts);
}

TEST_F(DemModuleBus, InOfficeWithoutOfficeMonitoringStopsEverything) {
  startModule();
  update("connected");
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  update("disconnected");
  ASSERT_TRUE(waitLines("connected/office -> disconnected returning", 1));
  // Back as in_office: the fetch starts again and its delivery meets the office rule.
  update("in_office");
  ASSERT_TRUE(waitLines("Disable in office  = stop probe/report task", 1)) << logText();
  EXPECT_TRUE(eventually(
      [&] {
        const DEMModule::View seen = view();
        return !seen.spm_config_enabled && seen.probe_count == 0 && !seen.report_task_running &&
               !seen.telemetry_task_running;
      },
      5s))
      << logText();
  EXPECT_EQ(lines("new configuration: "), 1u);
}

TEST_F(DemModuleBus, ThePrivateAddressRuleIsPushedOncePerChange) {
  startModule(false);
  update("connected");
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  update("connected");
  update("disconnected");
  ASSERT_TRUE(waitLines("connected/office -> disconnected returning", 1));
  send("type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: true }");
  send("type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: true }");
  EXPECT_TRUE(eventually([&] { return config_->pushed().size() >= 3; }, 5s));
  EXPECT_TRUE(view().tunnel_api_ignore_private_ip_effective);
  EXPECT_EQ(config_->pushed(), (std::vector<bool>{true, false, true}));
  std::lock_guard lock(report_->mutex);
  EXPECT_EQ(report_->pushes, (std::vector<bool>{true, false, true}));
}

// The module is made with the application, so its stop bound is set before.
class DemModuleShortStop : public DemModuleBus {
 protected:
  DemModuleShortStop() { stop_timeout_ = 300ms; }
};

TEST_F(DemModuleShortStop, StopReturnsWithinItsBoundAndKeepsAHungAction) {
  startModule(false);
  config_->hang = true;
  update("connected");
  ASSERT_TRUE(eventually([&] { return config_->fetches > 0; }, 5s));
  const auto before = std::chrono::steady_clock::now();
  send("type: stop");
  ASSERT_TRUE(waitLines("GetConfigAction did not stop; kept until the module is destroyed", 1))
      << logText();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(lines("waitForAllTasksToStop: timed out after 300ms; some tasks may still have "
                  "in-flight async operations"),
            1u);
  EXPECT_EQ(lines("DEM Module Stopped"), 1u);
  // The application deleted the stopped module, suspended fetch and all; a new init makes a new
  // one.
  send("type: init dem_init { device_id: 43 log_directory: 'relative' version: '6.0.1' }");
  EXPECT_TRUE(eventually([&] { return modules_made_ == 2; }, 5s));
}

TEST_F(DemModuleBus, AStoppedModuleDropsUpdatesAndAnUnstartedOneStopsAtOnce) {
  send("type: init dem_init { device_id: 42 log_directory: 'relative' version: '6.0.1' }");
  ASSERT_TRUE(
      eventually([&] { return thread_->call([&] { return app_->moduleInitialised(); }); }, 5s));
  logs_ = std::make_unique<test::DemLogs>();
  update("connected");
  ASSERT_TRUE(waitLines("update called while not running/enabled", 1));
  thread_->call([&] {
    module_->stop();
    module_->start();
    module_->start();
    return 0;
  });
  EXPECT_EQ(lines("DEM module already stopped"), 1u);
  EXPECT_EQ(lines("DEM module already running"), 1u);
  EXPECT_EQ(lines("DEMModule::start: _spm_enabled=false"), 2u);
  EXPECT_FALSE(view().config_task_present);
}

// The module's thread against the bus: updates, switches and configuration deliveries (each
// reconnection fetches again) interleave for VESK_DEM_SOAK_SECONDS (default 3); with 60 the
// probes' results arrive too (after their 15 s start delay). Meant for TSan.
TEST_F(DemModuleBus, BusOperationsAgainstDeliveriesAndResults) {
  const char* env = std::getenv("VESK_DEM_SOAK_SECONDS");
  const auto soak = std::chrono::seconds(env ? std::atoi(env) : 3);
  startModule();
  const auto end = std::chrono::steady_clock::now() + soak;
  int round = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string mac = std::to_string(10 + round % 80);
    update(round % 3 == 2 ? "disconnected" : "connected",
           {{"oot_interface_mac_address", "'aa:bb:cc:dd:ee:" + mac + "'"}});
    send(std::string("type: popProbeEnabled pop_probe_enabled { enabled_out_tunnel: ") +
         (round % 2 ? "true" : "false") + " enabled_in_tunnel: true }");
    send("type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: " +
         std::string(round % 5 ? "false" : "true") + " }");
    ++round;
    (void)view();  // paces the loop on the module's thread
  }
  update("connected");
  EXPECT_TRUE(eventually([&] { return view().probe_count > 0; }, 5s)) << logText();
  send("type: stop");
  EXPECT_TRUE(waitLines("DEM Module Stopped", 1, 10s)) << logText();
  EXPECT_EQ(lines("waitForAllTasksToStop: timed out"), 0u);
}

// One bus operation and what it leaves, in each of the three tunnel states the table covers.
struct SwitchStep {
  std::string message;
  std::array<bool, 3> hw_running;         // connected, disconnected, in_office
  std::array<bool, 3> ignore_private_ip;  // the effective rule, in the same order
  bool rebuilds_probes = false;
  std::optional<uint64_t> device_id;  // the id the action and the report sink then hold
};

const char* const kTunnelStates[] = {"connected", "disconnected", "in_office"};

class DemModuleSwitches : public DemModuleBus, public ::testing::WithParamInterface<int> {};

// The counters need the switch, an enabled configuration and an action; the tunnel state only
// keeps the switch itself from starting them while disconnected. A start or a new action over
// the bus starts them in every state, and switching off leaves running counters running. The
// PoP-probe switch rebuilds the probe set in every state, the private-address rule is forced on
// outside the disconnected states, and a new device id reaches both the action and the sink.
TEST_P(DemModuleSwitches, EachSwitchHasItsEffectInTheTunnelState) {
  const int column = GetParam();
  const std::string state = kTunnelStates[column];
  {
    std::lock_guard lock(config_->mutex);
    config_->office.enable_in_office = true;
  }
  startModule();
  send("type: initHwCounters init_hw_counters { dataUploadIntervals: 600 }");
  // Every state is reached with an enabled configuration in force, the counters switched off.
  update(column == 1 ? "connected" : state);
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  if (column == 1) {
    update("disconnected");
    ASSERT_TRUE(waitLines("connected/office -> disconnected returning", 1)) << logText();
  }
  settle();
  DEMModule::View seen = view();
  ASSERT_TRUE(seen.spm_config_enabled && seen.hw_action_present) << logText();
  EXPECT_FALSE(seen.hw_task_running);
  EXPECT_EQ(seen.hw_upload_interval, 600);

  const std::vector<SwitchStep> steps{
      {"type: hwEnabled hw_enabled { enabled: true }", {true, false, true}, {true, false, true}},
      {"type: stopHwCounters", {false, false, false}, {true, false, true}},
      {"type: startHwCounters", {true, true, true}, {true, false, true}},
      {"type: initHwCounters init_hw_counters { dataUploadIntervals: 60 }",
       {true, true, true},
       {true, false, true}},
      {"type: hwEnabled hw_enabled { enabled: false }", {true, true, true}, {true, false, true}},
      {"type: stopHwCounters", {false, false, false}, {true, false, true}},
      {"type: startHwCounters", {false, false, false}, {true, false, true}},
      {"type: popProbeEnabled pop_probe_enabled { enabled_out_tunnel: false enabled_in_tunnel: "
       "true }",
       {false, false, false},
       {true, false, true},
       true},
      {"type: popProbeEnabled pop_probe_enabled { enabled_out_tunnel: false enabled_in_tunnel: "
       "true }",
       {false, false, false},
       {true, false, true}},
      {"type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: true }",
       {false, false, false},
       {true, true, true}},
      {"type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: false }",
       {false, false, false},
       {true, false, true}},
      {"type: updateDeviceId device_id { device_id: 4242 }",
       {false, false, false},
       {true, false, true},
       false,
       4242},
      {"type: updateDeviceId device_id { device_id: 4242 }",
       {false, false, false},
       {true, false, true},
       false,
       4242},
  };
  for (const SwitchStep& step : steps) {
    SCOPED_TRACE(state + ": " + step.message);
    const size_t rebuilds = lines("initiating probes");
    send(step.message);
    settle();
    // A start while the last run is still ending runs once that run has ended.
    eventually(
        [&] {
          seen = view();
          return seen.hw_task_running == step.hw_running[column];
        },
        5s);
    EXPECT_EQ(seen.hw_task_running, step.hw_running[column]) << logText();
    EXPECT_EQ(seen.tunnel_api_ignore_private_ip_effective, step.ignore_private_ip[column]);
    EXPECT_EQ(lines("initiating probes") - rebuilds, step.rebuilds_probes ? 1u : 0u);
    if (step.device_id) {
      ASSERT_TRUE(seen.hw_metrics);
      EXPECT_EQ(seen.hw_metrics->deviceId, step.device_id);
      std::lock_guard lock(report_->mutex);
      EXPECT_EQ(report_->device_ids, std::vector<uint64_t>{*step.device_id}) << "once per change";
    }
  }
  // The replaced action's task was let go while running and released once it reported stopped;
  // the new one has the new interval.
  EXPECT_EQ(seen.hw_upload_interval, 60);
  EXPECT_TRUE(eventually([&] { return view().hw_stopping == 0; }, 5s));
  // Without an action nothing starts, whatever the switches say.
  EXPECT_EQ(lines("start_hardware_counters called with no valid HW collector"), 0u);
  send("type: stop");
  EXPECT_TRUE(waitLines("DEM Module Stopped", 1, 10s)) << logText();
  EXPECT_EQ(lines("waitForAllTasksToStop: timed out"), 0u);
  EXPECT_EQ(logText().find("did not stop; kept"), std::string::npos) << logText();
}

INSTANTIATE_TEST_SUITE_P(TunnelStates, DemModuleSwitches, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(kTunnelStates[param.param]);
                         });

// Without an action (no initHwCounters yet) the switch and a start find nothing to run.
TEST_F(DemModuleBus, WithoutAnActionTheCountersStayStopped) {
  startModule(false);
  update("connected");
  ASSERT_TRUE(waitLines("disabled -> enabled", 1)) << logText();
  send("type: hwEnabled hw_enabled { enabled: true }");
  send("type: startHwCounters");
  settle();
  const DEMModule::View seen = view();
  EXPECT_FALSE(seen.hw_action_present);
  EXPECT_FALSE(seen.hw_task_running);
  EXPECT_EQ(lines("start_hardware_counters called with no valid HW collector"), 2u) << logText();
}

// The real action over the bus, posting to the HTTPS stand-in on loopback (the connected
// state forces the private-address rule off, so loopback passes). The module is made in the
// fixture's set-up, so the stand-in listens before it.
class DemModuleHardwareUpload : public DemModuleBus {
 protected:
  DemModuleHardwareUpload() {
    api_.route("/client_upload", [this](const vesk::test::HttpRequest& request) {
      std::lock_guard lock(mutex_);
      if (request.target == "/client_upload?type=Hardware_metrics_msg") {
        bodies_.push_back(vesk::test::protoc_decode("proto.dataflow.measures.MeasureWrapper",
                                                    "measures_dem.proto", request.body));
      }
      return vesk::test::http_answer(200);
    });
    if (api_.start()) {
      setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1);
      hw_api_ = TunnelApiHost{"127.0.0.1", static_cast<uint16_t>(api_.port())};
    }
  }
  ~DemModuleHardwareUpload() override { unsetenv("SSL_CERT_FILE"); }

  std::vector<std::string> posted() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  vesk::test::HttpsServer api_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;  // guarded by mutex_: decoded
};

// The first upload comes 15 s after the start, then one every 2 s; a device id sent over the
// bus is in the next upload, with the MAC address of the last update and the account of the
// delivered office information.
TEST_F(DemModuleHardwareUpload, ADeviceIdChangeReachesTheNextUpload) {
  ASSERT_TRUE(hw_api_);
  const auto has = [](const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
  };
  startModule(false);
  send("type: initHwCounters init_hw_counters { dataUploadIntervals: 2 }");
  send("type: hwEnabled hw_enabled { enabled: true }");
  update("connected", {{"oot_interface_mac_address", "'02-00-5E-10-00-07'"}});
  ASSERT_TRUE(waitLines("Starting HW Collector", 1)) << logText();
  ASSERT_TRUE(eventually([&] { return !posted().empty(); }, 25s)) << logText();
  const std::string first = posted().front();
  EXPECT_TRUE(has(first, "device_id: 42\n")) << first;
  EXPECT_TRUE(has(first, "account_id: 77\n")) << first;
  EXPECT_TRUE(has(first, "mac_address: \"02:00:5e:10:00:07\"")) << first;
  EXPECT_TRUE(has(first, "source: CLIENT")) << first;

  send("type: updateDeviceId device_id { device_id: 4242 }");
  settle();
  (void)view();  // the id is set on the module's thread before the count below
  const size_t before = posted().size();
  ASSERT_TRUE(eventually([&] { return posted().size() > before; }, 10s)) << logText();
  const std::string next = posted()[before];
  EXPECT_TRUE(has(next, "device_id: 4242\n")) << next;
}

}  // namespace
}  // namespace vesk::dem
