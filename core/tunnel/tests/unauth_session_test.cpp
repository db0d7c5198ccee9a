/*
 * Drives the session logic of the unauthenticated tunnel through a real context and checks entry
 * into the authenticated state, expiry, notices of coming expiry, configuration updates and the
 * local logout page. The client callbacks and two request hooks are stubs that record into g_seen,
 * and the tests compare that record with the context's fields. No event loop runs in the fixture:
 * a test calls the session hooks itself and moves the timers with timer_advance. SetUp builds a
 * fresh context and clears g_seen, so a test that loops over cases or needs other callbacks must
 * do both again itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "conf-update.h"
#include "dtls_commands_v2.pb-c.h"
#include "https_server.h"
#include "tdt_rig.h"
#include "test_support.h"
#include "unauth-session.h"
#include "vesk-api.h"
#include "vesk-config.h"
#include "vesk-context-updates.h"
#include "vesk-curl.h"
#include "vesk-pop-services.h"
#include "vesk-unauth-tunnel.h"

namespace {

using vesk::test::LogCapture;

// Record of what the session asked of its client and its tunnel. The vectors keep call order, so a
// test can compare a whole sequence and notice an extra call as well as a missing one.
struct Seen {
  int auth_state_calls = 0;
  // Zero declines, which leads to a logout; 1 means that the client signs in again and the tunnel
  // state is left alone.
  int reauth_answer = 0;  // what the client answers to an expiry
  std::vector<int> reauth_codes;
  std::vector<int64_t> will_expire;
  int early_reauth_calls = 0;
  int logouts = 0;
  int revisions = 0;
  int pop_selection_calls = 0;
  // One entry per on_failure call, as category, text and code joined by "|". The codes arrive here
  // positive, while the expiry callbacks get them negative.
  std::vector<std::string> reports;
  std::vector<std::string> configurations;
};
// File-wide because the callbacks are plain function pointers: their lambdas cannot capture, so
// they have no other way to reach a test's data.
Seen g_seen;

// Builds one of two client shapes. With record_form the expiry callbacks take a disconnect_info,
// otherwise a single callback takes the bare code and there is none for a coming expiry. The
// value-initialised struct leaves the members not set here null, which is how the tests get a
// client without a given callback.
callbacks session_callbacks(bool record_form, bool early_reauth) {
  callbacks cb{};
  cb.on_tunnel_entered_auth_state = [](void*) { ++g_seen.auth_state_calls; };
  cb.on_failure = [](void*, const char* category, const char*, const char* text, int code) {
    g_seen.reports.push_back(std::string(category) + "|" + text + "|" + std::to_string(code));
  };
  if (record_form) {
    cb.on_session_expired = [](void*, const disconnect_info* notice, const char*, int) {
      g_seen.reauth_codes.push_back(notice->code);
      return g_seen.reauth_answer;
    };
    cb.on_session_will_expire = [](void*, const disconnect_info* notice) {
      g_seen.will_expire.push_back(notice->time_to_expire);
    };
  } else {
    cb.ut_connected_reauthentication = [](void*, int code, const char*, int) {
      g_seen.reauth_codes.push_back(code);
      return g_seen.reauth_answer;
    };
  }
  if (early_reauth) cb.on_early_reauth_browser = [](void*) { ++g_seen.early_reauth_calls; };
  cb.on_received_conf = [](const char* text, int length, const void*, void*) {
    // The text is taken by pointer and length, so it is copied without relying on a terminating
    // zero.
    g_seen.configurations.emplace_back(text, length);
  };
  return cb;
}

class UnauthSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vesk_is_initialized()) vesk_init(0);
    g_seen = Seen{};
    make(true, true);
  }
  void TearDown() override {
    vesk_delete_context(ctx_);
  }

  // Replaces the context, so a test can choose its callbacks after SetUp has already made one.
  // Pointers and timer ids taken from the old context are worthless afterwards.
  void make(bool record_form, bool early_reauth) {
    if (ctx_ != nullptr) vesk_delete_context(ctx_);
    create_context_args args{};
    const callbacks cb = session_callbacks(record_form, early_reauth);
    ctx_ = veskCreateContext(&args, &cb, nullptr);
    ASSERT_NE(ctx_, nullptr);
    unauth_session_attach(ctx_);
    // Set after unauth_session_attach so that these assignments are the last word on the two
    // hooks, and a logout or revision request ends in a counter.
    ctx_->tunnel.session.send_logout_request = [](void*) { ++g_seen.logouts; };
    ctx_->tunnel.session.send_revision_request = [](void*) { ++g_seen.revisions; };
    // The starting point of each test: connected but not signed in. A logout is expected to bring
    // the state back to this same value.
    ctx_->tunnel.state = STATE_CONNECTED_UNAUTH;
  }

  std::vector<int32_t> posted_local_messages() {
    std::vector<int32_t> types;
    worker_pipe_read_records(&ctx_->pipe, [&](const internal_msg& msg) {
      int32_t type = 0;
      // The message type is the first four bytes of the payload; memcpy reads it without asking
      // for any alignment of the payload.
      std::memcpy(&type, msg.payload, 4);
      types.push_back(type);
      return true;
    });
    return types;
  }

  // Seconds until the early re-authentication timer fires; -1 without one.
  int64_t early_reauth_in() {
    if (ctx_->tunnel.timer_early_reauth == 0) return -1;
    int64_t sec = 0;
    int64_t usec = 0;
    // The list is asked for its next timer, whichever that is. The answer is the early
    // re-authentication's time only while no other timer in the list is due sooner, and the
    // fraction of a second is dropped.
    timer_time_to_next(ctx_->tunnel.timers, &sec, &usec);
    return sec;
  }

  void will_expire(int64_t seconds) {
    disconnect_info notice{};
    // Notices carry error codes negated, so the constant is turned round here. expired() passes
    // its argument as it is, and its callers give negative values such as -25.
    notice.code = -ERR_SSO_SESSION_WILL_EXPIRE;
    notice.time_to_expire = seconds;
    vesk_unauth_tunnel_session_will_expire(ctx_, &notice);
  }

  void expired(int code) {
    disconnect_info notice{};
    notice.code = code;
    vesk_unauth_tunnel_session_expired(ctx_, &notice);
  }

  VeskContext* ctx_ = nullptr;
};

TEST_F(UnauthSession, EnteringTheAuthenticatedStateArmsTheLoopsPartOnItsThread) {
  // Static so that the captureless lambda below can reach it. It outlives one run of the test,
  // hence the separate reset to zero when the test is repeated in one process.
  static int selections = 0;
  selections = 0;
  // The context holds only a pointer to the hooks, so they need a lifetime longer than the test
  // body: TearDown deletes the context after the body's locals are gone.
  static const VeskContext::PopSelectionHooks hooks{[](VeskContext*) { ++selections; },
                                                    [](VeskContext*, bool, uint32_t) {},
                                                    [](VeskContext*) {}};
  ctx_->pop_selection_hooks = &hooks;
  ctx_->use_steering = true;
  // This flag and the 30 seconds below are set to stale values on purpose. Without them the later
  // checks for false and 0 would pass even if nothing cleared them.
  ctx_->signin.config_updates_paused = true;
  ctx_->signin.disconnect.time_to_expire = 30;

  vesk_tunnel_entered_auth_state(ctx_, "the-token");
  EXPECT_EQ(ctx_->tunnel.state, STATE_AUTHENTICATED);
  EXPECT_TRUE(ctx_->signin.is_tun_auth);
  EXPECT_GT(ctx_->signin.authenticated_since_sec, 0);
  EXPECT_FALSE(ctx_->signin.config_updates_paused);
  EXPECT_STREQ(ctx_->signin.token, "the-token");
  EXPECT_EQ(g_seen.auth_state_calls, 1);
  EXPECT_EQ(ctx_->tunnel.timer_config_pull, 0u) << "timers wait for the loop's thread";
  // Entry may happen on another thread than the loop's, so it changes the state at once but leaves
  // the timers to a message in the worker pipe. This message is the link between the two halves.
  EXPECT_EQ(posted_local_messages(), std::vector<int32_t>{LOCAL_MSG_ENTERED_AUTH_STATE});

  // The loop hands the message to its hook.
  ctx_->tunnel.session.entered_auth_state(ctx_->tunnel.session.arg);
  EXPECT_NE(ctx_->tunnel.timer_config_pull, 0u);
  // The remaining time belongs to the loop's half: it is cleared by the hook, along with arming
  // the configuration timer, sending one revision request and starting one PoP selection.
  EXPECT_EQ(ctx_->signin.disconnect.time_to_expire, 0);
  EXPECT_EQ(g_seen.revisions, 1);
  EXPECT_EQ(selections, 1);

  // A second entry keeps the first time and the token when none is given.
  const int64_t since = ctx_->signin.authenticated_since_sec;
  LogCapture log;
  // Puts the tunnel in a state from which authentication is not expected. The entry still goes
  // through, and the odd step is only logged.
  ctx_->tunnel.state = STATE_DISCONNECTED;
  vesk_tunnel_entered_auth_state(ctx_, nullptr);
  EXPECT_EQ(ctx_->signin.authenticated_since_sec, since);
  EXPECT_STREQ(ctx_->signin.token, "the-token");
  EXPECT_TRUE(log.contains(
      "Current state is STATE_DISCONNECTED but changing to STATE_AUTHENTICATED, how strange..."));
}

TEST_F(UnauthSession, ExpiryEitherLeavesItToTheClientOrLogsOut) {
  struct Case {
    const char* name;
    bool record_form;
    bool callbacks;
    bool report_only;
    int code;
    int client_answer;
    int32_t state_after;
    int logouts;
    int revisions;
  };
  // The first row has a client that would decline, yet it stays signed in: report-only never
  // reaches the logout and asks for one revision instead. The last two rows show that a missing
  // callback counts as a refusal, both ending with one logout in STATE_CONNECTED_UNAUTH.
  const Case cases[] = {
      {"posture config change, report only", true, true, true, -91, 0, STATE_AUTHENTICATED, 0, 1},
      {"posture config change, normal expiry", true, true, false, -91, 1, STATE_AUTHENTICATED, 0,
       0},
      {"client re-authenticates (record form)", true, true, false, -28, 1, STATE_AUTHENTICATED, 0,
       0},
      {"client re-authenticates (code form)", false, true, false, -28, 1, STATE_AUTHENTICATED, 0,
       0},
      {"client declines", true, true, false, -25, 0, STATE_CONNECTED_UNAUTH, 1, 0},
      {"no callback", false, false, false, -25, 0, STATE_CONNECTED_UNAUTH, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Seen{};
    g_seen.reauth_answer = c.client_answer;
    make(c.record_form, true);
    // A row without callbacks uses the code form, so on_session_expired is already null; clearing
    // this one leaves the session nobody to ask.
    if (!c.callbacks) ctx_->cb.ut_connected_reauthentication = nullptr;
    ctx_->settings.posture_config_change_report_only = c.report_only;
    // Sets the authenticated state that the expiry then keeps or drops. The loop's hook is not run
    // here, so a revision request counted below comes from the expiry and not from the entry.
    vesk_tunnel_entered_auth_state(ctx_, "t");
    // A placeholder that does nothing when it fires. Its id only has to be non-zero, so that the
    // test can see whether the expiry cancelled it; report-only must leave it running.
    ctx_->tunnel.timer_early_reauth = timer_add(
        ctx_->tunnel.timers, [](timer_list*, void*) {}, nullptr, 100, 0, 0);
    expired(c.code);
    EXPECT_EQ(ctx_->tunnel.state, c.state_after);
    EXPECT_EQ(ctx_->signin.is_tun_auth, c.state_after == STATE_AUTHENTICATED);
    EXPECT_EQ(g_seen.logouts, c.logouts);
    EXPECT_EQ(g_seen.revisions, c.revisions);
    EXPECT_EQ(get_force_periodic_posture(ctx_), c.report_only);
    EXPECT_EQ(ctx_->tunnel.timer_early_reauth == 0, !c.report_only)
        << "an expiry takes the early re-authentication with it";
    if (c.callbacks && !c.report_only) {
      EXPECT_EQ(g_seen.reauth_codes, std::vector<int>{c.code});
    }
    ASSERT_FALSE(g_seen.reports.empty());
    if (c.report_only) {
      EXPECT_EQ(g_seen.reports[0],
                "SessionExpiry|posture_config_version_changed_reporting_posture|91");
    } else {
      EXPECT_EQ(g_seen.reports[0],
                "SessionExpiry|session_expired_error=" + std::string(error_to_str(c.code)) + "|" +
                    std::to_string(-c.code));
      // A logout adds a report of its own after the expiry's, so the declined cases have two and
      // the cases where the client takes over have one.
      EXPECT_EQ(g_seen.reports.size(), c.logouts == 1 ? 2u : 1u);
    }
  }
  LogCapture log;
  vesk_unauth_tunnel_session_expired(nullptr, nullptr);
  EXPECT_TRUE(log.contains("ctx is nil"));
}

TEST_F(UnauthSession, WillExpireSchedulesTheEarlyBrowserReauth) {
  vesk_set_early_reauth_browser(ctx_, true, 0);  // the default margin of 60 s
  will_expire(30);
  EXPECT_EQ(g_seen.early_reauth_calls, 1) << "within the margin: at once";
  EXPECT_EQ(early_reauth_in(), -1);
  EXPECT_EQ(g_seen.will_expire, std::vector<int64_t>{30});
  EXPECT_EQ(g_seen.reports.back(), "SessionExpiry|session_will_expire_in_30s|52");

  will_expire(600);
  // The timer is due at the time left minus the margin: 600 - 60 = 540. For the notice of 300 s
  // below it is 300 - 60 = 240.
  EXPECT_EQ(early_reauth_in(), 540);
  const uint32_t first = ctx_->tunnel.timer_early_reauth;
  will_expire(300);
  EXPECT_FALSE(timer_task_exists(ctx_->tunnel.timers, first)) << "a second notice replaces it";
  EXPECT_EQ(early_reauth_in(), 240);
  // Stops one second short of 240 to show that nothing fires early; the next second brings the
  // count from 1 to 2 and clears the timer id.
  timer_advance(ctx_->tunnel.timers, 239, 0);
  EXPECT_EQ(g_seen.early_reauth_calls, 1);
  timer_advance(ctx_->tunnel.timers, 1, 0);
  EXPECT_EQ(g_seen.early_reauth_calls, 2);
  EXPECT_EQ(ctx_->tunnel.timer_early_reauth, 0u);

  // Disabled from the daemon's thread: the cancellation waits for the loop, and a timer that
  // fires first does nothing.
  will_expire(600);
  vesk_set_early_reauth_browser_posted(ctx_, false, 0);
  EXPECT_EQ(early_reauth_in(), 540);
  timer_advance(ctx_->tunnel.timers, 540, 0);
  EXPECT_EQ(g_seen.early_reauth_calls, 2);
  EXPECT_EQ(ctx_->tunnel.timer_early_reauth, 0u);

  // Disabled, or no time left: nothing is scheduled.
  vesk_set_early_reauth_browser(ctx_, false, 0);
  will_expire(600);
  EXPECT_EQ(early_reauth_in(), -1);
  vesk_set_early_reauth_browser(ctx_, true, 0);
  will_expire(0);
  EXPECT_EQ(early_reauth_in(), -1);
  EXPECT_EQ(g_seen.early_reauth_calls, 2);
}

TEST_F(UnauthSession, WillExpireWithoutClientCallbacks) {
  // With both flags false the client has neither a will-expire callback nor an early
  // re-authentication callback. The notice is logged, and no timer may be armed that would have
  // nothing to call.
  make(false, false);
  vesk_set_early_reauth_browser(ctx_, true, 0);
  LogCapture log;
  will_expire(600);
  EXPECT_TRUE(log.contains("Callback not implemented"));
  EXPECT_EQ(early_reauth_in(), -1) << "no early re-authentication without its callback";
}

TEST_F(UnauthSession, LoopNoticesReachTheSessionThroughTheHooks) {
  vesk_set_early_reauth_browser(ctx_, true, 100);
  // The loop's hooks take the error code positive; it reaches the client negated, as the last
  // check shows. With a margin of 100 s the timer is due after 400 - 100 = 300 s.
  ctx_->tunnel.session.session_will_expire(ctx_->tunnel.session.arg, ERR_MFA_SESSION_WILL_EXPIRE,
                                           400);
  EXPECT_EQ(g_seen.will_expire, std::vector<int64_t>{400});
  EXPECT_EQ(early_reauth_in(), 300);
  g_seen.reauth_answer = 1;
  ctx_->tunnel.session.session_expired(ctx_->tunnel.session.arg, ERR_SSO_COOKIE_EXPIRED);
  EXPECT_EQ(g_seen.reauth_codes, std::vector<int>{-ERR_SSO_COOKIE_EXPIRED});
}

TEST_F(UnauthSession, ConfigurationUpdateAppliesItsRest) {
  auto config = std::make_unique<VeskConfig>(
      R"({"worker_thread_id":5,"always_on":{"enabled_linux":true},"device_posture_cache_enabled":true,
          "account_properties":{"vpn_client_enable_tdt_login":true,
                                "vpn_client_posture_config_change_report_only":true}})",
      "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
  // Differs from the 5 in the configuration, so the check below proves that the update stored the
  // id.
  ctx_->tunnel.worker_id = 2;
  vesk_update_context_settings(ctx_, config.get());
  tdt_cb_on_conf_update(ctx_, config->text.c_str(), static_cast<int>(config->text.size()),
                        config.get());
  EXPECT_EQ(ctx_->tunnel.worker_id, 5);
  EXPECT_TRUE(ctx_->tunnel.always_on_linux);
  EXPECT_TRUE(ctx_->tunnel.always_on_enabled);
  EXPECT_TRUE(ctx_->posture.devposture.cache_enabled);
  EXPECT_EQ(g_seen.configurations.size(), 1u);
  // The configuration gives no margin, so the default of 60 seconds is expected.
  EXPECT_EQ(ctx_->settings.early_reauth_before_expiry_sec, 60u);

  // A configuration without a worker id keeps the stored one; an overridden login switch stays.
  context_override_enable_tdt_login(ctx_, false);
  config =
      std::make_unique<VeskConfig>(R"({"worker_thread_id":-1})", "",
                                   GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
  LogCapture log;
  tdt_cb_on_conf_update(ctx_, config->text.c_str(), static_cast<int>(config->text.size()),
                        config.get());
  EXPECT_EQ(ctx_->tunnel.worker_id, 5);
  EXPECT_TRUE(log.contains("No thread ID information in configuration update"));
  EXPECT_FALSE(ctx_->enable_tdt_login);
}

// Packs a logout notice. Optional fields count only when their has_ flag is set, so a negative
// reason or a time of zero or less leaves its field out of the message altogether, and grace sets
// flag and value together.
std::string disconnect_request(int reason, int64_t time_to_expire, bool grace) {
  Proto__DtlsCmdV2__DisconnectReq req = PROTO__DTLS_CMD_V2__DISCONNECT_REQ__INIT;
  if (reason >= 0) {
    req.has_reason = true;
    req.reason = static_cast<Proto__DtlsCmdV2__DisconnectReason>(reason);
  }
  if (time_to_expire > 0) {
    req.has_time_to_expire_sec = true;
    req.time_to_expire_sec = time_to_expire;
  }
  req.has_grace_time = grace;
  req.grace_time = grace;
  std::string wire(proto__dtls_cmd_v2__disconnect_req__get_packed_size(&req), '\0');
  proto__dtls_cmd_v2__disconnect_req__pack(&req, reinterpret_cast<uint8_t*>(wire.data()));
  return wire;
}

// The PoP's logout notice, asked through the in-tunnel request transport to the local page.
TEST_F(UnauthSession, LogoutPageDrivesExpiryAndWillExpire) {
  // Works on the fixture's context and is a local of the test, so it is destroyed before TearDown
  // deletes that context.
  vesk::tdt_test::TdtRig rig(0, ctx_);
  std::vector<pop::TdtResult> results;
  rig.pop.on_result = [&](const pop::TdtResult& r) { results.push_back(r); };
  const auto post = [&](const std::string& body) {
    const size_t before = results.size();
    rig.pop.request("POST", "/logout.pb", body, rig.now_ms);
    // Runs the rig until this request's result has come or 10 seconds of its clock have passed. On
    // a timeout the default result is returned, since back() on an empty vector is undefined.
    EXPECT_TRUE(rig.run([&] { return results.size() > before; }, rig.now_ms + 10000));
    return results.size() > before ? results.back() : pop::TdtResult{};
  };
  g_seen.reauth_answer = 1;
  pop::TdtResult r = post(disconnect_request(3, 0, false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(g_seen.reauth_codes, std::vector<int>{-ERR_SSO_COOKIE_EXPIRED});

  r = post(disconnect_request(11, 600, false));
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(g_seen.will_expire, std::vector<int64_t>{600});
  r = post(disconnect_request(11, 600, true));
  EXPECT_EQ(g_seen.reauth_codes.size(), 2u) << "grace: the session ends now";

  // A body that cannot be decoded is answered with 400. One that decodes but has no reason gets
  // 200 with an empty body and starts no expiry, so the count stays at 2.
  EXPECT_EQ(post("\x0a\x7f").status, 400);
  r = post(disconnect_request(-1, 0, false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(g_seen.reauth_codes.size(), 2u);
}

// A whole sign-in against the identity service's stand-in, reached through the pinned
// resolution: the token, the device code and the password it carries never reach the log.
TEST_F(UnauthSession, NoSecretOfASignInReachesTheLog) {
  if (!vesk::test::is_root()) GTEST_SKIP() << "port 443 needs root";
  // The three secrets share a middle part that the loop at the end also looks for, so a log line
  // that cuts off a secret's head or tail is still noticed.
  const std::string token = "tok-5ecret-7Q2W";
  const std::string device_code = "dev-5ecret-9Z1X";
  const std::string password = "pw-5ecret-3K8M";
  const vesk::test::HttpsServerOptions options =
      vesk::test::identity_stand_in_options("id.vesk.test");
  const std::string address = options.address;
  vesk::test::HttpsServer server(options);
  ASSERT_TRUE(server.start());
  const std::string answer =
      R"({"vpn_reg_result":0,"authenticated":true,"registered":true,"token":")" + token +
      R"(","ep_token":")" + token + R"(-ep","user":"ann",
      "device_authorization":{"device_code":")" +
      device_code + R"("}})";
  server.route("/login", vesk::test::http_answer(200, answer));
  in_addr pinned{};
  inet_pton(AF_INET, address.c_str(), &pinned);
  // s_addr is in network byte order, as inet_pton wrote it.
  pop_services_set_identity_service("id.vesk.test", pinned.s_addr);
  vesk_curl_set_ca_file(server.ca_file().c_str());

  LogCapture log;
  const std::string state = token + "&password=" + password;
  unauth_request_params params{
      "http%3A%2F%2F127.0.0.1%2Fcb", "acme", 3, state.c_str(), true, device_code.c_str()};
  char response[UNAUTH_URL_SIZE];
  ASSERT_EQ(vesk_unauth_tunnel_connect_with_parameters(&params, response, sizeof(response)), 0);
  EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, response), 0);
  vesk_tunnel_entered_auth_state(ctx_, token.c_str());
  unauth_session_on_authenticated(ctx_);
  // Neither this call nor the next takes the context, so deleting the context is not relied on to
  // undo them and they are put back by hand.
  vesk_curl_set_ca_file(nullptr);
  pop_services_set_identity_service("", 0);

  // Proves that the sign-in really went out and carried the device code. The check for a non-empty
  // log does the same for the other side: without the two, the loop could pass because nothing had
  // happened.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].query.find("device_code=dev-5ecret-9Z1X"), std::string::npos);
  const std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    for (const std::string& secret : {token, device_code, password, std::string("5ecret")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
