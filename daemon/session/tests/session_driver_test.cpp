// The session driver through run_client, on the real library: each run lives in a child in a
// network namespace of its own (the preflight probes reach nothing outside it), with private
// /etc, /run and /opt. Where a pass must fail in a way the namespace cannot produce, the
// tunnel creation (or the preflight) is a scripted step in front of the library's; the retry
// waits run on the driver's scaled clock.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "SiteBlacklist.h"
#include "VeskContext.h"
#include "client-cfg.h"
#include "client_notifications.pb-c.h"
#include "common/ipc.pb-c.h"
#include "session-driver.h"
#include "session-state.h"
#include "session_fixture.h"
#include "test_support.h"
#include "tunnel_test_util.h"
#include "unauth-login.h"
#include "vesk-api.h"
#include "vesk-connect-records.h"
#include "vesk-cred.h"
#include "vesk-errors.h"
#include "vesk-network-api.h"
#include "vesk-status.h"
#include "vesk-tunnel-create.h"

namespace {

using vesk::session_test::in_private_system;
using vesk::session_test::LibraryScript;
using vesk::session_test::ScriptedLibrary;
using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;
using vesk::test::eventually;
using vesk::test::LogCapture;
using Clock = std::chrono::steady_clock;

// What the scripted steps answer, pass by pass; the last code repeats.
std::vector<int> g_create_codes;
std::atomic<int> g_create_calls{0};
std::atomic<int> g_preflight_calls{0};
// Preflight passes on which a network change arrives while the checks run.
std::atomic<int> g_change_on_preflight{-1};
std::atomic<bool> g_office{false};
std::string g_created_server;  // the server of the last tunnel creation

// The code kIpv6Pop stands for a tunnel made to an IPv6 PoP, which the session cannot serve.
constexpr int kIpv6Pop = 1;
// kStopThenTimeout: a sign-in stop (access denied) arrives, then the pass times out.
constexpr int kStopThenTimeout = 3;
// kSteeringFailure: steering reports a failed step through the context's table, then fails.
constexpr int kSteeringFailure = 5;

int scripted_create(void* context, const connect_arg* args, tunnel_info* info) {
  const int n = g_create_calls.fetch_add(1);
  g_created_server = args->server;
  if (g_create_codes.empty()) return vesk_tunnel_create(context, args, info);
  const int code =
      g_create_codes[std::min<size_t>(static_cast<size_t>(n), g_create_codes.size() - 1)];
  if (code == kStopThenTimeout) {
    stop_with_error(context, -ERR_REG_ACCESS_DENIED, "denied");
    return -ERR_TIMEOUT;
  }
  if (code == kSteeringFailure) {
    auto* ctx = static_cast<VeskContext*>(context);
    if (ctx->cb.on_failure != nullptr) {
      ctx->cb.on_failure(context, "steering", "connect_candidates", "no PoP answered",
                         -ERR_SERVER_NOT_RESPONDING);
    }
    return -ERR_POP_DISCOVERY;
  }
  if (code != kIpv6Pop) return code;
  static_cast<VeskContext*>(context)->tunnel.server_addr.ss_family = AF_INET6;
  return 0;
}

int scripted_preflight(void* context, const connect_arg* args, tunnel_info* info) {
  const int n = g_preflight_calls.fetch_add(1);
  if (n == g_change_on_preflight.load()) veskclient_wakeup();
  const int rc = vesk_network_preflight_checks(context, args, info);
  if (g_office.load()) info->in_office_mode = true;
  // An empty namespace has no connectivity; the passes go on to tunnel creation all the same.
  return rc == -ERR_NO_CONNECTIVITY ? 0 : rc;
}

// One client configuration of the run, the recorders and the scripted steps; the run is closed
// and waited for at the end.
class DriverRun {
 public:
  DriverRun(std::vector<int> create_codes, unsigned time_scale, LibraryScript script = {})
      : library_(std::move(script)) {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    g_create_codes = std::move(create_codes);
    g_create_calls = 0;
    g_preflight_calls = 0;
    g_change_on_preflight = -1;
    g_office = false;
    session_driver_steps steps{scripted_preflight, scripted_create};
    session_driver_set_steps(&steps);
    session_driver_set_time_scale(time_scale);
    cfg_ = static_cast<client_cfg*>(std::calloc(1, sizeof(client_cfg)));
    std::snprintf(cfg_->user, sizeof(cfg_->user), "alice");
    std::snprintf(cfg_->account, sizeof(cfg_->account), "acme");
    std::snprintf(cfg_->server_addr, sizeof(cfg_->server_addr), "192.0.2.77");
    cfg_->requested_start = true;
    cfg_->office_mode_detection = true;
    cfg_->cred.disable_tcp = -1;
    cfg_->cred.force_tcp = -1;
  }
  ~DriverRun() {
    veskclient_close();
    ended();
    veskclient_join();
    session_driver_set_steps(nullptr);
    session_driver_set_time_scale(1);
    std::free(cfg_);
  }
  client_cfg& cfg() { return *cfg_; }
  // The run's thread has ended and deleted its context.
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually([] { return veskclient_get_context() == nullptr; }, timeout);
  }
  const ServiceRecorder& service() const { return service_; }
  int count_lines(const LogCapture& log, const std::string& text) const {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<int> status_codes() const {
    std::vector<int> out;
    for (const auto& c : service_.commands(IPC__COMMAND__ID__Status)) out.push_back(c.code);
    return out;
  }

 private:
  ServiceRecorder service_;
  ScriptedLibrary library_;
  client_cfg* cfg_ = nullptr;
};

// Runs body in a child in a fresh namespace; false without namespaces (the test skips).
bool in_lab(const char* tag, const std::function<void()>& body) {
  vesk::test::Netns ns(tag);
  if (!ns.ok()) return false;
  EXPECT_EQ(in_private_system(ns.name(), body), "ok");
  return true;
}
#define IN_LAB(tag, ...) \
  if (!in_lab(tag, __VA_ARGS__)) GTEST_SKIP() << "needs network namespaces (root)"

TEST(SessionDriver, ConnectivityErrorsAreRetriedFiveTimesFiveSecondsApartThenGivenUp) {
  IN_LAB("drvretry", [] {
    LogCapture log;
    DriverRun run({-ERR_SERVER_NOT_RESPONDING}, 100);  // 5 s waits of 50 ms
    const auto start = Clock::now();
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(g_create_calls.load(), 6);
    EXPECT_GE(elapsed, std::chrono::milliseconds(5 * 50));
    for (int i = 1; i <= 5; ++i) {
      const std::string line = "Connectivity error (" +
                               std::string(error_to_str(-ERR_SERVER_NOT_RESPONDING)) +
                               "): retry " + std::to_string(i) + "/5 in 5 seconds...";
      EXPECT_EQ(run.count_lines(log, line), 1) << line;
    }
    EXPECT_EQ(run.count_lines(log, "giving up after 5 retries"), 1);
    EXPECT_EQ(run.status_codes(), std::vector<int>{-ERR_SERVER_NOT_RESPONDING});
    int no_network = 0;
    for (const auto& c : run.service().commands(IPC__COMMAND__ID__Verbose)) {
      no_network += c.text == "No network connection, reconnecting...";
    }
    EXPECT_EQ(no_network, 5);
  });
}

TEST(SessionDriver, ANetworkChangeDuringTheWaitRetriesAtOnceWithTheCountReset) {
  IN_LAB("drvwake", [] {
    LogCapture log;
    DriverRun run({-ERR_NETWORK_UNREACHABLE}, 1);  // real 5 s waits until the change
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(eventually([&] { return run.count_lines(log, "retry 1/5") == 1; }));
    const auto woken = Clock::now();
    session_driver_set_time_scale(1000);
    veskclient_wakeup();
    ASSERT_TRUE(eventually([] { return g_create_calls.load() >= 2; }, std::chrono::seconds(2)));
    EXPECT_LT(Clock::now() - woken, std::chrono::seconds(2));
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.count_lines(log, "Network change detected, retrying immediately"), 1);
    // Without the reset the count would go on from 1 and give up after six passes.
    EXPECT_EQ(g_create_calls.load(), 1 + 6) << "the count starts again after the change";
    EXPECT_EQ(run.count_lines(log, "retry 1/5"), 2);
    EXPECT_EQ(run.count_lines(log, "giving up after 5 retries"), 1);
  });
}

TEST(SessionDriver, ACloseDuringTheRetryWaitEndsTheRunAtOnce) {
  IN_LAB("drvclose", [] {
    LogCapture log;
    DriverRun run({-ERR_TIMEOUT}, 1);
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(eventually([&] { return run.count_lines(log, "retry 1/5") == 1; }));
    const auto closed = Clock::now();
    veskclient_close();
    ASSERT_TRUE(run.ended(std::chrono::seconds(3)));
    EXPECT_LT(Clock::now() - closed, std::chrono::seconds(3));
    EXPECT_EQ(run.count_lines(log, "Stopped by user during connectivity retry wait"), 1);
    EXPECT_EQ(g_create_calls.load(), 1);
  });
}

TEST(SessionDriver, AConnectWhileARunWaitsBetweenPassesIsRefused) {
  IN_LAB("drvbusy", [] {
    LogCapture log;
    DriverRun run({-ERR_TIMEOUT}, 1);
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(eventually([&] { return run.count_lines(log, "retry 1/5") == 1; }));
    void* running = veskclient_get_context();
    client_cfg second{};
    EXPECT_EQ(run_client(&second), -1);
    EXPECT_TRUE(log.contains("Cannot connect, current state: 0"));
    EXPECT_EQ(veskclient_get_context(), running) << "the waiting run keeps its context";
  });
}

// The unauthenticated tunnel cannot get its device (an IPv6 PoP): the library is disconnected
// and the run ends with the negative code, reported once as failed connect.
TEST(SessionDriver, AnUnauthenticatedTunnelWithoutItsDeviceEndsTheRun) {
  IN_LAB("drvunauth", [] {
    LogCapture log;
    DriverRun run({kIpv6Pop}, 1);
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    EXPECT_TRUE(log.contains("ipv6 is not supported!"));
    EXPECT_TRUE(log.contains("Failed to establish an unauth tunnel"));
    EXPECT_EQ(g_create_calls.load(), 1);
    const std::vector<int> expected{-ERR_VPN_ESTABLISH, -ERR_VPN_ESTABLISH};  // connect fail, end
    EXPECT_EQ(run.status_codes(), expected);
  });
}

// A stop with a code ends the run with that code, even when the pass itself failed in a way
// that is retried, and on a connect at boot.
TEST(SessionDriver, AStopWithACodeEndsTheRunWithoutRetry) {
  IN_LAB("drvstop", [] {
    DriverRun run({kStopThenTimeout}, 100);
    run.cfg().cred.connect_on_boot = true;
    run.cfg().requested_start = false;
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(g_create_calls.load(), 1);
    EXPECT_EQ(run.status_codes(), std::vector<int>{-ERR_REG_ACCESS_DENIED});
  });
}

TEST(SessionDriver, ANetworkChangeDuringPreflightStartsTheNextPassAtOnce) {
  IN_LAB("drvpre", [] {
    LogCapture log;
    DriverRun run({-ERR_INTERNAL}, 1);
    g_change_on_preflight = 0;
    const auto start = Clock::now();
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "no retry wait";
    EXPECT_EQ(run.count_lines(log, "Network changed during preflight, retrying immediately"), 1);
    EXPECT_EQ(g_preflight_calls.load(), 2);
    EXPECT_EQ(g_create_calls.load(), 1) << "the changed pass creates no tunnel";
    bool told = false;
    for (const auto& c : run.service().commands(IPC__COMMAND__ID__Verbose)) {
      told |= c.code == ERR_NETWORK_CHANGE_IN_PREFLIGHT &&
              c.text == "Network changed during preflight, retrying connection attempt";
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(run.status_codes(), std::vector<int>{-ERR_INTERNAL});
  });
}

// Connect on boot: a failure that is not a connectivity error is retried every 10 s until a
// close when the service started the run; a user's connect, and the sign-in codes that need the
// user, end it.
TEST(SessionDriver, ConnectOnBootRetriesUntilACloseButNotAfterAUsersConnect) {
  IN_LAB("drvboot", [] {
    struct Case {
      bool by_user;
      std::vector<int> codes;
      bool retries;
    };
    for (const Case& c : {Case{false, {-ERR_POP_DISCOVERY}, true},
                          Case{true, {-ERR_POP_DISCOVERY}, false},
                          Case{false, {-ERR_CERT_NEEDED}, false},
                          Case{false, {-ERR_MFA_COOKIE_EXPIRED}, false}}) {
      SCOPED_TRACE(::testing::Message() << "by_user=" << c.by_user << " code=" << c.codes[0]);
      LogCapture log;
      DriverRun run(c.codes, 20);  // 10 s waits of 500 ms
      run.cfg().cred.connect_on_boot = true;
      run.cfg().requested_start = c.by_user;
      ASSERT_EQ(run_client(&run.cfg()), 0);
      if (c.retries) {
        // The close comes while the run sleeps: its line is logged under the lock the wait
        // then releases, so each run's line means that run's wait has begun.
        const char* kWaitLine =
            "Connect on boot (failed to connect on startup): Wait 10 seconds and retry...";
        ASSERT_TRUE(eventually([&] {
          const int runs = g_create_calls.load();
          return runs >= 4 && run.count_lines(log, kWaitLine) == runs;
        }));
        veskclient_close();
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.count_lines(log, "Stopped by user during sleep"), 1);
      } else {
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(g_create_calls.load(), 1);
        EXPECT_EQ(run.count_lines(log, "Connect on boot"), 0);
      }
    }
  });
}

// An active site black-list pin of the stored names is what a credential reset is refused
// for, and the run connects to the pinned PoP.
TEST(SessionDriver, AnActiveSiteBlacklistPinDecidesThePop) {
  IN_LAB("drvpin", [] {
    DriverRun run({-ERR_INTERNAL}, 1);
    std::snprintf(run.cfg().cred.account_name, sizeof(run.cfg().cred.account_name), "acme");
    std::snprintf(run.cfg().cred.user_name, sizeof(run.cfg().cred.user_name), "alice");
    run.cfg().cred.site_blacklist_enabled = true;
    EXPECT_FALSE(site_blacklist_configure(&run.cfg()));

    const std::string folder = std::string(vesk_cred_data_dir()) + "/config/";
    ASSERT_EQ(vesk::test::run_command("mkdir -p " + folder), 0);
    vesk::vesklib::SiteBlacklistStore store(folder, &vesk::vesklib::g_site_blacklist_ld);
    ASSERT_TRUE(store.writeStoreAtomically({"acme", "alice", "203.0.113.9", std::time(nullptr)}));
    EXPECT_TRUE(site_blacklist_configure(&run.cfg()));

    LogCapture log;
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(g_created_server, "203.0.113.9");
    EXPECT_TRUE(log.contains("Site blacklist active, pinning connect to PoP=203.0.113.9"));

    run.cfg().cred.site_blacklist_enabled = false;
    EXPECT_FALSE(site_blacklist_configure(&run.cfg())) << "a disabled list pins nothing";
  });
}

TEST(SessionDriver, ASteeringFailureSendsOneFailedConnectWithItsPhase) {
  IN_LAB("drvchain", [] {
    vesk::session_test::ChainRecorder chains;
    DriverRun run({kSteeringFailure}, 1);
    run.cfg().telemetry_failure_chains_enabled = true;
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    std::vector<vesk::session_test::SentChain> sent;
    for (const auto& event : chains.take()) {  // the preflight's own report goes the same way
      if (event.event != PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__PREFLIGHT_CHECKS) {
        sent.push_back(event);
      }
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_FAILED);
    EXPECT_EQ(sent[0].legacy_error, ERR_POP_DISCOVERY);
    // A phase that ended without a failure leaves the tree; the failing pass's phase stays.
    EXPECT_EQ(sent[0].phases, (std::vector<std::string>{"Connection", "Steering"}));
    EXPECT_NE(sent[0].summary.find("steering::connect_candidates WITH: no PoP answered"),
              std::string::npos)
        << sent[0].summary;
  });
}

TEST(SessionDriver, OfficeModeFoundByPreflightBuildsNoTunnel) {
  IN_LAB("drvoffice", [] {
    DriverRun run({-ERR_INTERNAL}, 1);
    g_office = true;
    run.cfg().cred.account_id = 4242;
    ASSERT_EQ(run_client(&run.cfg()), 0);
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(g_create_calls.load(), 0);
    const auto messages = run.service().status_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 0);
    EXPECT_EQ(messages[0].text, "Connected to VESK VPN via office");
    EXPECT_TRUE(run.status_codes().empty()) << "the run ends as interrupted, without an error";
  });
}

// A second connect while a context is connected is refused; while a headless sign-in waits on
// an unauthenticated tunnel it restarts the login thread instead.
TEST(SessionDriver, ASecondConnectIsRefusedUnlessAHeadlessLoginWaits) {
  IN_LAB("drvsecond", [] {
    ServiceRecorder service;
    ScriptedLibrary library{LibraryScript{}};
    SessionContext context;
    auto* ctx = static_cast<VeskContext*>(context.get());
    LogCapture log;
    client_cfg second{};
    ctx->tunnel.state.store(STATE_AUTHENTICATED);
    EXPECT_EQ(run_client(&second), -1);
    EXPECT_TRUE(log.contains("Cannot connect, current state: 3"));

    ctx->tunnel.state.store(STATE_CONNECTED_UNAUTH);
    second.headless = 1;
    session_set_registration(11, reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(run_client(&second), 0);
    EXPECT_EQ(session_registration_code(), 0) << "the pending registration is cleared";
    EXPECT_TRUE(eventually([&] { return log.contains("unauth login thread is started"); }));
    veskclient_close();  // the sign-in aborts, as a disconnect makes it
    stop_with_error(nullptr, -ERR_USER_INTERRUPTED, nullptr);
    close_threads();
    ctx->tunnel.state.store(STATE_DISCONNECTED);
  });
}

}  // namespace

namespace {

vesk::tunnel_test::SuiteChain g_pop_chain;

// Whether tunnel creation is built: for a stopped context the entry point ends before any
// packet leaves, with "interrupted" once it is real and with an internal error while it is a
// placeholder. Run inside the namespace, so even the socket it sets up stays there.
bool tunnel_creation_built(const vesk::test::Netns& ns) {
  if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  bool built = false;
  ns.run([&] {
    SessionContext context;
    static_cast<VeskContext*>(context.get())->tunnel.is_interrupted.set();
    connect_arg args{};
    std::snprintf(args.server, sizeof(args.server), "192.0.2.1");
    tunnel_info info{};
    built = vesk_tunnel_create(context.get(), &args, &info) != -ERR_INTERNAL;
  });
  return built;
}

// The sign-in's request to the identity service waits until the test lets it time out.
std::atomic<bool> g_release_signin{false};

// One real run against the test PoP at a fixed address: preflight, tunnel creation, the
// unauthenticated tunnel with its tun device, then a disconnect that takes the device away.
TEST(SessionDriverPop, ARunReachesTheTestPopAndADisconnectEndsIt) {
  vesk::test::Netns ns("drvpop");
  if (!ns.ok()) GTEST_SKIP() << "needs network namespaces (root)";
  if (!tunnel_creation_built(ns)) GTEST_SKIP() << "tunnel creation is not built yet";
  ASSERT_EQ(ns.exec("ip addr add 10.203.0.1/32 dev lo"), 0);
  ASSERT_TRUE(g_pop_chain.make());
  vesk::tunnel_test::PopProcess pop;
  ASSERT_TRUE(pop.start(*g_pop_chain, true, "10.203.0.1", 443, "ip netns exec " + ns.name() + " "));
  const std::string result = in_private_system(ns.name(), [&] {
    LibraryScript script;
    std::atomic<int> requests{0};
    script.send_request = [&](bool, const std::string&, const std::string&, char*, size_t) {
      ++requests;
      vesk::test::eventually([] { return g_release_signin.load(); }, std::chrono::seconds(20));
      return 28;  // timed out
    };
    g_release_signin = false;
    DriverRun run({}, 1, std::move(script));
    std::snprintf(run.cfg().server_addr, sizeof(run.cfg().server_addr), "10.203.0.1");
    ASSERT_EQ(run_client(&run.cfg()), 0);
    auto established = [&] {
      for (const auto& c : run.service().commands(IPC__COMMAND__ID__Verbose)) {
        if (c.text == "Established an unauth tunnel") return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually(established, std::chrono::seconds(20))) << pop.output();
    EXPECT_TRUE(pop.saw("pop: session up")) << pop.output();
    std::string tun;
    {
      CurrentContext current;
      auto* user = static_cast<client_ctx*>(vesk_get_user_data(current.get()));
      ASSERT_NE(user, nullptr);
      tun = user->tun_name;
    }
    ASSERT_FALSE(tun.empty());
    std::string links;
    EXPECT_EQ(vesk::test::run_command("ip -o link show dev " + tun, &links), 0) << links;
    std::string routes;
    vesk::test::run_command("ip route show dev " + tun, &routes);
    // The identity service's host route (the test PoP names no service address yet).
    EXPECT_FALSE(routes.empty()) << "a route of the identity service goes through it";
    EXPECT_TRUE(eventually([&] { return requests == 1; })) << "the sign-in is under way";
    veskclient_close();
    g_release_signin = true;
    ASSERT_TRUE(run.ended());
    EXPECT_NE(vesk::test::run_command("ip -o link show dev " + tun + " 2>/dev/null", &links), 0)
        << "the tun device is gone after the disconnect: " << links;
  });
  EXPECT_EQ(result, "ok");
  pop.stop();
  g_pop_chain.drop();
}

}  // namespace
