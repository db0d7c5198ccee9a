// The DEM link controller through its real module and manager, with the recording peer
// (tests/dem-peer) as vesk-demd in a directory of the test's: what it sends on ready and on each
// state push, its states (awaiting ready, running, stopped), vesk-demd's other messages with the
// telemetry hand-off, and a peer that is missing, wedged or stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "dem-ipc.h"
#include "dem_endpoint_telemetry.pb-c.h"
#include "dem_endpoint_telemetry.pb.h"
#include "dem_peer.h"
#include "dem_test_util.h"
#include "platform-paths.h"
#include "session-callbacks.h"
#include "session-driver.h"
#include "session_fixture.h"
#include "test_support.h"
#include "tunnelless-config.h"
#include "vesk-callbacks.h"
#include "vesk-process-hooks.h"

namespace {

using std::chrono::milliseconds;
using vesk::dem::DemIpcSettings;
using vesk::dem::DEMModuleIpc;
using vesk::test::DemPeer;
using vesk::test::eventually;
using vesk::test::LogCapture;
using vesk::test::TempDir;

const std::vector<std::string> kWholeSequence = {
    "init",           "spmEnabled",      "hwEnabled",
    "initHwCounters", "popProbeEnabled", "tunnelApiIgnorePrivateIp",
    "start",          "update"};

dembus::Sdp2DemMsg parsed(const std::string& body) {
  dembus::Sdp2DemMsg m;
  EXPECT_TRUE(m.ParseFromString(body));
  return m;
}

std::string type_of(const std::string& body) {
  return dembus::Sdp2DemMsg::MsgType_Name(parsed(body).type());
}

// A Dem2SdpMsg frame written field by field.
std::string frame(int type, const std::string& bodies = "") {
  return std::string{'\x08', static_cast<char>(type)} + bodies;
}
std::string body(char tag, const std::string& bytes) {
  return std::string{tag, static_cast<char>(bytes.size())} + bytes;
}

// Long enough that a push held by a connect stands out from one slowed by a loaded machine.
constexpr milliseconds kConnectTimeout{1000};

class DemLink : public ::testing::Test {
 protected:
  void SetUp() override {
    dem_ipc::reset_for_testing();
    dem_ipc::set_module_factory(
        [this](const std::filesystem::path&, DEMModuleIpc::MessageCallback callback) {
          DemIpcSettings settings;
          settings.socketDirectory = socket_dir_;
          settings.connectTimeout = kConnectTimeout;
          settings.maxQueuedBytes = max_queued_;
          auto module = std::make_unique<DEMModuleIpc>(dir_.path(), std::move(callback), settings);
          // Each line reaches "vesk_dem.log" at once rather than with the next periodic flush.
          spdlog::flush_on(spdlog::level::info);
          return module;
        });
  }
  void TearDown() override { dem_ipc::reset_for_testing(); }

  bool has_socket() const {
    struct stat st {};
    return stat(dir_.file("vesk-sdp-dem-server.sock").c_str(), &st) == 0;
  }
  // The link in place (GP on, a state pushed) and a peer that said ready and got the sequence.
  void link_with_peer(DemPeer& peer) {
    dem_ipc::set_gp_enabled(true, false);
    dem_ipc::sync_from_context(nullptr);
    ASSERT_TRUE(has_socket());
    ASSERT_TRUE(peer.connect_within(std::chrono::seconds(5)));
    ASSERT_TRUE(peer.wait_for(8));
    EXPECT_EQ(types_from(peer, 0), kWholeSequence);
  }
  std::vector<std::string> types_from(const DemPeer& peer, size_t from) const {
    std::vector<std::string> out;
    const std::vector<std::string> got = peer.received();
    for (size_t i = from; i < got.size(); ++i) out.push_back(type_of(got[i]));
    return out;
  }
  // The next messages after the first `from`: waits for `count` of them.
  std::vector<std::string> next_types(const DemPeer& peer, size_t from, size_t count) const {
    EXPECT_TRUE(peer.wait_for(from + count)) << "only " << peer.received().size();
    return types_from(peer, from);
  }
  // Nothing is sent by what ran since `from` was counted: the private-IP switch flipped now is
  // the very next message.
  void expect_nothing_since(DemPeer& peer, size_t from) {
    marker_ = !marker_;
    dem_ipc::set_gp_private_ip_check(marker_);
    ASSERT_EQ(next_types(peer, from, 1), std::vector<std::string>{"tunnelApiIgnorePrivateIp"});
  }
  size_t dem_log_count(const std::string& text) const {
    return vesk::dem_test::count_in_file(dir_.file("vesk_dem.log"), text);
  }

  TempDir dir_;
  std::string socket_dir_ = dir_.path();
  size_t max_queued_ = 64u << 10;
  bool marker_ = false;
};

TEST_F(DemLink, GpOffFromTheStartMakesNoLink) {
  LogCapture log;
  dem_ipc::set_gp_enabled(false, false);
  dem_ipc::sync_from_context(nullptr);
  dem_ipc::set_office_detected(true);
  dem_ipc::tunnel_closed(nullptr);
  EXPECT_FALSE(has_socket());
  dem_ipc::stop();
  EXPECT_TRUE(log.contains("DEMModuleIPC stop called before init"));
  EXPECT_TRUE(log.contains("sync_from_context: GP disabled, skipping"));
}

// The first push makes the link and sends nothing; vesk-demd's ready gets the whole sequence,
// a second ready all of it again; a push that changes nothing sends nothing, one that does an
// update; GP off sends stop (and so does a ready then), GP on again the whole sequence.
TEST_F(DemLink, ReadyGetsTheWholeSequenceAndPushesOnlyChanges) {
  dem_ipc::set_gp_enabled(true, false);
  EXPECT_FALSE(has_socket());  // no office, no push yet
  dem_ipc::sync_from_context(nullptr);
  ASSERT_TRUE(has_socket());
  DemPeer peer(dir_.path());
  ASSERT_TRUE(peer.connect_within(std::chrono::seconds(5)));
  ASSERT_EQ(next_types(peer, 0, 8), kWholeSequence);
  const std::vector<std::string> got = peer.received();
  const dembus::DemInitialization init = parsed(got[0]).dem_init();
  EXPECT_EQ(init.log_directory(), dir_.path());  // the module's own
  EXPECT_EQ(init.work_folder(), platform_log_dir());
  EXPECT_EQ(init.version(), "6.0.1.9678");
  EXPECT_TRUE(init.has_device_name());
  EXPECT_TRUE(init.service_enabled());
  EXPECT_EQ(parsed(got[3]).init_hw_counters().datauploadintervals(), 30u);
  EXPECT_FALSE(parsed(got[5]).tunnel_api_ignore_private_ip().enabled());
  const dembus::SdpUpdate first = parsed(got[7]).sdp_update();
  EXPECT_EQ(first.tunnel_state(), dembus::disconnected);
  EXPECT_EQ(first.configure_interval(), 10u);
  EXPECT_EQ(first.pop_id(), 0u);
  EXPECT_TRUE(first.enablers().traceroute());

  dem_ipc::sync_from_context(nullptr);
  expect_nothing_since(peer, 8);
  dem_ipc::set_office_detected(true);
  ASSERT_EQ(next_types(peer, 9, 1), std::vector<std::string>{"update"});
  EXPECT_EQ(parsed(peer.received()[9]).sdp_update().tunnel_state(), dembus::in_office);

  ASSERT_TRUE(peer.send_ready());
  EXPECT_EQ(next_types(peer, 10, 8), kWholeSequence);
  EXPECT_EQ(parsed(peer.received()[17]).sdp_update().tunnel_state(), dembus::in_office);

  LogCapture log;
  dem_ipc::set_gp_enabled(false, false);
  EXPECT_EQ(next_types(peer, 18, 1), std::vector<std::string>{"stop"});
  ASSERT_TRUE(peer.send_ready());
  EXPECT_EQ(next_types(peer, 19, 1), std::vector<std::string>{"stop"});
  EXPECT_TRUE(
      log.contains("Handle DEM message: service is ready but GP is disabled, sending stop"));
  dem_ipc::set_gp_enabled(true, false);
  EXPECT_EQ(next_types(peer, 20, 8), kWholeSequence);
}

// After a disconnect command the link is stopped: a push of the disconnected state sends
// nothing, the tunnel back sends the whole sequence with the session's facts, and a later
// change of the PoP alone an update.
TEST_F(DemLink, AfterADisconnectCommandOnlyTheTunnelBackStartsAgain) {
  DemPeer peer(dir_.path());
  link_with_peer(peer);
  dem_ipc::stop();
  ASSERT_EQ(next_types(peer, 8, 1), std::vector<std::string>{"stop"});
  dem_ipc::tunnel_closed(nullptr);
  expect_nothing_since(peer, 9);

  vesk::session_test::SessionContext session;
  auto* context = static_cast<VeskContext*>(session.get());
  context->tunnel.pop_id = 41;
  context->tunnel.server_addr = vesk::dem_test::ipv4("10.77.1.2");
  context->tunnel.local_if_addr = vesk::dem_test::ipv4("10.77.1.1");
  context->tunnel.state = STATE_AUTHENTICATED;
  dem_ipc::sync_from_context(session.get());
  EXPECT_EQ(next_types(peer, 10, 8), kWholeSequence);
  const dembus::SdpUpdate update = parsed(peer.received()[17]).sdp_update();
  EXPECT_EQ(update.tunnel_state(), dembus::connected);
  EXPECT_EQ(update.pop_id(), 41u);
  EXPECT_EQ(update.pop_address(), 0x0A4D0102u);
  EXPECT_EQ(update.oot_adapter_address(), 0x0A4D0101u);
  EXPECT_NE(update.pop_service_address(), 0u);

  // A push that changes nothing sends nothing; a new PoP alone is news.
  dem_ipc::sync_from_context(session.get());
  expect_nothing_since(peer, 18);
  context->tunnel.pop_id = 42;
  dem_ipc::sync_from_context(session.get());
  ASSERT_EQ(next_types(peer, 19, 1), std::vector<std::string>{"update"});
  EXPECT_EQ(parsed(peer.received()[19]).sdp_update().pop_id(), 42u);
  context->tunnel.state = STATE_DISCONNECTED;
}

// The tunnel's configuration holds GP until its tunnel closes; meanwhile the tunnel-less one is
// ignored.
TEST_F(DemLink, TunnelConfigurationWinsOverTheTunnelLessOneUntilTheTunnelCloses) {
  LogCapture log;
  // The tunnel-less value as the session driver's office publisher passes it on.
  tunnelless_config_t record{};
  record.gprops.dem_linux_enable = true;
  office_detection_publish_config(&record);
  dem_ipc::set_gp_enabled(false, false);
  office_detection_publish_config(&record);
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("vpn_client_dem_linux_enable transitioning false -> true (from tunnel-less "
                  "configuration)"),
            1u);
  EXPECT_EQ(count("vpn_client_dem_linux_enable transitioning true -> false (from tunnel "
                  "configuration)"),
            1u);
  dem_ipc::tunnel_closed(nullptr);
  EXPECT_EQ(
      count("Tunnel closed, tunnel-less configuration may update vpn_client_dem_linux_enable"), 1u);
  dem_ipc::set_gp_enabled(true, true);
  EXPECT_EQ(count("vpn_client_dem_linux_enable transitioning false -> true (from tunnel-less "
                  "configuration)"),
            2u);
}

// Telemetry of vesk-demd as the session's forwarder registers it: the report goes to the
// client's telemetry serialised again, with what this client does not know kept, and the flat
// binding reads it. The forwarder runs with the link's mutex free (it may push state itself).
std::mutex g_telemetry_mutex;
std::vector<std::string> g_telemetry;
void record_dem_telemetry(const uint8_t* data, size_t length) {
  size_t count;
  {
    std::lock_guard lock(g_telemetry_mutex);
    g_telemetry.emplace_back(reinterpret_cast<const char*>(data), length);
    count = g_telemetry.size();
  }
  dem_ipc::set_gp_private_ip_check(count % 2 == 1);
}

TEST_F(DemLink, TelemetryReachesTheClientsTelemetryAndOtherMessagesOnlyTheLog) {
  DemPeer peer(dir_.path());
  link_with_peer(peer);
  // A failure report whose event type this client does not know, with a field it does not
  // know either: both reach the telemetry.
  proto::dem_endpoint_telemetry::DemState state;
  state.set_tunnel_state(proto::dem_endpoint_telemetry::DEM_TUNNEL_STATE_CONNECTED);
  state.set_traceroute(true);
  state.set_service(true);
  proto::dem_endpoint_telemetry::DemEventTelemetry event;
  event.set_result(proto::dem_endpoint_telemetry::DEM_EVENT_RESULT_FAILURE);
  event.set_error_msg("config fetch \xff");
  const std::string event_bytes = event.SerializeAsString() + std::string("\x08\x06", 2);
  const std::string report_bytes = body('\x0a', state.SerializeAsString()) + "\x10\x01" +
                                   body('\x1a', event_bytes) + std::string("\x98\x06\x05", 3);
  const std::string telemetry = frame(1, body('\x1a', report_bytes));

  LogCapture log;
  ASSERT_TRUE(peer.send(telemetry));  // no handler yet
  ASSERT_TRUE(eventually([&] { return log.contains("no telemetry handler registered"); }));

  vesk_telemetry_hooks saved = vesk_get_telemetry_hooks();
  vesk_telemetry_hooks hooks = saved;
  hooks.mgr_is_enabled = nullptr;
  hooks.on_dem_telemetry = record_dem_telemetry;
  vesk_set_telemetry_hooks(&hooks);
  callbacks table{};
  fill_client_callbacks(&table, nullptr);

  ASSERT_TRUE(peer.send(frame(1)));                                         // no body
  ASSERT_TRUE(peer.send(frame(1, body('\x12', std::string("\x08\x01")))));  // the wrong body
  ASSERT_TRUE(peer.send(std::string("\x0a\xff", 2)));                       // no Dem2SdpMsg
  ASSERT_TRUE(peer.send(frame(14)));
  ASSERT_TRUE(peer.send(frame(2, body('\x12', std::string("\x08\x01")))));
  ASSERT_TRUE(peer.send(frame(2, body('\x12', ""))));
  // Two bodies on the wire: the later one counts.
  ASSERT_TRUE(
      peer.send(frame(1, body('\x12', std::string("\x08\x01")) + body('\x1a', report_bytes))));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(g_telemetry_mutex);
    return g_telemetry.size() == 1;
  }));
  EXPECT_EQ(next_types(peer, 8, 1), std::vector<std::string>{"tunnelApiIgnorePrivateIp"});
  EXPECT_TRUE(log.contains("telemetry message has no dem_endpoint_telemetry payload"));
  EXPECT_TRUE(log.contains("Handle DEM message: Unknown type: 14"));
  EXPECT_TRUE(log.contains("Handle DEM message: Service enabled"));
  EXPECT_TRUE(log.contains("Handle DEM message: Service disabled"));
  EXPECT_GE(dem_log_count("Failed parsing Dem2SdpMsg from connection "), 1u);

  std::string forwarded;
  {
    std::lock_guard lock(g_telemetry_mutex);
    forwarded = g_telemetry[0];
    g_telemetry.clear();
  }
  proto::dem_endpoint_telemetry::DemEndpointTelemetry again;
  ASSERT_TRUE(again.ParseFromString(report_bytes));
  EXPECT_EQ(forwarded, again.SerializeAsString());
  EXPECT_EQ(forwarded.substr(forwarded.size() - 3), std::string("\x98\x06\x05", 3));
  Proto__DemEndpointTelemetry__DemEndpointTelemetry* flat =
      proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(
          nullptr, forwarded.size(), reinterpret_cast<const uint8_t*>(forwarded.data()));
  ASSERT_NE(flat, nullptr);
  ASSERT_NE(flat->state, nullptr);
  EXPECT_EQ(flat->state->tunnel_state,
            PROTO__DEM_ENDPOINT_TELEMETRY__DEM_TUNNEL_STATE__DEM_TUNNEL_STATE_CONNECTED);
  ASSERT_NE(flat->event, nullptr);
  EXPECT_STREQ(flat->event->error_msg, "config fetch \xff");
  EXPECT_TRUE(flat->event->has_event_type);
  EXPECT_EQ(static_cast<int>(flat->event->event_type), 6);
  proto__dem_endpoint_telemetry__dem_endpoint_telemetry__free_unpacked(flat, nullptr);
  vesk_set_telemetry_hooks(&saved);
}

// A module that cannot be made leaves no link and fails nothing else; the next push makes it.
TEST_F(DemLink, ALinkThatCannotBeMadeIsTriedAgainAtTheNextPush) {
  LogCapture log;
  socket_dir_ = dir_.file("missing");
  dem_ipc::set_gp_enabled(true, false);
  dem_ipc::sync_from_context(nullptr);
  EXPECT_TRUE(log.contains("sync_from_context failed: "));
  socket_dir_ = dir_.path();
  EXPECT_FALSE(has_socket());
  dem_ipc::sync_from_context(nullptr);
  EXPECT_TRUE(has_socket());
}

// Without vesk-demd, or with one that accepts nothing, every push returns at once; once the
// peer is there its ready gets everything.
TEST_F(DemLink, NoPeerOrAWedgedOneHoldsNoEntryPoint) {
  dem_ipc::set_gp_enabled(true, false);
  dem_ipc::sync_from_context(nullptr);
  ASSERT_TRUE(has_socket());
  auto slowest_push = [&] {
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 20; ++i) {
      const auto started = std::chrono::steady_clock::now();
      dem_ipc::set_gp_private_ip_check(i % 2 == 0);
      dem_ipc::set_office_detected(i % 2 == 0);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    }
    return slowest;
  };
  // A push that waited for a connect would take the whole connect time-out.
  EXPECT_LT(slowest_push(), kConnectTimeout / 3);
  {
    vesk::test::WedgedPeer wedged(dir_.file("dem-app.sock"));
    ASSERT_TRUE(wedged.ok());
    EXPECT_LT(slowest_push(), kConnectTimeout / 3);
    ASSERT_TRUE(eventually([&] { return dem_log_count("Connection timed out") >= 1; }));
  }
  DemPeer peer(dir_.path());
  ASSERT_TRUE(peer.connect_within(std::chrono::seconds(5)));
  EXPECT_EQ(next_types(peer, 0, 8), kWholeSequence);
}

// A peer that stops reading is closed once its queue passes the limit, and its next ready gets
// the whole sequence.
TEST_F(DemLink, APeerThatStopsReadingGetsEverythingOnItsNextReady) {
  max_queued_ = 4096;
  DemPeer peer(dir_.path());
  link_with_peer(peer);
  peer.pause();
  for (int i = 0; i < 20000; ++i) {
    dem_ipc::set_office_detected(i % 2 == 0);  // each one changes the state: an update
    if (i % 50 == 49 && dem_log_count("DEM IPC connection closed") > 0) break;
  }
  ASSERT_GE(dem_log_count("Write queue full ("), 1u);
  peer.resume();
  ASSERT_TRUE(eventually([&] { return peer.closed_connections() >= 1; }));
  ASSERT_TRUE(peer.send_ready());
  // The closed connection's frames were all read before its end; what follows the ready on the
  // new one comes after the few updates that opened it.
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> got = peer.received();
    if (got.size() < 8) return false;
    std::vector<std::string> last;
    for (size_t i = got.size() - 8; i < got.size(); ++i) last.push_back(type_of(got[i]));
    return last == kWholeSequence;
  }));
}

}  // namespace
