// Tunnel creation through its entry point against the test PoP: a PoP given by address, by
// "#name" through the segment's DNS servers, the office gateway, the previous tunnel with its
// worker, and steering over PoPs of the network lab (UDP dropped, the best PoP dead); what a
// failure leaves behind; the context's steering adapters, its steering location and the
// geolocation check after sign-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ConnectionCacheManager.h"
#include "GPValueParser.h"
#include "SAPopSelectionWorker.h"
#include "Steering.h"
#include "VeskContext.h"
#include "scripted_dns_responder.h"
#include "status_pop_lab.h"
#include "steering_engine_util.h"
#include "test_device.h"
#include "tunnel_test_util.h"
#include "conf-update.h"
#include "unauth-session.h"
#include "vesk-api.h"
#include "vesk-config.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-steering-adapters.h"
#include "vesk-tunnel-api.h"
#include "vesk-tunnel-create.h"

namespace {

using vesk::lab::StatusPop;
using vesk::lab::StatusPopLab;
using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::DnsReply;
using vesk::test::LogCapture;
using vesk::test::ScriptedDnsResponder;
using vesk::test::TempDir;
using vesk::tunnel_test::PopProcess;
using vesk::vesklib::ConnectionCacheManager;

// What the context's callbacks saw.
struct Record {
  std::mutex lock;
  std::vector<std::string> phases;  // "+name" when one opens, "-" when it closes
  std::vector<int> connect_fails;
  std::vector<int> connecting;
  int device_fills = 0;
  int device_result = 0;
  std::string version = "1.0.0.1234";
};

Record* record_of(void* user_data) { return static_cast<Record*>(user_data); }

callbacks recording_callbacks() {
  callbacks cb{};
  cb.get_device_info = [](void* context, device_info* info) {
    Record* r = record_of(static_cast<VeskContext*>(context)->user_data);
    std::lock_guard<std::mutex> guard(r->lock);
    r->device_fills++;
    if (r->device_result != 0) return r->device_result;
    vesk::tunnel_test::fill_test_device(info);
    std::snprintf(info->client_version_name, sizeof info->client_version_name, "%s",
                  r->version.c_str());
    return 0;
  };
  cb.on_steering_phase = [](void* ud, const char* phase, const char*) {
    std::lock_guard<std::mutex> guard(record_of(ud)->lock);
    record_of(ud)->phases.push_back(std::string("+") + phase);
  };
  cb.on_steering_progress = [](void* ud, int, int) {
    std::lock_guard<std::mutex> guard(record_of(ud)->lock);
    record_of(ud)->phases.push_back("-");
  };
  cb.on_connect_fail = [](void* context, int result) {
    Record* r = record_of(static_cast<VeskContext*>(context)->user_data);
    std::lock_guard<std::mutex> guard(r->lock);
    r->connect_fails.push_back(result);
  };
  cb.on_connecting = [](int code, int, void* ud) {
    std::lock_guard<std::mutex> guard(record_of(ud)->lock);
    record_of(ud)->connecting.push_back(code);
  };
  return cb;
}

struct ContextOptions {
  int handshake_timeout = 1;
  bool disable_tcp = false;
};

std::unique_ptr<VeskContext> make_context(Record* record, const TempDir& work,
                                          ContextOptions options = {}) {
  create_context_args args{};
  args.user_data = record;
  args.work_folder_path = work.path().c_str();
  args.use_steering = true;
  args.dtls_handshake_timeout = options.handshake_timeout;
  args.disable_tcp_connection = options.disable_tcp ? 1 : 0;
  args.user_id = -1;
  const callbacks cb = recording_callbacks();
  return std::unique_ptr<VeskContext>(veskCreateContext(&args, &cb, nullptr));
}

connect_arg target(const std::string& server, uint16_t port) {
  connect_arg a{};
  std::snprintf(a.server, sizeof a.server, "%s", server.c_str());
  a.server_port = htons(port);
  a.mfa_pin = CONNECT_ARG_NO_MFA_PIN;
  a.account_id = 7;
  a.user_id = 9;
  a.user_id_present = true;
  return a;
}

std::string address_of(const tunnel_info& info) {
  char text[INET6_ADDRSTRLEN] = "";
  return sockaddr_to_str(&info.ip_sa, text, sizeof text);
}

// Field by field: the padding between the fields need not survive a copy.
bool same_tunnel(const tunnel_info& a, const tunnel_info& b) {
  const auto same_bytes = [](const auto& x, const auto& y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
  };
  return same_bytes(a.ip_sa, b.ip_sa) && a.port_no == b.port_no &&
         a.transport_layer == b.transport_layer && a.worker_id == b.worker_id &&
         a.in_office_mode == b.in_office_mode && a.api_ip_private == b.api_ip_private &&
         a.tunnelless_office_mode == b.tunnelless_office_mode &&
         a.office_detection_failed == b.office_detection_failed && a.formation == b.formation &&
         same_bytes(a.pop_name, b.pop_name) && a.pop_id == b.pop_id &&
         same_bytes(a.country_code, b.country_code) && a.is_private_pop == b.is_private_pop &&
         same_bytes(a.pop_location, b.pop_location);
}

int count_lines(const LogCapture& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// An enabled connection cache on a network of its own; its reports are counted.
struct Cache {
  explicit Cache(const TempDir& work) {
    ConnectionCacheManager::Services services;
    services.fetch_office_config = [] { return std::nullopt; };
    services.send_report = [this](const auto&) { reports++; };
    manager = std::make_shared<ConnectionCacheManager>(
        work.path(), true, vesk::vesklib::CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS, 0,
        std::move(services));
    manager->load("lab-network");
  }
  // The office updater of a successful creation has reported (its thread is done with it).
  bool reported() {
    return vesk::test::eventually([&] { return reports.load() > 0; });
  }
  std::atomic<int> reports{0};
  std::shared_ptr<ConnectionCacheManager> manager;
};

class TunnelCreate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vesk_is_initialized()) vesk_init(0);
    ASSERT_TRUE(chain_.make());
  }
  static void TearDownTestSuite() { chain_.drop(); }

  void SetUp() override {
    ctx_ = make_context(&record_, work_);
    ASSERT_TRUE(ctx_);
    ctx_->network.connection_cache_manager = cache_.manager;
  }
  void TearDown() override {
    if (ctx_) vesk_lib_disconnect(ctx_.get());
  }

  static vesk::tunnel_test::SuiteChain chain_;
  TempDir work_;
  Record record_;
  Cache cache_{work_};
  std::unique_ptr<VeskContext> ctx_;
};

vesk::tunnel_test::SuiteChain TunnelCreate::chain_;

// The worker the PoP put the session on, from its "pop: session worker W port P" line.
int session_worker(const PopProcess& pop, int nth) {
  const std::string output = pop.output();
  size_t at = 0;
  int worker = -1;
  for (int i = 0; i < nth; ++i) {
    at = output.find("pop: session worker ", at);
    if (at == std::string::npos) return -1;
    at += std::strlen("pop: session worker ");
    worker = std::atoi(output.c_str() + at);
  }
  return worker;
}

TEST_F(TunnelCreate, AddressLiteralThenThePreviousTunnelOnItsWorker) {
  PopProcess pop;
  ASSERT_TRUE(pop.start(*chain_, true, "127.0.0.1", 0));
  LogCapture log;
  connect_arg args = target("127.0.0.1", pop.port());
  tunnel_info info{};
  ASSERT_EQ(vesk_tunnel_create(ctx_.get(), &args, &info), 0) << pop.output();
  EXPECT_EQ(ctx_->tunnel.state, STATE_CONNECTED_UNAUTH);
  EXPECT_EQ(address_of(info), "127.0.0.1");
  EXPECT_EQ(ntohs(info.port_no), pop.port());
  EXPECT_EQ(info.transport_layer, 0);
  EXPECT_TRUE(same_tunnel(ctx_->current_tunnel, info));
  EXPECT_NE(ctx_->tunnel.history, nullptr);
  EXPECT_EQ(ctx_->sub_sessions_num, 1u);
  EXPECT_EQ(count_lines(log, "============= session started ============="), 1);
  EXPECT_TRUE(log.contains("Connecting to given static address: <127.0.0.1>"));
  // The steering identity is kept for the PoP selection, the port in host order.
  VeskContext::ConnectArgSnapshot identity{};
  ASSERT_TRUE(ctx_->getConnectArgSnapshot(&identity));
  EXPECT_EQ(identity.account_id, 7u);
  EXPECT_EQ(identity.user_id, 9);
  EXPECT_EQ(identity.server_port, pop.port());
  EXPECT_FALSE(cache_.manager->tunnelCreationFailed());
  EXPECT_TRUE(cache_.reported());
  {
    std::lock_guard<std::mutex> guard(record_.lock);
    ASSERT_FALSE(record_.connecting.empty());
    EXPECT_EQ(record_.connecting.front(), 1);
    EXPECT_TRUE(record_.connect_fails.empty());
  }

  // The next attempt of the run starts from the record of this tunnel: the same PoP, reached
  // from a local port that the PoP gives to the same worker.
  const int worker = session_worker(pop, 1);
  ASSERT_GE(worker, 0) << pop.output();
  ASSERT_EQ(info.worker_id, worker);
  vesk_lib_disconnect(ctx_.get());
  ASSERT_EQ(ctx_->tunnel.state, STATE_DISCONNECTED);
  // The PoP opens its port again once it has seen the session end; probes sent before that
  // would find the port closed.
  ASSERT_TRUE(vesk::test::eventually([&] { return pop.lines("pop: listening dtls") >= 2; }))
      << pop.output();
  log.clear();
  connect_arg again = target("", pop.port());
  ASSERT_EQ(vesk_tunnel_create(ctx_.get(), &again, &info), 0) << pop.output();
  EXPECT_TRUE(log.contains("Reconnecting according to previous tunnel"));
  EXPECT_TRUE(log.contains("Successfully found port for worker " + std::to_string(worker)));
  ASSERT_TRUE(pop.saw("pop: session up"));
  EXPECT_EQ(session_worker(pop, 2), worker) << pop.output();
  // Only the first tunnel of a context starts the session.
  EXPECT_EQ(ctx_->sub_sessions_num, 2u);
  EXPECT_EQ(count_lines(log, "============= session started ============="), 0);
}

TEST_F(TunnelCreate, OfficeModeConnectsToTheGateway) {
  PopProcess pop;
  ASSERT_TRUE(pop.start(*chain_, true, "127.0.0.1", 0));
  in_addr gateway{};
  inet_pton(AF_INET, "127.0.0.1", &gateway);
  ctx_->network.office_mode.in_office_mode = true;
  ctx_->network.office_mode.gw_ip = gateway.s_addr;
  LogCapture log;
  connect_arg args = target("", pop.port());
  tunnel_info info{};
  ASSERT_EQ(vesk_tunnel_create(ctx_.get(), &args, &info), 0) << pop.output();
  EXPECT_TRUE(log.contains("Connecting in OFFICE MODE"));
  EXPECT_FALSE(log.contains("steering_get_required_info_and_candidates"));
  EXPECT_EQ(address_of(info), "127.0.0.1");
  EXPECT_EQ(ctx_->tunnel.state, STATE_CONNECTED_UNAUTH);
}

// A failed creation leaves the context disconnected without its traffic history, with the
// connect-failed callbacks called once when steering ran; the connection cache learns of it
// unless a stop ended the attempt.
TEST_F(TunnelCreate, FailuresLeaveTheContextDisconnected) {
  // A loopback port nobody listens on refuses each try at once.
  uint16_t closed_port = 0;
  vesk::tunnel_test::silent_udp_socket(&closed_port);
  struct Case {
    const char* name;
    std::string server;
    bool stop;
    int result;
    bool cache_told;
    int connect_fails;
  } const cases[] = {
      {"nobody answers", "127.0.0.1", false, -ERR_DTLS_SSL_ERROR, true, 1},
      {"stopped", "127.0.0.1", true, -ERR_USER_INTERRUPTED, false, 1},
      {"not a DNS name", "#a..b", false, -ERR_ADDR_RESOLVE, true, 0},
      {"unknown formation", "?", false, -ERR_ADDR_RESOLVE, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    Record record;
    Cache cache(work);
    std::unique_ptr<VeskContext> ctx = make_context(&record, work, {1, true});
    ASSERT_TRUE(ctx);
    ctx->network.connection_cache_manager = cache.manager;
    if (c.stop) ctx->tunnel.is_interrupted.set();
    ctx->setConnectArgSnapshot({7, 9, 443, 0});
    connect_arg args = target(c.server, closed_port);
    tunnel_info info{};
    const int rc = vesk_tunnel_create(ctx.get(), &args, &info);
    EXPECT_LT(rc, 0);
    if (c.result == -ERR_DTLS_SSL_ERROR) {
      EXPECT_NE(rc, -ERR_USER_INTERRUPTED);
    } else {
      EXPECT_EQ(rc, c.result);
    }
    EXPECT_EQ(ctx->tunnel.state, STATE_DISCONNECTED);
    EXPECT_EQ(ctx->tunnel.history, nullptr);
    EXPECT_EQ(cache.manager->tunnelCreationFailed(), c.cache_told);
    EXPECT_EQ(ctx->sub_sessions_num, 0u);
    // A failed connect releases the PoP selection, and with it the identity it ran for.
    VeskContext::ConnectArgSnapshot identity{};
    EXPECT_EQ(ctx->getConnectArgSnapshot(&identity), c.connect_fails == 0);
    std::lock_guard<std::mutex> guard(record.lock);
    ASSERT_EQ(static_cast<int>(record.connect_fails.size()), c.connect_fails);
    if (c.connect_fails > 0) {
      EXPECT_EQ(record.connect_fails[0], rc);
    }
  }
}

// The periodic PoP selection follows the tunnel: the configuration's switch and interval apply
// once the tunnel is signed in, the loop's end stops it; a new tunnel starts signed out, with
// the session's start left for its sign-in.
TEST_F(TunnelCreate, PopSelectionFollowsSignInConfigurationAndLoop) {
  PopProcess pop;
  ASSERT_TRUE(pop.start(*chain_, true, "127.0.0.1", 0));
  ctx_->account_id = 7;             // configurations update the settings of an account
  ctx_->signin.is_tun_auth = true;  // the previous tunnel's sign-in
  ctx_->session_start_time = 5;
  connect_arg args = target("127.0.0.1", pop.port());
  tunnel_info info{};
  ASSERT_EQ(vesk_tunnel_create(ctx_.get(), &args, &info), 0) << pop.output();
  EXPECT_FALSE(ctx_->signin.is_tun_auth);
  EXPECT_EQ(ctx_->session_start_time, 0u);

  auto configure = [&](bool enabled) {
    const std::string text =
        std::string(R"({"account_properties":{"vpn_client_sa_pop_selection_enabled":")") +
        (enabled ? "true" : "false") + R"(","vpn_client_sa_pop_selection_interval_mins":"7"}})";
    VeskConfig config(text, "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
    tdt_cb_on_conf_update(ctx_.get(), config.text.c_str(), static_cast<int>(config.text.size()),
                          &config);
  };
  auto selection = [&]() -> SAPopSelection* {
    return ctx_->sa_pop_selection ? ctx_->sa_pop_selection->selection() : nullptr;
  };
  configure(true);
  EXPECT_TRUE(ctx_->settings.sa_pop_selection_enabled);
  EXPECT_EQ(selection(), nullptr) << "not signed in yet";

  unauth_session_attach(ctx_.get());
  vesk_tunnel_entered_auth_state(ctx_.get(), "the-token");
  EXPECT_GT(ctx_->session_start_time, 0u);
  ctx_->tunnel.session.entered_auth_state(ctx_->tunnel.session.arg);  // the loop's part
  ASSERT_NE(selection(), nullptr);
  EXPECT_EQ(selection()->worker().intervalMinutes(), 7);

  configure(false);  // a running selection closes its gate and stays
  ASSERT_NE(selection(), nullptr);
  ctx_->settings.sa_pop_selection_interval_mins = 9;
  configure(true);
  EXPECT_EQ(selection()->worker().intervalMinutes(), 7) << "the configuration's interval";

  LogCapture log;
  vesk_stop(ctx_.get());
  bool reconnect = false;
  vesk_tunnel_loop(ctx_.get(), &reconnect);
  EXPECT_TRUE(log.contains("SAPopSelection destroyed"));
  EXPECT_EQ(selection(), nullptr);
}

// The server port of the arguments gives the DTLS ports of the run.
TEST_F(TunnelCreate, DtlsPortsFollowTheServerPort) {
  struct Case {
    uint16_t server_port;
    const char* primary;
    const char* secondary;
  } const cases[] = {{0, "443", "1337"}, {443, "443", "1337"}, {8443, "8443", "443"}};
  auto row = [](const char* label, const char* value) {
    char text[200];
    std::snprintf(text, sizeof text, "%-49s: %s", label, value);
    return std::string(text);
  };
  for (const Case& c : cases) {
    LogCapture log;
    // A PoP name that can never resolve ends the attempt right after the ports are chosen.
    connect_arg args = target("#a..b", c.server_port);
    tunnel_info info{};
    ASSERT_EQ(vesk_tunnel_create(ctx_.get(), &args, &info), -ERR_ADDR_RESOLVE);
    EXPECT_TRUE(log.contains(row("primary_server_port_no", c.primary))) << c.server_port;
    EXPECT_TRUE(log.contains(row("secondary_server_port_no", c.secondary))) << c.server_port;
  }
}

TEST_F(TunnelCreate, SecondCreateWithoutDisconnectAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ctx_->tunnel.state = STATE_CONNECTED_UNAUTH;
  connect_arg args = target("127.0.0.1", 443);
  tunnel_info info{};
  EXPECT_DEATH(vesk_tunnel_create(ctx_.get(), &args, &info), "state isn't disconnected!");
  ctx_->tunnel.state = STATE_DISCONNECTED;
}

// "#name" is looked up through the DNS servers of the steering segment, on port 443.
TEST_F(TunnelCreate, PopNameResolvesThroughTheSegmentsServers) {
  VESK_NEED_ROOT();
  vesk::test::Netns ns("popcreate");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.40/32 dev lo"), 0);
  std::vector<std::string> asked;
  std::mutex asked_lock;
  ScriptedDnsResponder dns(
      "192.0.2.1", 443,
      [&](const DnsQuery& query) {
        std::lock_guard<std::mutex> guard(asked_lock);
        asked.push_back(query.name);
        return std::vector<DnsReply>{{DnsMessage::answer_to(query).a("192.0.2.40").bytes()}};
      },
      &ns);
  ASSERT_TRUE(dns.ok());
  steering_test::write_inputs(work_, {{"fra", "DE", 50.1, 8.7, {{"192.0.2.1"}}}}, "DE", 50.1, 8.7);
  PopProcess pop;
  ASSERT_TRUE(pop.start(*chain_, true, "192.0.2.40", 0, "ip netns exec " + ns.name() + " "));
  connect_arg args = target("#fra7", pop.port());
  tunnel_info info{};
  int rc = -1;
  ns.run([&] { rc = vesk_tunnel_create(ctx_.get(), &args, &info); });
  ASSERT_EQ(rc, 0) << pop.output();
  EXPECT_EQ(address_of(info), "192.0.2.40");
  EXPECT_EQ(ctx_->tunnel.state, STATE_CONNECTED_UNAUTH);
  std::lock_guard<std::mutex> guard(asked_lock);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "fra7.pops.test");
}

// Steering over the lab: each PoP answers the status question on UDP 443 and serves DTLS on
// the same port (the datagrams that look like DTLS are redirected to the tunnel server beside
// the status responder, as a PoP tells them apart) and TLS on TCP 443.
class SteeringLab {
 public:
  explicit SteeringLab(const vesk::tunnel_test::TestChain& chain)
      : lab_("create", {{"fra", "DE", 2, 0, 1, 0, 0, "DE"},
                        {"par", "FR", 15, 0, 1, 0, 0, "DE"},
                        {"ams", "NL", 30, 0, 1, 0, 0, "DE"}}) {
    if (!lab_.ok()) return;
    for (size_t i = 0; i < lab_.size(); ++i) {
      vesk::lab::Node& node = lab_.node(i);
      const std::string prefix = "ip netns exec " + node.netns() + " ";
      auto dtls = std::make_unique<PopProcess>();
      auto tls = std::make_unique<PopProcess>();
      if (!dtls->start(chain, true, lab_.address(i), 4443, prefix) ||
          !tls->start(chain, false, lab_.address(i), 443, prefix) ||
          !node.sh("nft add table ip dtls && nft add chain ip dtls pre "
                   "'{ type nat hook prerouting priority -100; }' && nft add rule ip dtls pre "
                   "udp dport 443 @th,72,16 '{ 0xfeff, 0xfefd }' redirect to :4443")) {
        return;
      }
      dtls_.push_back(std::move(dtls));
      tls_.push_back(std::move(tls));
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  StatusPopLab& lab() { return lab_; }
  PopProcess& dtls(size_t i) { return *dtls_[i]; }
  PopProcess& tls(size_t i) { return *tls_[i]; }

  // The inputs of a run near Frankfurt, fresh in the work folder.
  void writeInputs(const TempDir& work) {
    auto at = [&](size_t i, const char* name, const char* cc, double lat, double lon) {
      return steering_test::Location{name, cc, lat, lon, {{lab_.address(i)}}};
    };
    steering_test::write_inputs(work,
                                {at(0, "frankfurt", "DE", 50.1, 8.7), at(1, "paris", "FR", 48.9, 2.4),
                                 at(2, "amsterdam", "NL", 52.4, 4.9)},
                                "DE", 50.0, 8.6);
  }

 private:
  StatusPopLab lab_;
  std::vector<std::unique_ptr<PopProcess>> dtls_;
  std::vector<std::unique_ptr<PopProcess>> tls_;
  bool ok_ = false;
};

// Three runs of steering, each timed from the call to the unauthenticated tunnel: all PoPs
// alive (the nearest and quickest over DTLS), UDP dropped everywhere (probing fails, every
// candidate gets one DTLS try, then TLS), and the best PoP's tunnel server down (the next one).
TEST_F(TunnelCreate, SteeringConnectsToTheBestLabPop) {
  SteeringLab lab(*chain_);
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* pop;
    int transport;
    bool probed;
  } const cases[] = {
      {"all PoPs alive", [] {}, "10.77.1.2", 0, true},
      {"UDP dropped",
       [&] {
         for (size_t i = 0; i < lab.lab().size(); ++i) ASSERT_TRUE(lab.lab().node(i).drop("meta l4proto udp"));
       },
       "10.77.1.2", 1, false},
      {"best PoP down",
       [&] {
         for (size_t i = 0; i < lab.lab().size(); ++i) ASSERT_TRUE(lab.lab().node(i).clear_drops());
         lab.dtls(0).stop();
         lab.tls(0).stop();
       },
       "10.77.2.2", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    TempDir work;
    lab.writeInputs(work);
    Record record;
    Cache cache(work);
    std::unique_ptr<VeskContext> ctx = make_context(&record, work);
    ASSERT_TRUE(ctx);
    ctx->network.connection_cache_manager = cache.manager;
    LogCapture log;
    connect_arg args = target("", 0);
    tunnel_info info{};
    int rc = -1;
    const auto start = std::chrono::steady_clock::now();
    lab.lab().client().run([&] { rc = vesk_tunnel_create(ctx.get(), &args, &info); });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(rc, 0);
    std::printf("time-to-tunnel (%s): %lld ms over %s\n", c.name,
                static_cast<long long>(elapsed.count()), info.transport_layer == 1 ? "TLS" : "DTLS");
    EXPECT_EQ(ctx->tunnel.state, STATE_CONNECTED_UNAUTH);
    EXPECT_EQ(address_of(info), c.pop);
    EXPECT_EQ(info.transport_layer, c.transport);
    EXPECT_EQ(log.contains("Failed or skipped probing candidates"), !c.probed);
    EXPECT_TRUE(cache.reported());
    // The run's location stays with the context; the connected candidate waits for telemetry.
    float lat = 0;
    float lon = 0;
    ASSERT_TRUE(vesk_get_steering_location(ctx.get(), &lat, &lon));
    EXPECT_NEAR(lat, 50.0, 0.01);
    EXPECT_NEAR(lon, 8.6, 0.01);
    std::lock_guard<std::mutex> guard(record.lock);
    // The steps of SteeringInfo nest inside it; connecting follows as its own phase.
    const std::vector<std::string>& phases = record.phases;
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "+SteeringInfo");
    auto connect = std::find(phases.begin(), phases.end(), "+SteeringConnect");
    ASSERT_NE(connect, phases.end());
    ASSERT_NE(connect + 1, phases.end());
    EXPECT_EQ(connect[1], "+TunnelConnect");
    vesk_lib_disconnect(ctx.get());
  }
}

TEST(SteeringAdapters, SettingsComeFromTheContext) {
  if (!vesk_is_initialized()) vesk_init(0);
  TempDir work;
  Record record;
  record.version = "5.1.2.3";
  std::unique_ptr<VeskContext> ctx = make_context(&record, work, {1, true});
  ASSERT_TRUE(ctx);
  VeskContexSteeringSettings settings(ctx.get());
  char agent[64] = "";
  settings.clientGeoinfoUserAgent(agent, sizeof agent);
  EXPECT_STREQ(agent, "vesk-sdp-client/5.1.2.3-linux");
  EXPECT_EQ(settings.networkType(), 3);
  EXPECT_EQ(settings.deviceInfo()->os_type, 3);
  EXPECT_EQ(record.device_fills, 1);  // fetched once, kept by the context
  EXPECT_FALSE(settings.allowTcpConnection());
  EXPECT_STREQ(settings.workFolder(), work.path().c_str());
  EXPECT_EQ(settings.caPath(), nullptr);
  EXPECT_EQ(settings.nat64Args(), &ctx->network.nat64);
  EXPECT_FALSE(settings.isSaPopSelectionFlow());

  // A weight beyond 100 would turn negative in steering's signed byte.
  ctx->settings.steering_distance_weight_0_to_100 = 60;
  EXPECT_EQ(settings.distanceWeight0To100(), 60);
  ctx->settings.steering_distance_weight_0_to_100 = 200;
  EXPECT_EQ(settings.distanceWeight0To100(),
            static_cast<int8_t>(kSettingsTemplate.steering_distance_weight_0_to_100));

  ctx->settings.steering_geoinfo_update_interval_minutes = 360;
  ctx->settings.steering_geoinfo_update_interval_minutes_wifi = 60;
  ctx->settings.steering_geoinfo_update_interval_minutes_cell = 10;
  struct Interval {
    bool adaptive;
    int32_t network;
    uint32_t minutes;
  } const intervals[] = {{false, 2, 360}, {true, 1, 60}, {true, 2, 10}, {true, 3, 360}};
  for (const Interval& i : intervals) {
    EXPECT_EQ(context_geoinfo_update_interval_minutes(ctx.get(), i.adaptive, i.network), i.minutes)
        << i.adaptive << " " << i.network;
  }

  // Without a device record the user agent is left alone.
  Record failing;
  failing.device_result = -ERR_INTERNAL;
  std::unique_ptr<VeskContext> other = make_context(&failing, work);
  VeskContexSteeringSettings without(other.get());
  char untouched[32] = "as it was";
  without.clientGeoinfoUserAgent(untouched, sizeof untouched);
  EXPECT_STREQ(untouched, "as it was");
}

TEST(SteeringAdapters, PhasesGoToTheDaemonAndSleepsEndOnStop) {
  TempDir work;
  Record record;
  std::unique_ptr<VeskContext> ctx = make_context(&record, work);
  ASSERT_TRUE(ctx);
  VeskContextSteeringCallbacks reports(ctx.get());
  reports.beginPhase("SteeringInfo");
  reports.endPhase();
  EXPECT_EQ(record.phases, (std::vector<std::string>{"+SteeringInfo", "-"}));
  VeskContextSteeringCallbacks none(nullptr);
  none.beginPhase("ignored");
  none.endPhase();

  ctx->tunnel.is_interrupted.set();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reports.sleep(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SteeringLocation, KeptUntilCleared) {
  if (!vesk_is_initialized()) vesk_init(0);
  TempDir work;
  Record record;
  std::unique_ptr<VeskContext> ctx = make_context(&record, work);
  ASSERT_TRUE(ctx);
  float lat = 1.5f;
  float lon = 2.5f;
  EXPECT_FALSE(vesk_get_steering_location(ctx.get(), &lat, &lon));
  EXPECT_EQ(lat, 1.5f);
  EXPECT_EQ(lon, 2.5f);
  const GeoInfo geo("DE", 50.1, 8.7);
  context_set_steering_location(ctx.get(), &geo);
  ASSERT_TRUE(vesk_get_steering_location(ctx.get(), &lat, &lon));
  EXPECT_FLOAT_EQ(lat, 50.1f);
  EXPECT_FLOAT_EQ(lon, 8.7f);
  context_set_steering_location(ctx.get(), nullptr);
  EXPECT_FALSE(vesk_get_steering_location(ctx.get(), &lat, &lon));
}

// After sign-in the location the PoP saw is stored; a change (or a store that failed) checks
// the country limitations for the PoP's country, an unchanged one does not need to.
TEST(GeoinfoCheck, CountryLimitationsDecideAfterAChange) {
  TempDir work;
  steering_test::write_inputs(work, {}, "DE", 50.0, 8.6);
  Record record;
  std::unique_ptr<VeskContext> ctx = make_context(&record, work);
  ASSERT_TRUE(ctx);
  bool allowed = true;
  bool changed = true;
  EXPECT_EQ(vesk_geoinfo_update_and_check_if_allowed(nullptr, "DE", "DE", &allowed, nullptr, 1, 2),
            ERR_INTERNAL);
  EXPECT_EQ(vesk_geoinfo_update_and_check_if_allowed(ctx.get(), "DE", "DE", nullptr, nullptr, 1, 2),
            ERR_INTERNAL);

  // Far from the stored place: stored, checked, and beyond the reconnect distance.
  ASSERT_EQ(vesk_geoinfo_update_and_check_if_allowed(ctx.get(), "FR", "CN", &allowed, &changed,
                                                     48.9, 2.4),
            0);
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(changed);
  // The same place again: nothing to store, so nothing to check.
  ASSERT_EQ(vesk_geoinfo_update_and_check_if_allowed(ctx.get(), "FR", "CN", &allowed, &changed,
                                                     48.9, 2.4),
            0);
  EXPECT_TRUE(allowed);
  EXPECT_FALSE(changed);
  // A country without coordinates is checked, but moves nothing: the stored place stays and
  // no reconnect is asked.
  ASSERT_EQ(vesk_geoinfo_update_and_check_if_allowed(ctx.get(), "FR", "CN", &allowed, &changed,
                                                     0, 0),
            0);
  EXPECT_FALSE(allowed);
  EXPECT_FALSE(changed);
  ASSERT_EQ(vesk_geoinfo_update_and_check_if_allowed(ctx.get(), "FR", "CN", &allowed, &changed,
                                                     48.9, 2.4),
            0);
  EXPECT_TRUE(allowed);
  EXPECT_FALSE(changed);

  // A location that cannot be stored still gets the check (on the built-in list here, since
  // the work folder cannot hold files and the list's service refuses at once).
  TempDir other;
  vesk::test::write_file(other.file("file"), "");
  Record other_record;
  std::unique_ptr<VeskContext> broken = make_context(&other_record, other);
  ASSERT_TRUE(broken);
  broken->work_folder_path = other.file("file") + "/work";
  std::snprintf(broken->settings.steering_country_limitations_url,
                sizeof broken->settings.steering_country_limitations_url, "https://127.0.0.1:1/");
  LogCapture log;
  ASSERT_EQ(vesk_geoinfo_update_and_check_if_allowed(broken.get(), "DE", "CN", &allowed, nullptr,
                                                     50.0, 8.6),
            0);
  EXPECT_TRUE(log.contains("OS error during geoinfo update"));
  EXPECT_FALSE(allowed);
}

}  // namespace

namespace {

// A context that goes takes its pending connected candidate with it: a later context at the
// same address never reports the old one.
TEST(PendingCandidate, DroppedWithTheContext) {
  TempDir work;
  Record record;
  create_context_args args{};
  args.user_data = &record;
  const callbacks cb = recording_callbacks();
  // The context lives in storage of the test's, so its address stays a valid key after it went.
  static_assert(alignof(VeskContext) <= alignof(std::max_align_t));
  std::unique_ptr<std::byte[]> storage(new std::byte[sizeof(VeskContext)]);
  auto* ctx = new (storage.get()) VeskContext(args, &cb);
  steering_candidate candidate{};
  candidate.rtt = 12;
  steering_stash_pending_connected_candidate(ctx, ConnectedSteeringCandidate::from(candidate, 0, 1));
  ctx->~VeskContext();
  EXPECT_EQ(steering_take_connect_result(reinterpret_cast<VeskContext*>(storage.get()), true),
            nullptr);
}

}  // namespace
