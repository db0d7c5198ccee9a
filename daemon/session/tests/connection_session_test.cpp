// The class-based connection session: what its start refuses, its connect loop with retries,
// stop and office mode, and what the token sign-in's answers end the session with and store.
// Preflight and tunnel creation are scripted steps in front of the library; the storage is a
// map and the platform network records what it was asked to apply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GPValueParser.h"
#include "LinuxPlatformNetwork.h"
#include "PlatformAdapter.h"
#include "common/ipc.pb-c.h"
#include "conf-update.h"
#include "connection-session.h"
#include "VeskContext.h"
#include "platform-ops.h"
#include "session-driver.h"
#include "session_fixture.h"
#include "test_support.h"
#include "tunnel_test_util.h"
#include "vesk-api.h"
#include "vesk-config.h"
#include "vesk-connect-records.h"
#include "vesk-errors.h"
#include "vesk-network-api.h"

namespace {

using vesk::test::eventually;

using vesk::session_test::MapStorage;
using vesk::session_test::NullNetwork;

// Storage slots the session reads and writes; the tests fill them through the fixture's map and
// later read back what a sign-in stored.
constexpr size_t kSecret = 1, kProfile = 2, kTelemetryState = 5;
// Baseline profile for the tests. Its account "acme" and its workspace "acme-ws" differ on
// purpose, because a connect may name either one. A test that changes a field here must also
// change the rewritten profile that the certificate test compares as a whole string.
const char kProfileText[] =
    R"({"account":"acme","user":"alice","workspace":"acme-ws","popAddress":"192.0.2.77",)"
    R"("accountId":7,"userId":9,"formation":0})";

// The scripted steps: preflight answers the next code of the script (its last one again once
// it runs out) and may report office mode; tunnel creation fails with ERR_TIMEOUT.
std::mutex g_script_lock;
// Guarded by g_script_lock, because the session's run reads it while a test's thread may set it.
// The counter and the office flag are atomics, so tests can read or set them without the lock.
std::vector<int> g_preflight_codes;
std::atomic<int> g_preflight_calls{0};
std::atomic<bool> g_office{false};
// Counts the call first, then picks the code by call number, clamped to the last entry. With a
// script of seven codes, calls 0 to 6 take one each and call 7 onwards repeats the seventh. The
// empty script is answered before the clamp, since size() - 1 would wrap around there and index
// past the end.
int scripted_preflight(void*, const connect_arg*, tunnel_info* info) {
  std::lock_guard<std::mutex> lock(g_script_lock);
  const size_t i = static_cast<size_t>(g_preflight_calls++);
  info->in_office_mode = g_office.load();
  if (g_preflight_codes.empty()) return 0;
  return g_preflight_codes[std::min(i, g_preflight_codes.size() - 1)];
}
int failing_create(void*, const connect_arg*, tunnel_info*) { return ERR_AUTH_FAILURE; }

// Everything a session needs around it: scripted steps, storage, adapter and the statuses it sent.
// The script, its counter, the office flag and the time scale are process-wide and reset by the
// constructor, so only one Front can be in use at a time, and a test sets g_office after building
// it. Declare a session after its Front so that the session is destroyed first.
struct Front {
  explicit Front(std::vector<int> preflight = {}, unsigned time_scale = 1000) {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    {
      std::lock_guard<std::mutex> lock(g_script_lock);
      g_preflight_codes = std::move(preflight);
    }
    g_preflight_calls = 0;
    g_office = false;
    // A scale of 1000 shortens the retry waits so that retry tests finish quickly; a scale of 1
    // keeps them real. The destructor puts it back to 1 for the tests that follow.
    session_driver_set_time_scale(time_scale);
    items[kProfile] = kProfileText;
    items[kSecret] = "stored-token";
    DeviceInformationCallbacks device{};
    device.fillDeviceInformation = platform_fill_device_information;
    device.fillHostIdentity = platform_fill_host_identity;
    // The callback holds a pointer to this object and may run while the test's thread reads the
    // statuses, hence the lock around the vector.
    device.sendStatusText = [this](int, const char* text) {
      std::lock_guard<std::mutex> lock(status_lock);
      statuses.emplace_back(text);
      return ssize_t(1);
    };
    // The storage works on the map itself, not on a copy: a test can change items after
    // construction and still have the session see them, and can read what the session stored.
    adapter = std::make_unique<vesk::PlatformAdapter>(std::make_unique<NullNetwork>(),
                                                      std::make_unique<MapStorage>(&items), device,
                                                      work.path() + "/", "http://127.0.0.1");
  }
  ~Front() { session_driver_set_time_scale(1); }

  // The steps are in place before any start. Tests that need the run to wait replace them with
  // setSteps, also before start.
  std::unique_ptr<vesk::ConnectionSession> session() {
    auto s = std::make_unique<vesk::ConnectionSession>(*adapter);
    s->setSteps({scripted_preflight, failing_create});
    return s;
  }
  std::string last_status() {
    std::lock_guard<std::mutex> lock(status_lock);
    return statuses.empty() ? "" : statuses.back();
  }

  vesk::test::TempDir work;  // the contexts' work folder
  // Declared before the adapter, whose storage points at it, so that it is destroyed after the
  // adapter.
  std::map<size_t, std::string> items;
  std::unique_ptr<vesk::PlatformAdapter> adapter;
  std::mutex status_lock;
  std::vector<std::string> statuses;
};

// The few connect options the tests vary. A field left at its default is not put into the packed
// message at all, so the session sees it as not given rather than as zero or false.
struct Cfg {
  const char* password = nullptr;
  const char* reg_code = nullptr;
  bool reset_cred = false;
  uint32_t prefix_len = 0;
  const char* account = nullptr;
};
// Packs the options the way a connect request arrives. Optional numbers and booleans count only
// when their has_ flag is set, while strings are present when their pointer is not null. So a
// prefix_len of 33 sends the length alone, without a prefix address. The const_casts only satisfy
// the generated struct's char* fields; packing reads them and does not write.
std::string packed(const Cfg& c) {
  IPCCfg cfg = IPC__CFG__INIT;
  cfg.password = const_cast<char*>(c.password);
  cfg.reg_code = const_cast<char*>(c.reg_code);
  cfg.has_reset_cred = c.reset_cred;
  cfg.reset_cred = c.reset_cred;
  cfg.has_to_tun_prefix_len = c.prefix_len != 0;
  cfg.to_tun_prefix_len = c.prefix_len;
  cfg.account = const_cast<char*>(c.account);
  std::string out(ipc__cfg__get_packed_size(&cfg), '\0');
  ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

TEST(ConnectionSession, StartRefusesWhatTheStoredTokenSignInCannotServe) {
  struct Row {
    const char* name;
    Cfg cfg;
    std::map<size_t, std::string> stored;  // replaces the fixture's items; "" erases
    int expected;
  };
  const std::string long_token(4096, 't');
  const std::string token_4095(4095, 't');
  // Limits are tried from both sides: prefix 33 is refused and 32 taken, a token of 4096 bytes is
  // refused and 4095 taken, telemetry state 4 is refused and 3 taken. The token with a NUL is
  // built with its length, 5, because a bare literal would end at the NUL and store just "ab".
  const Row rows[] = {
      {"password", {.password = "pw"}, {}, -ERR_NOT_SUPPORTED},
      {"registration code", {.reg_code = "123"}, {}, -ERR_NOT_SUPPORTED},
      {"reset credential", {.reset_cred = true}, {}, -ERR_NOT_SUPPORTED},
      {"prefix 33", {.prefix_len = 33}, {}, -ERR_ARG},
      {"prefix 32", {.prefix_len = 32}, {}, 0},
      {"no profile", {}, {{kProfile, ""}}, -ERR_AUTH_FAILURE},
      {"profile not JSON", {}, {{kProfile, "{"}}, -ERR_ARG},
      {"another account", {.account = "other"}, {}, -ERR_ARG},
      {"the workspace names the account", {.account = "acme-ws"}, {}, 0},
      {"no token", {}, {{kSecret, ""}}, -ERR_AUTH_FAILURE},
      {"token of 4095 bytes", {}, {{kSecret, token_4095}}, 0},
      {"token of 4096 bytes", {}, {{kSecret, long_token}}, -ERR_ARG},
      {"token with a NUL", {}, {{kSecret, std::string("ab\0cd", 5)}}, -ERR_ARG},
      {"telemetry state 4", {}, {{kTelemetryState, "4"}}, -ERR_ARG},
      {"telemetry state 3", {}, {{kTelemetryState, "3"}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so that one row's stored items do not reach the next. The
    // scripted code matters only for rows whose start succeeds: it ends their run.
    Front front({ERR_AUTH_FAILURE});
    for (const auto& [key, value] : row.stored) {
      // Only the profile is removed from the map by an empty value; under another key the value is
      // stored as it stands.
      if (value.empty() && key == kProfile) {
        front.items.erase(key);
      } else {
        front.items[key] = value;
      }
    }
    auto session = front.session();
    EXPECT_EQ(session->start(packed(row.cfg)), row.expected);
    session->join();
    // An accepted start is followed through to the end of its run. The step answers the positive
    // code and the session reports it negated.
    if (row.expected == 0) {
      EXPECT_EQ(session->lastError(), -ERR_AUTH_FAILURE);
    }
  }
  Front front;
  auto session = front.session();
  // Each of these bytes has the continuation bit set, so the first protobuf field tag never ends
  // and unpacking fails.
  EXPECT_EQ(session->start("\xff\xff\xff"), -ERR_ARG) << "bytes that do not unpack";
}

TEST(ConnectionSession, ConnectivityErrorsAreRetriedFiveTimesAndAPreflightNetworkChangeResets) {
  {
    // A script of one code repeats for as long as the session asks, so the call count shows where
    // the session itself gives up.
    Front front({ERR_SERVER_NOT_RESPONDING});
    vesk::test::LogCapture log;
    auto session = front.session();
    ASSERT_EQ(session->start(packed({})), 0);
    session->join();
    EXPECT_EQ(g_preflight_calls.load(), 6) << "one attempt and five retries";
    EXPECT_EQ(session->lastError(), -ERR_SERVER_NOT_RESPONDING);
    EXPECT_TRUE(log.contains("giving up after 5 retries"));
    // The whole text is compared, so the order of the keys counts too. The status carries the
    // negated code, while error_to_str takes the positive one.
    EXPECT_EQ(front.last_status(),
              R"({"type":"status","code":-15,"state":"STATE_DISCONNECTED",)"
              R"("connected_via_office":false,"message":")" +
                  std::string(error_to_str(ERR_SERVER_NOT_RESPONDING)) + "\"}");
  }
  {
    // Calls 1 to 5 fail, which uses the first attempt and four retries. Call 6 reports the network
    // change and the retry count starts over, so the repeated last code allows one attempt and
    // five retries more: 5 + 1 + 6 = 12. Without the reset the session would give up well before
    // that.
    const int e = ERR_SERVER_NOT_RESPONDING;
    Front front({e, e, e, e, e, ERR_NETWORK_CHANGE_IN_PREFLIGHT, e});
    auto session = front.session();
    ASSERT_EQ(session->start(packed({})), 0);
    session->join();
    EXPECT_EQ(g_preflight_calls.load(), 12) << "five, the change, then six more";
  }
}

TEST(ConnectionSession, AStopDuringTheRetryWaitEndsTheSessionDisconnectedWithoutError) {
  Front front({ERR_SERVER_NOT_RESPONDING}, 1);  // a real 5 s wait
  auto session = front.session();
  ASSERT_EQ(session->start(packed({})), 0);
  // The count rises inside the step, so the run may still be on its way into the wait when the
  // stop comes. The stop has to work in both cases.
  ASSERT_TRUE(eventually([] { return g_preflight_calls.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  session->stop();
  session->join();
  // Well below the 5 s wait, so passing means that the stop cut the wait short rather than that
  // the wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // The connectivity error that led to the wait is not reported once the user's stop ends the
  // session.
  EXPECT_EQ(session->lastError(), 0);
  EXPECT_EQ(session->state(), 0);
  EXPECT_NE(front.last_status().find(R"("code":0,"state":"STATE_DISCONNECTED")"),
            std::string::npos)
      << front.last_status();
}

TEST(ConnectionSession, OfficeModeBuildsNoTunnelAndEndsConnectedViaOffice) {
  Front front;
  // Set after the fixture, whose constructor clears it, and before the start, whose preflight
  // reads it.
  g_office = true;
  auto session = front.session();
  ASSERT_EQ(session->start(packed({})), 0);
  session->join();
  // Had the session gone on to create a tunnel, failing_create would have left an error here.
  EXPECT_EQ(session->lastError(), 0);
  EXPECT_TRUE(session->connectedViaOffice());
  EXPECT_NE(front.last_status().find(R"("connected_via_office":true)"), std::string::npos)
      << front.last_status();
}

// The session waits in preflight while the test hands it sign-in answers.
std::atomic<bool> g_release{false};
// Keeps the run alive until the test sets g_release, for at most ten seconds, so a test that
// leaves early cannot hold it for ever. The code returned afterwards also checks that a late
// interruption does not replace an earlier sign-in failure.
int waiting_preflight(void*, const connect_arg*, tunnel_info*) {
  eventually([] { return g_release.load(); }, std::chrono::seconds(10));
  return ERR_USER_INTERRUPTED;
}

TEST(ConnectionSession, SignInAnswersEndTheSessionWithTheirCodes) {
  struct Row {
    const char* answer;
    int expected;
  };
  // Both strings must outlive the rows, which keep only pointers to their text. The name of 200
  // characters turns an otherwise successful answer into an authentication failure.
  const std::string long_name(200, 'n');
  const std::string too_long = R"({"vpn_reg_result":0,"token":"t","user":")" + long_name + "\"}";
  // A token alone does not make a success: result 22 fails although it brings one. Text that is
  // not JSON ends the session with the same code as result 3.
  const Row rows[] = {
      {R"({"vpn_reg_result":0})", -ERR_AUTH_FAILURE},   // success without a token
      {R"({"vpn_reg_result":22,"token":"t"})", -ERR_AUTH_FAILURE},
      {R"({"vpn_reg_result":3})", -ERR_UNKNOWN},
      {R"({"vpn_reg_result":15})", -ERR_UNKNOWN_WORKSPACE},
      {R"({"vpn_reg_result":28})", -ERR_AUTHORIZATION_DECLINED},
      {"not json", -ERR_UNKNOWN},
      {too_long.c_str(), -ERR_AUTH_FAILURE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    Front front;
    // Cleared before each start, since the previous row left it true and the preflight would then
    // return at once, ending the run before the answer is handed in.
    g_release = false;
    auto session = front.session();
    session->setSteps({waiting_preflight, failing_create});
    ASSERT_EQ(session->start(packed({})), 0);
    EXPECT_EQ(session->handleAuthServerAnswer(row.answer), row.expected);
    EXPECT_EQ(session->lastError(), row.expected) << "the first failure is kept";
    // A second failing answer still returns its own code to the caller, but lastError keeps that
    // of the first, also after the run has ended with ERR_USER_INTERRUPTED.
    EXPECT_EQ(session->handleAuthServerAnswer(R"({"vpn_reg_result":2})"), -ERR_REG_ACCESS_DENIED);
    EXPECT_EQ(session->lastError(), row.expected);
    g_release = true;
    session->join();
    EXPECT_EQ(session->lastError(), row.expected);
  }
}

// The context has not learnt a formation before its tunnel, so the profile's stays.
TEST(ConnectionSession, ACertificateRequestStoresTokenAndProfileBeforeEnding) {
  Front front;
  g_release = false;
  auto session = front.session();
  session->setSteps({waiting_preflight, failing_create});
  ASSERT_EQ(session->start(packed({})), 0);
  // The call returns an error and yet stores the sign-in's data, so that a failure code alone does
  // not mean that nothing was written.
  EXPECT_EQ(session->handleAuthServerAnswer(
                R"({"vpn_reg_result":8,"token":"fresh","ws":"acme-ws","user":"bob",)"
                R"("account_id":7,"site_id":11})"),
            -ERR_CERT_NEEDED);
  g_release = true;
  session->join();
  // Read after the join, when the run can no longer touch the map.
  EXPECT_EQ(front.items[kSecret], "fresh");
  // The new profile merges the answer into the stored one: user becomes "bob" and site_id 11
  // becomes userId, while account and popAddress, which the answer does not carry, stay. The
  // steering URL and the two TCP settings were not in the stored text and are written with their
  // defaults.
  EXPECT_EQ(front.items[kProfile],
            R"({"account":"acme","user":"bob","workspace":"acme-ws","popAddress":"192.0.2.77",)"
            R"("steeringUrl":"","accountId":7,"userId":11,"formation":0,"disableTcp":-1,)"
            R"("forceTcp":-1})");
}

VeskConfig configuration(const std::string& json) {
  return VeskConfig(json, "", GPValueParser(GPValueParser::OS_LINUX, "6.0.1", 9678u, nullptr));
}

// A configuration as the library hands it on once received: through the context to the
// session's entry of the callbacks record.
void deliver(vesk::ConnectionSession& session, const std::string& json) {
  // The parsed configuration is a local and lives only for this call; the same JSON goes along as
  // text.
  const VeskConfig config = configuration(json);
  tdt_cb_on_conf_update(static_cast<VeskContext*>(session.context()), json.c_str(),
                        static_cast<int>(json.size()), &config);
}

// The platform network that takes every configuration and keeps the authenticated one.
class RecordingNetwork : public NullNetwork {
 public:
  vesk::NetworkOperationResult applyAuthenticatedConfiguration(
      const vesk::AuthenticatedNetworkConfiguration& c) override {
    // The values are copied under the lock, because the test's thread reads them later and the
    // configuration belongs to the caller. The count lets a test tell a repeated apply from values
    // that were simply left over.
    std::lock_guard<std::mutex> lock(mutex);
    ++applied;
    tunnel = c.tunnelAddress;
    server = c.serverAddress;
    dns.assign(c.dnsServers.begin(), c.dnsServers.end());
    policy = c.policy;
    routes.assign(c.routes.begin(), c.routes.end());
    return {std::nullopt, {}, ""};
  }
  std::mutex mutex;
  int applied = 0;
  uint32_t tunnel = 0, server = 0;
  std::vector<uint32_t> dns;
  vesk::TrafficPolicy policy = vesk::TrafficPolicy::AllTraffic;
  std::vector<vesk::Ipv4Route> routes;
};

// Returns the address in network byte order, as the configurations carry it. Text that does not
// parse gives 0.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The run waits with its context as an unauthenticated tunnel to the PoP leaves it.
int unauthenticated_preflight(void* context, const connect_arg*, tunnel_info*) {
  // The address is written before the state, because the test waits for the state and then hands
  // in the answer at once; the server address expected in the applied configuration comes from
  // here.
  auto* ctx = static_cast<VeskContext*>(context);
  auto& server = reinterpret_cast<sockaddr_in&>(ctx->tunnel.server_addr);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = ip("192.0.2.77");
  ctx->tunnel.state = STATE_CONNECTED_UNAUTH;
  eventually([] { return g_release.load(); }, std::chrono::seconds(10));
  ctx->tunnel.state = STATE_DISCONNECTED;
  return ERR_USER_INTERRUPTED;
}

TEST(ConnectionSession, ATokenSignInAppliesTheAnswersNetworkThroughThePlatformObject) {
  Front front;
  auto network = std::make_unique<RecordingNetwork>();
  // Taken before the move. The adapter owns the network from then on, so the pointer is good for
  // as long as the adapter lives.
  RecordingNetwork* recorded = network.get();
  DeviceInformationCallbacks device{};
  device.fillDeviceInformation = platform_fill_device_information;
  device.fillHostIdentity = platform_fill_host_identity;
  vesk::PlatformAdapter adapter(std::move(network), std::make_unique<MapStorage>(&front.items),
                                device, front.work.path() + "/", "http://127.0.0.1");
  g_release = false;
  vesk::ConnectionSession session(adapter);
  session.setSteps({unauthenticated_preflight, failing_create});
  // Packed by hand because Cfg has no field for the prefix address, only for its length.
  IPCCfg cfg = IPC__CFG__INIT;
  cfg.to_tun_prefix = ip("10.50.0.0");
  cfg.has_to_tun_prefix = true;
  cfg.to_tun_prefix_len = 16;
  cfg.has_to_tun_prefix_len = true;
  std::string bytes(ipc__cfg__get_packed_size(&cfg), '\0');
  ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(bytes.data()));
  ASSERT_EQ(session.start(bytes), 0);
  // The answer must not come before the context shows the unauthenticated tunnel, whose server
  // address goes into the configuration.
  ASSERT_TRUE(eventually([&] { return session.state() == STATE_CONNECTED_UNAUTH; }));
  EXPECT_EQ(session.handleAuthServerAnswer(
                R"({"vpn_reg_result":0,"token":"fresh","ws":"acme-ws","user":"alice",)"
                R"("account_id":7,"site_id":9,"ip":"10.9.0.2","dns_servers":["10.9.0.53","10.9.0.54"]})"),
            0);
  EXPECT_EQ(session.lastError(), 0);
  {
    std::lock_guard<std::mutex> lock(recorded->mutex);
    EXPECT_EQ(recorded->applied, 1);
    EXPECT_EQ(recorded->tunnel, ip("10.9.0.2"));
    EXPECT_EQ(recorded->server, ip("192.0.2.77"));
    EXPECT_EQ(recorded->dns, (std::vector<uint32_t>{ip("10.9.0.53"), ip("10.9.0.54")}));
    EXPECT_EQ(recorded->policy, vesk::TrafficPolicy::IncludeRoutes) << "the connect's local route";
    ASSERT_EQ(recorded->routes.size(), 1u);
    EXPECT_EQ(recorded->routes[0].prefixLength, 16);
  }
  EXPECT_EQ(front.items[kSecret], "fresh");

  // Once signed in, the PoP's updates are applied again whole: its DNS list, then its
  // excluded routes in place of the connect's local route.
  deliver(session, R"({"dns":{"servers":["10.9.1.53"]}})");
  deliver(session, R"({"proto.SplitTunnelConfig":{"force_remote_conf":true,)"
                   R"("exclude":[{"ip":"172.21.0.0","mask":"255.255.0.0"}]}})");
  {
    std::lock_guard<std::mutex> lock(recorded->mutex);
    EXPECT_EQ(recorded->applied, 3);
    EXPECT_EQ(recorded->dns, (std::vector<uint32_t>{ip("10.9.1.53")}));
    EXPECT_EQ(recorded->policy, vesk::TrafficPolicy::ExcludeRoutes);
    ASSERT_EQ(recorded->routes.size(), 1u);
    EXPECT_EQ(recorded->routes[0].address, ip("172.21.0.0"));
    EXPECT_EQ(recorded->tunnel, ip("10.9.0.2"));
  }
  EXPECT_EQ(session.lastError(), 0);
  g_release = true;
  session.join();
}

// The PoP's updates before sign-in: lists outside their limits are refused (a split-tunnel
// list above 4096 routes fails the session), both lists take the includes, and a DNS list of
// nine servers is ignored with the warning.
TEST(ConnectionSession, PopUpdatesAreCheckedBeforeTheyAreTaken) {
  Front front;
  g_release = false;
  auto session = front.session();
  session->setSteps({waiting_preflight, failing_create});
  ASSERT_EQ(session->start(packed({})), 0);
  vesk::test::LogCapture log;
  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += std::string(i > 1 ? "," : "") + "\"10.0.0." + std::to_string(i) + "\"";
  deliver(*session, R"({"dns":{"servers":[)" + nine + "]}}");
  EXPECT_TRUE(log.contains("Unexpected number (9) of DNS servers in configuration, ignoring"));
  deliver(*session,
      R"({"proto.SplitTunnelConfig":{"force_remote_conf":true,"include":[{"ip":"172.20.0.0","mask":"255.255.0.0"}],)"
      R"("exclude":[{"ip":"172.21.0.0","mask":"255.255.0.0"}]}})");
  EXPECT_TRUE(log.contains("Both include and exclude routes defined, ignoring excludes"));
  // Neither the ignored DNS list nor the ignored excludes count as failures; the run goes on.
  EXPECT_EQ(session->lastError(), 0);
  std::string many;
  for (int i = 0; i < 4097; ++i) {
    many += std::string(i > 0 ? "," : "") + R"({"ip":"10.)" + std::to_string(i / 256) + "." +
            std::to_string(i % 256) + R"(.0","mask":"255.255.255.0"})";
  }
  deliver(*session,
      R"({"proto.SplitTunnelConfig":{"force_remote_conf":true,"include":[)" + many + "]}}");
  // The error is there as soon as the update has been delivered, and the second check shows that
  // the run's own end does not overwrite it.
  EXPECT_EQ(session->lastError(), -ERR_ARG);
  g_release = true;
  session->join();
  EXPECT_EQ(session->lastError(), -ERR_ARG);
}

}  // namespace

namespace {

vesk::tunnel_test::SuiteChain g_pop_chain;

// The daemon's platform network, with what it made of the unauthenticated tunnel kept.
class WatchedNetwork : public vesk::IPlatformNetwork {
 public:
  std::error_code prepareConnection(std::string_view packed) override {
    return real.prepareConnection(packed);
  }
  vesk::NetworkOperationResult applyUnauthenticatedConfiguration(
      const vesk::UnauthenticatedNetworkConfiguration& configuration) override {
    // The device is looked up right after the real network has applied the configuration, since it
    // is gone again by the time the session has ended. The lock is taken only for the results the
    // test reads.
    auto result = real.applyUnauthenticatedConfiguration(configuration);
    std::lock_guard<std::mutex> lock(mutex);
    device = real.tunnelDeviceName();
    std::string out;
    vesk::test::run_command("ip -o link show dev " + device, &out);
    // The test for an empty name is needed because searching for an empty string succeeds in any
    // text.
    device_seen = !device.empty() && out.find(device) != std::string::npos;
    return result;
  }
  vesk::NetworkOperationResult applyAuthenticatedConfiguration(
      const vesk::AuthenticatedNetworkConfiguration& configuration) override {
    return real.applyAuthenticatedConfiguration(configuration);
  }
  vesk::NetworkOperationResult updateOfficeModeAddress(
      const vesk::UnauthenticatedNetworkConfiguration& configuration) override {
    return real.updateOfficeModeAddress(configuration);
  }
  void teardown() override { real.teardown(); }
  const char* tunnelDeviceName() const override { return real.tunnelDeviceName(); }

  vesk::LinuxPlatformNetwork real{0, false, 0};
  std::mutex mutex;
  std::string device;
  bool device_seen = false;
};

int connected_preflight(void* context, const connect_arg* args, tunnel_info* info) {
  const int rc = vesk_network_preflight_checks(context, args, info);
  // Only this one code is turned into success; other failures still end the run.
  return rc == -ERR_NO_CONNECTIVITY ? 0 : rc;  // an empty namespace has no connectivity
}

// A real session against the test PoP: tunnel creation, the tun device of the unauthenticated
// tunnel through the daemon's platform network, then the token sign-in, which finds no
// identity service here and ends the session with an authentication failure; the device is
// gone afterwards.
TEST(ConnectionSessionPop, ReachesTheTestPopBringsUpItsDeviceAndEndsWhenTheSignInFails) {
  vesk::test::Netns ns("csespop");
  if (!ns.ok()) GTEST_SKIP() << "needs network namespaces (root)";
  // The PoP's address sits on the namespace's loopback, so the PoP and the session reach each
  // other without any outside network.
  ASSERT_EQ(ns.exec("ip addr add 10.204.0.1/32 dev lo"), 0);
  ASSERT_TRUE(g_pop_chain.make());
  vesk::tunnel_test::PopProcess pop;
  ASSERT_TRUE(pop.start(*g_pop_chain, true, "10.204.0.1", 443, "ip netns exec " + ns.name() + " "));
  const std::string result = vesk::session_test::in_private_system(ns.name(), [&] {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    std::map<size_t, std::string> items{{kProfile, kProfileText}, {kSecret, "stored-token"}};
    auto network = std::make_unique<WatchedNetwork>();
    WatchedNetwork* watched = network.get();
    DeviceInformationCallbacks device{};
    device.fillDeviceInformation = platform_fill_device_information;
    device.fillHostIdentity = platform_fill_host_identity;
    vesk::PlatformAdapter adapter(std::move(network), std::make_unique<MapStorage>(&items),
                                  device, "/tmp/", "http://127.0.0.1");
    vesk::test::LogCapture log;
    vesk::ConnectionSession session(adapter);
    // Without a creation step of the test's own, the session creates its tunnel through the
    // library.
    session.setSteps({connected_preflight, nullptr});
    IPCCfg cfg = IPC__CFG__INIT;
    // Names the test PoP for this connect, as the stored profile holds another address.
    cfg.server_addr = const_cast<char*>("10.204.0.1");
    std::string bytes(ipc__cfg__get_packed_size(&cfg), '\0');
    ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(bytes.data()));
    ASSERT_EQ(session.start(bytes), 0);
    // Nothing stops the session here: it has to end by itself after the failed sign-in, and the
    // time limit keeps a hanging run from blocking the test.
    ASSERT_TRUE(eventually([&] { return !session.isRunning(); }, std::chrono::seconds(30)));
    session.join();
    EXPECT_TRUE(pop.saw("pop: session up")) << pop.output();
    std::string name;
    {
      std::lock_guard<std::mutex> lock(watched->mutex);
      EXPECT_TRUE(watched->device_seen) << "the unauthenticated tunnel had its tun device";
      name = watched->device;
    }
    EXPECT_EQ(session.lastError(), -ERR_AUTH_FAILURE);
    EXPECT_TRUE(log.contains("CURL failed with error") || log.contains("will retry"))
        << "the sign-in request was made";
    std::string out;
    // The ip command fails when the device does not exist. It would fail for an empty name as
    // well, so this check means something only together with device_seen above.
    EXPECT_NE(vesk::test::run_command("ip -o link show dev " + name + " 2>/dev/null", &out), 0)
        << "the device is gone: " << out;
  });
  EXPECT_EQ(result, "ok");
  pop.stop();
  g_pop_chain.drop();
}

}  // namespace
