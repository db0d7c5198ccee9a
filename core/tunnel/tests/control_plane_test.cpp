// The library's control-plane requests through the real tunnel loop and the test PoP process in
// namespaces: configuration revisions and downloads, keepalive, posture and detected-network
// reports, logout, re-authentication with data and the headless device-code login (inside the
// tunnel and over HTTPS to a local identity stand-in). The loop's clock is a manual one, so
// intervals and throttles are stepped exactly; the PoP answers as soon as it can.
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "connect_test_util.h"
#include "headless-login.h"
#include "https_server.h"
#include "platform/posix/vesk_os_thread.h"
#include "tdt-clients.h"
#include "tdt.h"
#include "tunnel-connect.h"
#include "tunnel-timers.h"
#include "tunnel_lab.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-lwip.h"
#include "vesk-pop-services.h"
#include "vesk-posture-state.h"
#include "vesk-tunnel-api.h"
#include "vesk-worker-pipe.h"

namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;

// Secrets the flows below carry; none may reach a log line.
constexpr const char* kSeed = "SEED-s3cr3t-77";
constexpr const char* kPopToken = "tok-9f3Q-secret";  // the test PoP's granted token
constexpr const char* kDeviceCode = "Zq8secret";      // part of every device code it issues
constexpr const char* kStateToken = "st&te=Kx91secret";
constexpr const char* kHttpsToken = "https-tok-44secret";

struct Seen {
  std::mutex mutex;
  std::vector<std::string> confs;
  std::vector<std::string> reports;
  std::vector<std::string> codes;   // show code: "message|url|user code"
  std::vector<std::string> errors;  // headless error: "code|message"
  std::vector<std::string> logins;  // token login response texts
  std::vector<std::string> reauths;
  std::atomic<int> reauth_calls{0};
  std::atomic<int> logouts{0};
  std::atomic<int> logout_done{0};
  std::atomic<int> logout_result{1};
  size_t count(std::vector<std::string> Seen::*list) {
    std::lock_guard<std::mutex> lock(mutex);
    return (this->*list).size();
  }
  std::vector<std::string> copy(std::vector<std::string> Seen::*list) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*list;
  }
};

Seen* seen_of(void* context) {
  return static_cast<Seen*>(static_cast<VeskContext*>(context)->user_data);
}

void push(Seen* s, std::vector<std::string> Seen::*list, std::string text) {
  std::lock_guard<std::mutex> lock(s->mutex);
  (s->*list).push_back(std::move(text));
}

callbacks seen_callbacks() {
  callbacks cb{};
  cb.get_device_info = [](void*, device_info* info) {
    vesk::tunnel_test::fill_test_device(info);
    return 0;
  };
  cb.on_received_conf = [](const char* text, int length, const void*, void* ud) {
    push(static_cast<Seen*>(ud), &Seen::confs, std::string(text, size_t(length)));
  };
  cb.on_failure = [](void* ud, const char* category, const char*, const char* text, int code) {
    push(static_cast<Seen*>(ud), &Seen::reports,
         std::string(category) + "|" + text + "|" + std::to_string(code));
  };
  cb.auth_tun_logout = [](void* ctx, const unauth_tunnel_register_response*) {
    seen_of(ctx)->logouts++;
  };
  cb.on_headless_show_code = [](void* ctx, const char* message, const char* url, const char* code) {
    push(seen_of(ctx), &Seen::codes, std::string(message) + "|" + url + "|" + code);
  };
  cb.on_headless_error = [](void* ctx, int error, const char* message) {
    push(seen_of(ctx), &Seen::errors, std::to_string(error) + "|" + message);
  };
  cb.on_auth_tun_token_login_response = [](void* ctx, const char* answer, int length) {
    push(seen_of(ctx), &Seen::logins, std::string(answer, size_t(length)));
  };
  cb.ut_connected_reauthentication = [](void* ctx, int, const char* text, int length) {
    seen_of(ctx)->reauth_calls++;
    push(seen_of(ctx), &Seen::reauths, text != nullptr ? std::string(text, size_t(length)) : "");
    return 0;
  };
  return cb;
}

// Runs fn on the loop's thread of the context, where every request is made, and waits for it.
bool on_context_loop(VeskContext* ctx, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  } job{std::move(fn), {}};
  return dispatch_callback_to_worker_thread(
             ctx,
             [](void* arg) {
               auto* j = static_cast<Job*>(arg);
               j->fn();
               j->done = true;
             },
             &job) &&
         eventually([&] { return job.done.load(); });
}

class ControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lib_.lab);
    create_context_args args{};
    args.user_data = &seen_;
    args.work_folder_path = work_.path().c_str();
    ASSERT_TRUE(lib_.start(true, seen_callbacks(), args, 0,
                           [&] { clock_ = std::make_unique<vesk::test::ManualClock>(); }));
  }

  void TearDown() override {
    lib_.stop([&] { vesk_unauth_headless_stop(lib_.ctx); }, [&] { clock_.reset(); });
  }

  void on_loop(std::function<void()> fn) { ASSERT_TRUE(on_context_loop(lib_.ctx, std::move(fn))); }

  // Moves the loop's clock on and lets the loop see it.
  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    on_loop([] {});
  }

  bool control(const std::string& line) { return lib_.pop.control(line); }
  int pop_lines(const std::string& prefix) const { return lib_.pop.lines(prefix); }
  bool pop_lines_reach(const std::string& prefix, int n) {
    return eventually([&] { return lib_.pop.lines(prefix) >= n; });
  }

  // The PoP answered a sign-in poll and the client has taken the answer: only then may the
  // clock move on, or the next tick finds the poll still in flight and skips it.
  bool poll_answered(const std::string& line) {
    return pop_lines_reach(line, 1) && eventually([&] {
             headless_view view;
             on_loop([&] { view = vesk_headless_view(lib_.ctx); });
             return !view.in_flight;
           });
  }

  void expect_no_secret_logged(const vesk::test::LogCapture& log) {
    for (const std::string& line : log.lines()) {
      for (const char* secret : {kSeed, kPopToken, kDeviceCode, "Kx91secret", kHttpsToken}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = lib_.dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  vesk::test::TempDir work_;
  Seen seen_;
  std::unique_ptr<vesk::test::ManualClock> clock_;
  vesk::tunnel_test::LibraryLab lib_{"cpl"};
};

std::string config_document(int account, int site, const std::string& uid, const char* dns) {
  return std::string("{\"revision_account\":") + std::to_string(account) +
         ",\"revision_site\":" + std::to_string(site) + ",\"bypass_seed_uid\":\"" + uid +
         "\",\"dns\":{\"servers\":[\"" + dns + "\"],\"domains\":[\"corp.vesk.test\"]}," +
         "\"always_on\":{\"enabled_linux\":1,\"bypass_seed\":\"" + kSeed + "\"}}";
}

// The revision is asked for on entering the authenticated state and every 30 s; only a change
// (revisions or seed id) downloads the configuration, which reaches the context and the daemon
// with its seeds masked; an unauthenticated tunnel asks for nothing.
TEST_F(ControlPlane, RevisionsDecideTheDownloadAndTheConfigurationIsHandedOnMasked) {
  vesk::test::LogCapture log;
  ASSERT_TRUE(control("cp document " +
                      write_file("conf.json", config_document(5, 7, "uid-1", "10.200.0.53"))));
  ASSERT_TRUE(control("cp revision 5 7 uid-1"));
  // A manual merge document is for test formations only: the production PoP's is not merged.
  std::ofstream(work_.path() + "/manual_config_merge.json")
      << "{\"dns\":{\"servers\":[\"10.9.9.9\"]}}";

  on_loop([&] {
    lib_.ctx->tunnel.state = STATE_AUTHENTICATED;
    lib_.ctx->signin.is_tun_auth = true;
    set_recurring_auth_tunnel_loop_timers(&lib_.ctx->tunnel);
  });
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::confs) == 1; })) << lib_.pop.output();
  EXPECT_EQ(
      pop_lines(
          "pop: cp revision query "
          "client_last_revision_site=0&client_last_revision_account=0&client_supports_git=true"),
      1);
  const std::string text = seen_.copy(&Seen::confs)[0];
  EXPECT_EQ(text.find(kSeed), std::string::npos);
  EXPECT_NE(text.find("\"bypass_seed\""), std::string::npos);
  char dns[16];
  EXPECT_STREQ(ipv4_to_str(lib_.ctx->dns_server1, dns, sizeof(dns)), "10.200.0.53");
  EXPECT_EQ(lib_.ctx->dns_domains[0], "corp.vesk.test");
  tdt_revisions applied;
  on_loop([&] { applied = tdt_last_applied_revisions(); });
  EXPECT_EQ(applied.account, 5u);
  EXPECT_EQ(applied.site, 7u);
  EXPECT_EQ(applied.bypass_seed_uid, "uid-1");

  struct Step {
    const char* revision;  // the PoP's next answer
    int downloads;         // downloads after the next pull
  } steps[] = {
      {"cp revision 5 7 uid-1", 1},    // unchanged
      {"cp revision 5 7 -", 1},        // no seed id: unchanged
      {"cp revision 5 7 uid-2", 2},    // a new seed id alone
      {"cp revision 5 7 uid-2 3", 3},  // the tunnel revision
      {"cp revision 6 7 uid-2 3", 4},  // the account revision
  };
  int queries = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.revision);
    ASSERT_TRUE(control(step.revision));
    advance(30s);
    queries++;
    ASSERT_TRUE(pop_lines_reach("pop: cp revision query ", queries));
    ASSERT_TRUE(
        eventually([&] { return log.contains("VeskConfigRevisionRequest::onCompletion"); }));
    ASSERT_TRUE(eventually([&] {
      return pop_lines("pop: cp configuration download") == step.downloads &&
             int(seen_.count(&Seen::confs)) == step.downloads;
    })) << lib_.pop.output();
    log.clear();
  }
  // The document still says 5/7: its revisions are what the next request reports.
  EXPECT_EQ(
      pop_lines(
          "pop: cp revision query client_last_revision_site=7&client_last_revision_account=5"),
      5);

  // Unauthenticated: no more questions.
  on_loop([&] {
    lib_.ctx->tunnel.state = STATE_CONNECTED_UNAUTH;
    lib_.ctx->signin.is_tun_auth = false;
  });
  advance(30s);
  advance(30s);
  EXPECT_EQ(pop_lines("pop: cp revision query "), queries);
  expect_no_secret_logged(log);
}

// A configuration without revisions is applied, and the record stays: the next request asks
// with the old revisions again.
TEST_F(ControlPlane, ConfigurationWithoutRevisionsIsAppliedButNotRecorded) {
  ASSERT_TRUE(control("cp document " +
                      write_file("conf.json", "{\"dns\":{\"servers\":[\"10.200.0.99\"]}}")));
  ASSERT_TRUE(control("cp revision 1 1"));
  on_loop([&] {
    lib_.ctx->tunnel.state = STATE_AUTHENTICATED;
    lib_.ctx->signin.is_tun_auth = true;
    tdt_create_revision_file_request(lib_.ctx);
  });
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::confs) == 1; })) << lib_.pop.output();
  char dns[16];
  EXPECT_STREQ(ipv4_to_str(lib_.ctx->dns_server1, dns, sizeof(dns)), "10.200.0.99");
  on_loop([&] { tdt_create_revision_file_request(lib_.ctx); });
  ASSERT_TRUE(pop_lines_reach(
      "pop: cp revision query client_last_revision_site=0&client_last_revision_account=0", 2));
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::confs) == 2; }));
}

// A keepalive 2999 ms after an unanswered one is not sent, one 3000 ms after it is; an answer
// marks the PoP as responding and its round trip is measured on the loop's clock.
TEST_F(ControlPlane, KeepaliveIsThrottledAndItsRoundTripMeasured) {
  ASSERT_TRUE(control("cp keepalive silent"));
  on_loop([&] { tdt_prepare_and_dispatch_keepalive(lib_.ctx); });
  ASSERT_TRUE(pop_lines_reach("pop: cp keepalive", 1));
  clock_->advance(2999ms);
  on_loop([&] { tdt_prepare_and_dispatch_keepalive(lib_.ctx); });
  clock_->advance(1ms);
  on_loop([&] { tdt_prepare_and_dispatch_keepalive(lib_.ctx); });
  ASSERT_TRUE(pop_lines_reach("pop: cp keepalive", 2));
  // The PoP's acknowledgement of the second must be read before the clock moves on: left
  // unread, the tunnel counts as idle since the first and the loop starts keepalives of its own.
  int64_t second_sent_sec = 0;
  on_loop([&] { second_sent_sec = int64_t(monotonic_seconds()); });
  ASSERT_TRUE(eventually([&] {
    int64_t last_read = 0;
    on_loop([&] { last_read = lib_.ctx->tunnel.last_read_sec; });
    return last_read == second_sent_sec;
  }));
  advance(3500ms);  // both flows end unanswered (the loop starts its own only after 4 s idle)
  EXPECT_EQ(pop_lines("pop: cp keepalive"), 2);

  ASSERT_TRUE(control("cp keepalive delay 300"));
  on_loop([&] {
    lib_.ctx->tunnel.pop_responded = false;
    tdt_prepare_and_dispatch_keepalive(lib_.ctx);
  });
  ASSERT_TRUE(pop_lines_reach("pop: cp keepalive", 3));
  clock_->advance(1200ms);  // before the PoP's late answer arrives
  rtt_stats rtt{};
  ASSERT_TRUE(eventually([&] {
    on_loop([&] { rtt = link_rtt_get(&lib_.ctx->tunnel); });
    return rtt.count > 0;
  }));
  EXPECT_EQ(rtt.count, 1u);
  EXPECT_EQ(rtt.last, 1200u);
  bool responded = false;
  on_loop([&] { responded = lib_.ctx->tunnel.pop_responded; });
  EXPECT_TRUE(responded);
}

// The posture report's outcome becomes the report state (a refused transport: -49); the
// detected-networks answer is read; both go through the tunnel's request handler.
TEST_F(ControlPlane, PostureAndDetectedNetworkReportsGoThroughTheTunnel) {
  vesk::test::LogCapture log;
  const uint8_t report[] = {0x08, 0x01, 0x12, 0x02, 'o', 'k'};
  lib_.ctx->posture.devposture.last_report_state = 99;
  int rc = -1;
  on_loop([&] { rc = tdt_create_posture_report_request(lib_.ctx, report, sizeof(report)); });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(eventually([&] { return lib_.ctx->posture.devposture.last_report_state == 0; }));
  EXPECT_EQ(pop_lines("pop: cp posture report bytes 6 type application/binary"), 1);

  ASSERT_TRUE(control("cp posture 1"));
  on_loop([&] { rc = tdt_create_detected_networks_report(lib_.ctx, {1, 2, 3}); });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(eventually([&] { return log.contains("tdt_networks_report_response: 1"); }));
  EXPECT_EQ(pop_lines("pop: cp networks report bytes 3 type application/binary"), 1);

  ASSERT_TRUE(control("tdt page /api_v1/device_posture_report.pb 0 500"));
  on_loop([&] { rc = tdt_create_posture_report_request(lib_.ctx, report, sizeof(report)); });
  ASSERT_TRUE(eventually(
      [&] { return lib_.ctx->posture.devposture.last_report_state == -ERR_TDT_NETWORK_FAILED; }));
}

// While the in-tunnel TCP endpoint is active, the configuration, posture and detected-network
// requests take it: HTTP over TCP from 169.254.1.3 to port 80 of the PoP service address,
// which the PoP's tun hands to its own stack. Once the endpoint is gone they take the datagram
// transport again. Real clock: lwIP's timers run on it.
TEST(ControlPlaneOverTcp, RequestsTakeTheTcpEndpointWhileItIsActive) {
  // The lab goes first, so that its loop has ended before what the loop reports to is gone.
  vesk::test::TempDir work;
  Seen seen;
  vesk::tunnel_test::LibraryLab lib("cpt");
  VESK_NEED_LAB(lib.lab);
  create_context_args args{};
  args.user_data = &seen;
  args.work_folder_path = work.path().c_str();
  args.use_lwip = true;
  ASSERT_TRUE(lib.start(true, seen_callbacks(), args, 0, [&] {
    // What tunnel creation does before its connect.
    tunnel_attach_lwip(lib.ctx, &lib.ctx->tunnel);
    EXPECT_EQ(lib.ctx->lwip->init(), 0);
  }));
  ASSERT_TRUE(lib.pop_node.sh(
      "ip addr add 169.254.254.253/32 dev lo && ip route add 169.254.1.3/32 dev ptun"));
  ASSERT_TRUE(lib.pop.control("http serve 169.254.254.253 80"));
  ASSERT_TRUE(lib.pop.saw("pop: http serve listening"));
  const std::string conf = lib.dir.file("conf.json");
  vesk::test::write_file(conf, config_document(5, 7, "uid-1", "10.200.0.53"));
  ASSERT_TRUE(lib.pop.control("cp document " + conf));
  ASSERT_TRUE(lib.pop.control("cp revision 5 7 uid-1"));
  vesk::test::LogCapture log;
  const uint8_t report[] = {0x08, 0x01, 0x12, 0x02, 'o', 'k'};
  lib.ctx->posture.devposture.last_report_state = 99;
  int posture_rc = -1, networks_rc = -1;
  ASSERT_TRUE(on_context_loop(lib.ctx, [&] {
    lib.ctx->tunnel.state = STATE_AUTHENTICATED;
    lib.ctx->signin.is_tun_auth = true;
    tdt_create_revision_file_request(lib.ctx);
    posture_rc = tdt_create_posture_report_request(lib.ctx, report, sizeof(report));
    networks_rc = tdt_create_detected_networks_report(lib.ctx, {1, 2, 3});
  }));
  EXPECT_EQ(posture_rc, 0);
  EXPECT_EQ(networks_rc, 0);
  ASSERT_TRUE(eventually([&] { return seen.count(&Seen::confs) == 1; })) << lib.pop.output();
  EXPECT_TRUE(eventually([&] { return lib.ctx->posture.devposture.last_report_state == 0; }));
  EXPECT_TRUE(eventually([&] { return log.contains("tdt_networks_report_response: 0"); }));
  char dns[16];
  EXPECT_STREQ(ipv4_to_str(lib.ctx->dns_server1, dns, sizeof(dns)), "10.200.0.53");
  const struct {
    const char* request;
    const char* path;
  } requests[] = {
      {"GET", "/api_v1/get_configuration_revision.json"},
      {"GET", "/api_v1/get_site_configuration.json"},
      {"POST", "/api_v1/device_posture_report.pb"},
      {"POST", "/api_v1/detected_networks_report.pb"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(lib.pop.lines(std::string("pop: http serve ") + r.request + " " + r.path), 1);
    EXPECT_EQ(lib.pop.lines(std::string("pop: tdt request ") + r.request + " " + r.path), 0);
  }
  EXPECT_EQ(lib.pop.lines("pop: cp posture report bytes 6 type application/binary"), 1);
  EXPECT_EQ(lib.pop.lines("pop: cp networks report bytes 3 type application/binary"), 1);

  ASSERT_TRUE(on_context_loop(lib.ctx, [&] {
    lib.ctx->lwip->destroy();
    posture_rc = tdt_create_posture_report_request(lib.ctx, report, sizeof(report));
  }));
  EXPECT_EQ(posture_rc, 0);
  EXPECT_TRUE(eventually([&] {
    return lib.pop.lines("pop: tdt request POST /api_v1/device_posture_report.pb") == 1;
  })) << lib.pop.output();
  EXPECT_EQ(lib.pop.lines("pop: http serve POST /api_v1/device_posture_report.pb"), 1);
}

// A logout the PoP refuses once is sent again; refused twice, the daemon's failure slot and the
// caller hear it. An answered logout moves the service table and reaches the logout slot.
TEST_F(ControlPlane, LogoutIsRetriedOnceAndASecondFailureReachesTheCaller) {
  struct Case {
    int failures;
    int requests;
    int result;
    int logouts;
  } cases[] = {{0, 1, 0, 1}, {1, 2, 0, 1}, {2, 2, -ERR_TDT_NETWORK_FAILED, 0}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    seen_.logouts = 0;
    seen_.logout_done = 0;
    ASSERT_TRUE(control("cp logout-fail " + std::to_string(c.failures)));
    bool started = false;
    on_loop([&] {
      started = tdt_create_logout_request(lib_.ctx, [](VeskContext* ctx, int result) {
        seen_of(ctx)->logout_result = result;
        seen_of(ctx)->logout_done++;
      });
    });
    ASSERT_TRUE(started);
    sent += c.requests;
    ASSERT_TRUE(eventually([&] { return seen_.logout_done.load() == 1; })) << lib_.pop.output();
    EXPECT_EQ(seen_.logout_result.load(), c.result);
    EXPECT_EQ(seen_.logouts.load(), c.logouts);
    EXPECT_EQ(pop_lines("pop: cp logout /logout?redirect_uri=VeskClientLib://logout"), sent);
  }
  const auto reports = seen_.copy(&Seen::reports);
  EXPECT_EQ(std::count(reports.begin(), reports.end(),
                       "Logout|logout_failed_twice|" + std::to_string(-ERR_TDT_NETWORK_FAILED)),
            1);
}

// The re-authentication form carries the token and the data escaped once; the answer text
// reaches the daemon's slot, a failure reaches it without text.
TEST_F(ControlPlane, ReauthenticationWithDataPostsAnEscapedForm) {
  vesk::test::LogCapture log;
  ASSERT_TRUE(control("tdt echo /reauth"));
  const uint8_t data[] = {0xfb, 0xff, 0x00, 0x3e};  // base64 "+/8APg=="
  bool started = false;
  on_loop([&] {
    started = tdt_create_reauth_with_token_and_data_request_ex(lib_.ctx, "/reauth", kStateToken,
                                                               true, data, sizeof(data), 800);
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return seen_.reauth_calls.load() == 1; }));
  EXPECT_EQ(seen_.copy(&Seen::reauths)[0],
            "state=st%26te%3DKx91secret&device_posture=%2B%2F8APg%3D%3D");
  on_loop([&] {
    started = tdt_create_reauth_with_token_and_data_request_ex(lib_.ctx, "/nowhere", kStateToken,
                                                               false, data, sizeof(data), 800);
    EXPECT_FALSE(tdt_create_reauth_with_token_and_data_request_ex(lib_.ctx, "/reauth", "", true,
                                                                  data, sizeof(data), 800));
  });
  ASSERT_TRUE(eventually([&] { return seen_.reauth_calls.load() == 2; }));
  EXPECT_EQ(seen_.copy(&Seen::reauths)[1], "");
  expect_no_secret_logged(log);
}

// The poll path must introduce its device code with "&"; it is split into a form POST.
TEST_F(ControlPlane, HeadlessRequestPathsAreCheckedAndPollsSplit) {
  vesk::test::LogCapture log;
  ASSERT_TRUE(control("tdt echo /x"));
  struct Case {
    const char* path;
    bool acquire;
    bool sent;
  } cases[] = {{"/x?device_code=abc", false, false},
               {"/x?client=1&device_code=abc", true, false},
               {"/x", false, false},
               {"", true, false},
               {"/x?client=1&device_code=abc", false, true}};
  for (const Case& c : cases) {
    uint64_t id = 1;
    on_loop([&] { id = tdt_create_headless_unauth_login_request(lib_.ctx, c.path, 0, c.acquire); });
    EXPECT_EQ(id != 0, c.sent) << c.path;
  }
  ASSERT_TRUE(pop_lines_reach("pop: tdt request POST /x?device_login=true ", 1));
  EXPECT_TRUE(lib_.pop.saw("type application/x-www-form-urlencoded bytes 24")) << lib_.pop.output();
  // The echo comes back before the tunnel ends (no sign-in waits for it, so it is dropped).
  EXPECT_TRUE(
      eventually([&] { return log.contains("headless: dropping stale transport response"); }));
}

// Requests still waiting when the tunnel ends hear no answer; the records they carry are freed
// with the transport, not left behind.
TEST_F(ControlPlane, RequestsWaitingWhenTheTunnelEndsLeaveNothingBehind) {
  ASSERT_TRUE(control("tdt silent /logout"));
  ASSERT_TRUE(control("tdt silent /x"));
  const size_t before = tdt_clients_in_flight();
  bool logout = false;
  uint64_t headless = 0;
  on_loop([&] {
    logout = tdt_create_logout_request(lib_.ctx, nullptr);
    headless = tdt_create_headless_unauth_login_request(lib_.ctx, "/x?client=1", 0, true);
  });
  ASSERT_TRUE(logout);
  ASSERT_NE(headless, 0u);
  ASSERT_TRUE(pop_lines_reach("pop: tdt no answer for /x", 1)) << lib_.pop.output();
  ASSERT_TRUE(pop_lines_reach("pop: tdt no answer for /logout", 1)) << lib_.pop.output();
  EXPECT_EQ(tdt_clients_in_flight(), before + 2);
  lib_.stop([&] { vesk_unauth_headless_stop(lib_.ctx); }, [&] { clock_.reset(); });
  EXPECT_EQ(tdt_clients_in_flight(), 0u);
  EXPECT_EQ(seen_.logout_done.load(), 0);
}

// Inside the tunnel: the code is shown once per device code, polls follow the interval, a
// SLOW_DOWN lengthens it by 5 s, an INVALID_GRANT fetches a fresh code under a new
// generation, and the grant goes to the token-login slot; an answer of the old generation is
// dropped. The workspace is escaped once, and no code or token is logged.
TEST_F(ControlPlane, HeadlessLoginOverTheTunnel) {
  vesk::test::LogCapture log;
  lib_.ctx->headless_transport = 1;
  ASSERT_TRUE(control("cp login interval 2"));
  ASSERT_TRUE(control("cp login polls pending slow_down invalid_grant grant"));
  vesk_unauth_headless_start_async(lib_.ctx, "acme corp&x", 42);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::codes) == 1; })) << lib_.pop.output();
  EXPECT_EQ(seen_.copy(&Seen::codes)[0],
            "Open the page and enter the code|https://id.vesk.test/device|UCODE1");
  EXPECT_EQ(pop_lines("pop: cp login acquire ws acme%20corp%26x device_code absent"), 1);
  headless_view first;
  on_loop([&] { first = vesk_headless_view(lib_.ctx); });

  advance(1s);  // not yet
  EXPECT_EQ(pop_lines("pop: cp login poll "), 0);
  advance(1s);
  ASSERT_TRUE(
      poll_answered("pop: cp login poll /login?device_login=true code current answer pending"));
  advance(2s);
  ASSERT_TRUE(
      poll_answered("pop: cp login poll /login?device_login=true code current answer slow_down"));
  ASSERT_TRUE(eventually(
      [&] { return log.contains("headless: SLOW_DOWN, increasing interval to 7 sec"); }));
  advance(6s);
  EXPECT_EQ(pop_lines("pop: cp login poll "), 2);
  advance(1s);
  ASSERT_TRUE(poll_answered(
      "pop: cp login poll /login?device_login=true code current answer invalid_grant"));
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::codes) == 2; }));
  EXPECT_EQ(seen_.copy(&Seen::codes)[1].substr(seen_.copy(&Seen::codes)[1].rfind('|')), "|UCODE2");
  headless_view second;
  on_loop([&] { second = vesk_headless_view(lib_.ctx); });
  EXPECT_GT(second.generation, first.generation);
  EXPECT_EQ(second.reacquires, 1);

  // A late answer of the first code's generation changes nothing.
  on_loop([&] {
    const std::string late = "{\"vpn_reg_result\":0}";
    vesk_unauth_headless_on_transport_response(lib_.ctx, first.generation, late.c_str(),
                                               late.size());
  });
  EXPECT_TRUE(log.contains("headless: dropping stale transport response"));
  EXPECT_EQ(seen_.count(&Seen::logins), 0u);

  advance(2s);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::logins) == 1; })) << lib_.pop.output();
  EXPECT_NE(seen_.copy(&Seen::logins)[0].find(kPopToken), std::string::npos);
  headless_view done;
  on_loop([&] { done = vesk_headless_view(lib_.ctx); });
  EXPECT_FALSE(done.active);
  EXPECT_EQ(seen_.count(&Seen::codes), 2u);
  EXPECT_EQ(seen_.count(&Seen::errors), 0u);
  expect_no_secret_logged(log);
}

// Three SLOW_DOWNs from 5 s leave 20 s; four INVALID_GRANTs make three re-acquires, then the
// answer goes to the token-login slot.
TEST_F(ControlPlane, HeadlessSlowDownsAddUpAndInvalidGrantsEndAfterThreeReacquires) {
  lib_.ctx->headless_transport = 1;
  ASSERT_TRUE(control("cp login interval 5"));
  ASSERT_TRUE(control(
      "cp login polls slow_down slow_down slow_down invalid_grant invalid_grant invalid_grant "
      "invalid_grant"));
  vesk_unauth_headless_start_async(lib_.ctx, "acme", 0);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::codes) == 1; })) << lib_.pop.output();
  for (int i = 0, interval = 5; i < 3; i++, interval += 5) {
    advance(std::chrono::seconds(interval));
    ASSERT_TRUE(pop_lines_reach("pop: cp login poll ", i + 1));
    ASSERT_TRUE(eventually([&] {
      headless_view v;
      on_loop([&] { v = vesk_headless_view(lib_.ctx); });
      return v.interval_sec == uint32_t(interval + 5);
    }));
  }
  advance(20s);
  for (int code = 2; code <= 4; code++) {
    ASSERT_TRUE(eventually([&] { return int(seen_.count(&Seen::codes)) == code; }))
        << lib_.pop.output();
    advance(5s);
  }
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::logins) == 1; })) << lib_.pop.output();
  EXPECT_NE(seen_.copy(&Seen::logins)[0].find("\"vpn_reg_result\":31"), std::string::npos);
  EXPECT_EQ(pop_lines("pop: cp login acquire "), 4);
  EXPECT_EQ(seen_.count(&Seen::errors), 0u);
}

// The errors a user sees: no workspace, an unknown one, an expired code (found by the poll
// timer, which then sends nothing), and a start while the tunnel is not connected yet.
TEST_F(ControlPlane, HeadlessErrorsReachTheUserOnce) {
  lib_.ctx->headless_transport = 1;
  vesk_unauth_headless_start_async(lib_.ctx, "", 0);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::errors) == 1; }));
  vesk_unauth_headless_start_async(lib_.ctx, "unknown", 0);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::errors) == 2; }));

  ASSERT_TRUE(control("cp login interval 1"));
  ASSERT_TRUE(control("cp login expires 2"));
  vesk_unauth_headless_start_async(lib_.ctx, "acme", 0);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::codes) == 1; }));
  advance(1s);
  ASSERT_TRUE(pop_lines_reach("pop: cp login poll ", 1));
  advance(1s);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::errors) == 3; }));
  advance(1s);
  EXPECT_EQ(pop_lines("pop: cp login poll "), 1);

  // While the tunnel is still connecting the start cannot be posted: reported, nothing sent.
  on_loop([&] { lib_.ctx->tunnel.state = STATE_CONNECTING; });
  vesk_unauth_headless_start_async(lib_.ctx, "acme", 0);
  ASSERT_EQ(seen_.count(&Seen::errors), 4u);
  EXPECT_EQ(pop_lines("pop: cp login acquire "), 2);

  const std::vector<std::string> expected = {
      std::to_string(-ERR_REG_ACCESS_DENIED) +
          "|Device authentication requires a workspace, please contact your administrator",
      std::to_string(-ERR_UNKNOWN_WORKSPACE) + "|Unknown workspace",
      std::to_string(-ERR_EXPIRED_TOKEN) + "|Your session was expired, please try again",
      std::to_string(-ERR_AUTH_FAILURE) + "|Failed to start device authentication"};
  EXPECT_EQ(seen_.copy(&Seen::errors), expected);
}

// The PoP announces a session's expiry (a disconnect with a time to expire) and then ends it:
// the session's steps hear the notice with its time and the expiry with its code.
TEST_F(ControlPlane, ThePopAnnouncesAndExpiresTheSession) {
  static std::atomic<int> notices{0}, expired{0};
  static std::atomic<long long> seconds{0};
  on_loop([&] {
    lib_.ctx->tunnel.session.session_will_expire = [](void*, int, int64_t time_to_expire) {
      seconds = time_to_expire;
      notices++;
    };
    lib_.ctx->tunnel.session.session_expired = [](void*, int code) { expired = code; };
  });
  ASSERT_TRUE(control("disconnect 10 600"));  // MFA_SESSION_WILL_EXPIRE
  ASSERT_TRUE(eventually([&] { return notices.load() == 1; })) << lib_.pop.output();
  EXPECT_EQ(seconds.load(), 600);
  ASSERT_TRUE(control("disconnect 1"));  // MFA_COOKIE_EXPIRED
  ASSERT_TRUE(eventually([&] { return expired.load() != 0; })) << lib_.pop.output();
}

// Over HTTPS to the identity service's stand-in, reached through the pinned identity host on a
// loopback address of this process's own (port 443): the same machine on a worker thread. The
// stand-in's first acquire answer is unreadable (the login ends with -63); then it issues a
// code and grants at the first poll.
TEST_F(ControlPlane, HeadlessLoginOverHttps) {
  vesk::test::LogCapture log;
  const vesk::test::HttpsServerOptions options =
      vesk::test::identity_stand_in_options("id.vesk.test");
  const std::string address = options.address;
  vesk::test::HttpsServer identity(options);
  ASSERT_TRUE(identity.start());
  vesk_curl_set_ca_file(identity.ca_file().c_str());
  pop_services_set_identity_service("id.vesk.test", inet_addr(address.c_str()));
  std::atomic<int> acquires{0}, polls{0};
  identity.route("/login", [&](const vesk::test::HttpRequest& r) {
    if (r.query.find("device_code=") == std::string::npos) {
      if (acquires++ == 0) return vesk::test::http_answer(200, "not json");
      return vesk::test::http_answer(
          200, std::string("{\"vpn_reg_result\":26,\"device_authorization\":{\"device_code\":\"") +
                   kDeviceCode +
                   "\",\"verification_url_complete\":\"https://id.vesk.test/d?user_code=WXYZ12\","
                   "\"user_code\":\"WXYZ12\",\"message\":\"Enter "
                   "WXYZ12\",\"interval\":1,\"expires_in\":60}}");
    }
    polls++;
    return vesk::test::http_answer(
        200, std::string("{\"vpn_reg_result\":0,\"token\":\"") + kHttpsToken + "\"}");
  });
  lib_.ctx->headless_transport = 0;

  vesk_unauth_headless_start_async(lib_.ctx, "acme", 7);
  // An unreadable acquire answer ends the login with -63.
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::errors) == 1; }));
  EXPECT_EQ(seen_.copy(&Seen::errors)[0],
            std::to_string(-ERR_AUTH_FAILURE) + "|Failed to contact authentication service");

  vesk_unauth_headless_start_async(lib_.ctx, "acme", 7);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::codes) == 1; }));
  EXPECT_EQ(seen_.copy(&Seen::codes)[0],
            "Enter WXYZ12|https://id.vesk.test/d?user_code=WXYZ12|WXYZ12");
  advance(1s);
  ASSERT_TRUE(eventually([&] { return seen_.count(&Seen::logins) == 1; }));
  EXPECT_NE(seen_.copy(&Seen::logins)[0].find(kHttpsToken), std::string::npos);
  EXPECT_EQ(polls.load(), 1);
  const auto requests = identity.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().query,
            std::string("redirect_uri=veskyux%3A%2F%2Fresult&interactive=false&headless=true&ws="
                        "acme&account_id=7&device_code=") +
                kDeviceCode);
  pop_services_set_identity_service("", 0);
  vesk_curl_set_ca_file(nullptr);
  expect_no_secret_logged(log);
}

}  // namespace
