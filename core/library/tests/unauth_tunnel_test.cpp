/*
 * Drives the sign-in code on a real context: it builds URLs, handles JSON answers and checks the
 * effects in the context, in what the client callbacks recorded and in the messages posted to the
 * worker pipe, which the tests read themselves. SignIn creates a context for each test and undoes
 * the global settings afterwards. IdentityService builds on it with a local HTTPS server, so that
 * sign-in requests make a full round trip; its tests are skipped without root.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VeskContext.h"
#include "https_server.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-config.h"
#include "vesk-context-updates.h"
#include "vesk-curl.h"
#include "vesk-pop-services.h"
#include "vesk-unauth-response.h"
#include "vesk-unauth-tunnel.h"

namespace {

using vesk::test::HttpRequest;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;
using vesk::test::LogCapture;

constexpr char kIdentityHost[] = "id.vesk.test";
// Already percent-encoded. The expected URLs contain it unchanged, so the code under test must not
// escape it a second time.
constexpr char kRedirect[] = "http%3A%2F%2F127.0.0.1%3A5555%2Fcb";

// Returns the address in network byte order, which lets it be compared directly with the context's
// address fields.
uint32_t ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// Holds what the client callbacks received, with -1 for a code not yet reported. user_info goes
// the other way: it is the value that on_unauth_response returns to the library.
struct Recorded {
  std::string server;
  int code = -1;
  std::vector<uint8_t> data;
  int unauth_calls = 0;
  sdp_user_id id{};
  bool user_info = false;
  int logout_calls = 0;
  uint32_t logout_result = 0;
};
// Global, because the callbacks are lambdas without captures. SetUp replaces it, so counts start
// at zero in each test.
Recorded g_seen;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library stays initialised for the whole process, so just the first test to get here runs
    // this.
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    g_seen = Recorded{};
    pop_services_set_identity_service(kIdentityHost, ip("10.254.254.77"));
    init_pop_services(false);
    create_context_args args{};
    callbacks cb{};
    cb.connected_with_unauth_tunnel = [](void*, const char* server, int length, int code,
                                         const uint8_t* data, int data_length) {
      // Copied by length, so the buffers need neither a terminator nor a life beyond the call.
      // Null data with length 0 gives an empty vector.
      g_seen.server.assign(server, length);
      g_seen.code = code;
      g_seen.data.assign(data, data + data_length);
      ++g_seen.unauth_calls;
    };
    cb.on_unauth_response = [](void*, const sdp_user_id* id, sdp_user_info*) {
      g_seen.id = *id;
      return g_seen.user_info;
    };
    cb.auth_tun_logout = [](void*, const unauth_tunnel_register_response* response) {
      ++g_seen.logout_calls;
      g_seen.logout_result = response->vpn_reg_result;
    };
    ctx_ = veskCreateContext(&args, &cb, nullptr);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    // The hooks are not tied to a context, so without this they would still be installed when the
    // next test creates its own.
    vesk_set_posture_hooks(nullptr);
    vesk_delete_context(ctx_);
    // Repeats the pair of calls from SetUp with an empty host and address 0, so that the identity
    // host does not carry over into another test.
    pop_services_set_identity_service("", 0);
    init_pop_services(false);
  }

  // The critical connect errors posted to the worker thread since the last call.
  std::vector<int32_t> posted_errors() {
    std::vector<int32_t> codes;
    worker_pipe_read_records(&ctx_->pipe, [&](const internal_msg& msg) {
      int32_t type = 0;
      int32_t code = 0;
      // A payload starts with its 32-bit type, and this type has the error code at offset 4.
      // memcpy reads both without assuming alignment. Records of other types are passed over here,
      // so a test that wants those has to read the pipe itself.
      std::memcpy(&type, msg.payload, 4);
      if (type == LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR) {
        std::memcpy(&code, msg.payload + 4, 4);
        codes.push_back(code);
      }
      return true;
    });
    return codes;
  }

  VeskContext* ctx_ = nullptr;
};

TEST_F(SignIn, SignInUrlsEscapeEveryValueOnce) {
  char url[UNAUTH_URL_SIZE];
  // The values contain characters that would change the query if left raw: the & and = in the
  // workspace would add a second redirect_uri, and the + in the device code could be read as a
  // space.
  unauth_request_params params{kRedirect, "a b&redirect_uri=evil", 7, "tok&x=1", true, "dc+1"};
  ASSERT_EQ(vesk_unauth_tunnel_prepare_request_data(&params, url, sizeof(url)), 0);
  EXPECT_STREQ(url,
               "https://id.vesk.test/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb"
               "&interactive=false&headless=true&ws=a%20b%26redirect_uri%3Devil&account_id=7"
               "&state=tok%26x%3D1&device_code=dc%2B1");

  // An empty workspace, account 0, a null state, a null device code and headless false each leave
  // their parameter out instead of sending it empty.
  params = unauth_request_params{kRedirect, "", 0, nullptr, false, nullptr};
  ASSERT_EQ(vesk_unauth_tunnel_prepare_request_data(&params, url, sizeof(url)), 0);
  EXPECT_STREQ(url,
               "https://id.vesk.test/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb"
               "&interactive=false");

  // The state alone is as long as the whole buffer, so the URL cannot fit. The caller gets an
  // error and an empty string rather than a cut URL.
  const std::string long_state(UNAUTH_URL_SIZE, 's');
  params = unauth_request_params{kRedirect, "ws", 0, long_state.c_str(), false, nullptr};
  EXPECT_EQ(vesk_unauth_tunnel_prepare_request_data(&params, url, sizeof(url)), ERR_INTERNAL);
  EXPECT_STREQ(url, "");
  EXPECT_EQ(vesk_unauth_tunnel_prepare_request_data(nullptr, url, sizeof(url)), ERR_ARG);

  struct PathCase {
    const char* workspace;
    int code;
    const char* path;
  };
  // The registration code selects the extra parameter: token_n_device_posture for 8 and 11,
  // state_by_post for 0. redirect_uri comes last here, so the expected text is the path followed
  // by kRedirect.
  const PathCase paths[] = {
      {"acme", 8, "/login?interactive=false&ws=acme&token_n_device_posture=true&redirect_uri="},
      {"acme", 11, "/login?interactive=false&ws=acme&token_n_device_posture=true&redirect_uri="},
      {"x&y", 0, "/login?interactive=false&ws=x%26y&state_by_post=true&redirect_uri="},
  };
  for (const PathCase& c : paths) {
    ASSERT_TRUE(vesk_get_login_path_and_params(c.workspace, kRedirect, c.code, url, sizeof(url)));
    EXPECT_EQ(std::string(url), std::string(c.path) + kRedirect);
  }

  // The headless form puts redirect_uri first. A null device code, an empty workspace and account
  // 0 are left out, as in the full URLs.
  ASSERT_TRUE(vesk_unauth_get_headless_login_path_and_params("my ws", kRedirect, nullptr, 7, url,
                                                             sizeof(url)));
  EXPECT_EQ(std::string(url), std::string("/login?redirect_uri=") + kRedirect +
                                  "&interactive=false&headless=true&ws=my%20ws&account_id=7");
  ASSERT_TRUE(
      vesk_unauth_get_headless_login_path_and_params("", kRedirect, "a/b", 0, url, sizeof(url)));
  EXPECT_EQ(std::string(url), std::string("/login?redirect_uri=") + kRedirect +
                                  "&interactive=false&headless=true&device_code=a%2Fb");
  LogCapture log;
  // An oversized device code fails like the oversized state above: the function returns false and
  // leaves the buffer empty.
  EXPECT_FALSE(vesk_unauth_get_headless_login_path_and_params("ws", kRedirect, long_state.c_str(),
                                                              0, url, sizeof(url)));
  EXPECT_STREQ(url, "");
  EXPECT_TRUE(log.contains("failed to append device code"));
}

// The identity service set for the sign-in is the one whose links may go to the browser.
TEST_F(SignIn, BrowserLinksOnlyToTheIdentityService) {
  EXPECT_TRUE(
      vesk_is_valid_auth_url((std::string("https://") + kIdentityHost + "/login?ws=a").c_str()));
  // This is the address given in SetUp, so a link may name the service by address as well as by
  // host.
  EXPECT_TRUE(vesk_is_valid_auth_url("https://10.254.254.77/login"));
  EXPECT_FALSE(vesk_is_valid_auth_url("https://elsewhere.example/login"));
  // The check follows the current setting: once the service is unset, the host accepted above is
  // refused.
  pop_services_set_identity_service("", 0);
  EXPECT_FALSE(
      vesk_is_valid_auth_url((std::string("https://") + kIdentityHost + "/login").c_str()));
}

TEST_F(SignIn, LoginErrorTexts) {
  // The prefilled text shows that codes 18 and 0 leave the buffer alone, so a caller has to
  // initialise it.
  char text[UNAUTH_ERROR_TEXT_SIZE] = "untouched";
  unauth_login_error_str(18, text, sizeof(text), true);
  EXPECT_STREQ(text, "untouched");
  unauth_login_error_str(0, text, sizeof(text), false);
  EXPECT_STREQ(text, "untouched");
  unauth_login_error_str(2, text, sizeof(text), false);
  EXPECT_STREQ(text, "Incorrect credentials");
  // With true as the last argument the text comes ready to append to a URL: prefixed with &error=
  // and percent-encoded.
  unauth_login_error_str(17, text, sizeof(text), true);
  EXPECT_STREQ(text, "&error=Invalid%20registration%20code");
}

TEST_F(SignIn, EarlyReauthSettings) {
  LogCapture log;
  // A negative interval is replaced by 60, the value that is also reported for a null context.
  vesk_set_early_reauth_browser(ctx_, true, -5);
  EXPECT_TRUE(ctx_->settings.early_reauth_browser_enabled);
  EXPECT_EQ(vesk_get_early_reauth_browser_interval(ctx_), 60u);
  EXPECT_TRUE(log.contains("vesk_set_early_reauth_browser: enabled, interval=60s"));
  vesk_set_early_reauth_browser(ctx_, true, 120);
  EXPECT_EQ(vesk_get_early_reauth_browser_interval(ctx_), 120u);
  EXPECT_EQ(vesk_get_early_reauth_browser_interval(nullptr), 60u);

  // Disabling takes a pending timer with it.
  ctx_->tunnel.timer_early_reauth = timer_add(
      ctx_->tunnel.timers, [](timer_list*, void*) {}, nullptr, 100, 0, 0);
  // The id is copied first because disabling sets the field to 0, and the timer list has to be
  // asked about the old id.
  const uint32_t id = ctx_->tunnel.timer_early_reauth;
  vesk_set_early_reauth_browser(ctx_, false, 0);
  EXPECT_EQ(ctx_->tunnel.timer_early_reauth, 0u);
  EXPECT_FALSE(timer_task_exists(ctx_->tunnel.timers, id));
}

TEST_F(SignIn, EnteringTheUnauthenticatedStateTellsTheClientTheIdentityAddress) {
  ctx_->signin.is_tun_auth = true;
  ctx_->signin.authenticated_since_sec = 99;
  const uint8_t data[] = {1, 2, 3};
  // Code 11 clears the authenticated flag but leaves the time at 99; the later call with code 0
  // resets the time as well.
  vesk_tunnel_entered_unauth_state(ctx_, 11, data, sizeof(data));
  EXPECT_FALSE(ctx_->signin.is_tun_auth);
  EXPECT_EQ(ctx_->signin.authenticated_since_sec, 99) << "kept unless the code is 0";
  in_addr identity{};
  identity.s_addr = pop_services_get_address(POP_SERVICE_IDENTITY);
  // The client receives the identity service's address as dotted text, not its host name.
  EXPECT_EQ(g_seen.server, inet_ntoa(identity));
  EXPECT_EQ(g_seen.code, 11);
  EXPECT_EQ(g_seen.data, std::vector<uint8_t>(data, data + 3));
  vesk_tunnel_entered_unauth_state(ctx_, 0, nullptr, 0);
  EXPECT_EQ(ctx_->signin.authenticated_since_sec, 0);
}

TEST_F(SignIn, TokenLongerThanItsBufferIsRefused) {
  // The limit includes the terminator: MAX_UNAUTH_TUN_TOKEN_LEN - 1 characters fit, one more is
  // refused. The refused call also drops the token stored by the first one.
  EXPECT_TRUE(signin_store_token(ctx_, std::string(MAX_UNAUTH_TUN_TOKEN_LEN - 1, 't').c_str()));
  EXPECT_TRUE(signin_has_token(ctx_));
  EXPECT_FALSE(signin_store_token(ctx_, std::string(MAX_UNAUTH_TUN_TOKEN_LEN, 't').c_str()));
  EXPECT_FALSE(signin_has_token(ctx_)) << "no cut token is kept";
}

// The identity service's stand-in listens on a loopback address of this process's own on port
// 443: the request reaches it only through the pinned resolution of the identity host.
class IdentityService : public SignIn {
 protected:
  void SetUp() override {
    if (!vesk::test::is_root()) GTEST_SKIP() << "port 443 needs root";
    SignIn::SetUp();
    const int pid = static_cast<int>(getpid());
    // The last two octets come from the process id, so test processes with neighbouring ids do not
    // compete for one address. Process 1234 gives 1234 / 250 % 250 + 1 = 5 and 1234 % 250 + 1 =
    // 235, hence 127.66.5.235. Adding 1 keeps both octets between 1 and 250.
    address_ =
        "127.66." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1);
    HttpsServerOptions options;
    options.names = {kIdentityHost};
    options.address = address_;
    options.port = 443;
    server_ = std::make_unique<HttpsServer>(options);
    ASSERT_TRUE(server_->start());
    vesk_curl_set_ca_file(server_->ca_file().c_str());
    // Replaces the address set by the base fixture with the server's own. The host stays the one
    // listed in options.names.
    pop_services_set_identity_service(kIdentityHost, ip(address_.c_str()));
  }
  void TearDown() override {
    // A null server means that SetUp skipped before the base fixture ran. There is no context
    // then, so the base TearDown must not run either.
    if (server_ == nullptr) return;
    vesk_curl_set_ca_file(nullptr);
    // Clears a stop request that a test may have left behind, so that it does not affect later
    // requests.
    vesk_unauth_tunnel_reset_stop_req();
    server_.reset();
    SignIn::TearDown();
  }

  std::string address_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(IdentityService, SignInRequestReachesThePinnedAddress) {
  server_->route("/login", vesk::test::http_answer(200, R"({"vpn_reg_result":0})"));
  unauth_request_params params{kRedirect, "my ws", 42, "st&te", false, nullptr};
  char answer[UNAUTH_URL_SIZE];
  ASSERT_EQ(vesk_unauth_tunnel_connect_with_parameters(&params, answer, sizeof(answer)), 0);
  EXPECT_STREQ(answer, R"({"vpn_reg_result":0})");
  const std::vector<HttpRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, std::string("redirect_uri=") + kRedirect +
                                   "&interactive=false&ws=my%20ws&account_id=42&state=st%26te");
  // The Host header keeps the service's name although the connection goes to a loopback address.
  EXPECT_EQ(requests[0].header("Host"), kIdentityHost);

  // A short buffer takes the start of the answer.
  char small[8];
  // The 8-byte buffer takes 7 characters and the terminator, and the call still returns 0. A
  // caller therefore cannot tell a cut answer from the return value.
  ASSERT_EQ(unauth_curl_send_req(true, server_->url("/login", kIdentityHost).c_str(), nullptr, 0,
                                 small, sizeof(small), nullptr, "X-Extra: 1"),
            0);
  EXPECT_STREQ(small, "{\"vpn_r");
  EXPECT_EQ(server_->requests().back().header("X-Extra"), "1");
}

TEST_F(IdentityService, StopRequestCutsASignInShort) {
  vesk::test::HttpResponse slow = vesk::test::http_answer(200, "{}");
  slow.delay_ms = 5000;
  server_->route("/login", slow);
  unauth_request_params params{kRedirect, "ws", 0, nullptr, false, nullptr};
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vesk_unauth_tunnel_stop_curl_req();
  });
  char answer[256];
  const auto start = std::chrono::steady_clock::now();
  LogCapture log;
  // EXPECT rather than ASSERT, because an early return would skip the join below, and destroying a
  // thread that is still joinable ends the process.
  EXPECT_NE(vesk_unauth_tunnel_connect_with_parameters(&params, answer, sizeof(answer)), 0);
  // Joined before the stop request is reset further down; a stop arriving after the reset would
  // hit the second sign-in.
  stopper.join();
  // The answer is held back for 5 s and the stop comes after about 200 ms, so an end within 3 s
  // cannot come from the answer's arrival.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(
      log.contains("vesk_unauth_tunnel_connect_with_parameters: vesk_curl_send_req failed"));

  // After the reset the same parameters succeed again, so a stop does not disable sign-in for
  // good.
  vesk_unauth_tunnel_reset_stop_req();
  server_->route("/login", vesk::test::http_answer(200, "{}"));
  EXPECT_EQ(vesk_unauth_tunnel_connect_with_parameters(&params, answer, sizeof(answer)), 0);
}

// Each registration result of the authentication service's answer: what the handling returns
// and which error it posts to the worker thread.
TEST_F(SignIn, RegistrationResults) {
  struct Case {
    int result;
    int returned;
    std::vector<int32_t> posted;
  };
  // Results with an error of their own return it and post it too: 1 gives -21 both ways. 4 and 99
  // return -12, the value also used for text that is not JSON, and post nothing.
  const Case cases[] = {
      {0, 0, {}},       {1, -21, {-21}}, {2, -24, {-24}},  {3, -26, {-26}},
      {5, -33, {-33}},  {7, -41, {-41}}, {10, -45, {-45}}, {14, -46, {-46}},
      {37, -99, {-99}}, {99, -12, {}},   {4, -12, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string json = "{\"vpn_reg_result\":" + std::to_string(c.result) + "}";
    EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, json.c_str()), c.returned);
    // Reading the pipe also empties it, so an error from one case cannot show up in the next.
    EXPECT_EQ(posted_errors(), c.posted);
  }
  LogCapture log;
  EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, "not json"), -12);
  EXPECT_TRUE(log.contains("received invalid authenticate json from veskd"));
}

TEST_F(SignIn, AnswerFillsTheContextIdentity) {
  const std::string long_account(130, 'a');
  const std::string json = R"({"vpn_reg_result":0,"account":")" + long_account +
                           R"(","user":"ann","account_id":42,"site_id":7,"office_mode":true,
                               "cert_required":true})";
  LogCapture log;
  ASSERT_EQ(vesk_handle_unauthenticated_response(ctx_, json.c_str()), 0);
  // Of the 130 characters the first VESK_NAME_LEN are kept, not counting a terminator. An overlong
  // name is cut and logged, and the answer as a whole is still accepted.
  EXPECT_EQ(std::string(ctx_->account_name), long_account.substr(0, VESK_NAME_LEN));
  EXPECT_TRUE(log.contains("account name is too long, trimming!"));
  EXPECT_STREQ(ctx_->user_name, "ann");
  EXPECT_EQ(ctx_->account_id, 42u);
  EXPECT_EQ(ctx_->signin.site_id, 7);
  EXPECT_EQ(ctx_->in_office, 1);
  EXPECT_EQ(ctx_->office_mode.is_office_mode, 1);
  EXPECT_TRUE(ctx_->signin.cert_required);
  EXPECT_EQ(g_seen.id.account_id, 42u);
  // The user id handed to the client is filled from the answer's site_id, 7.
  EXPECT_EQ(g_seen.id.user_id, 7u);

  // Authenticated and registered: the identity provider's token validity enables the early
  // re-authentication unless the configuration's property said otherwise.
  ctx_->settings.early_reauth_browser_enabled = false;
  ASSERT_EQ(vesk_handle_unauthenticated_response(
                ctx_, R"({"vpn_reg_result":0,"authenticated":true,"registered":true,
                          "idp_token_validity":true})"),
            0);
  EXPECT_TRUE(ctx_->settings.early_reauth_browser_enabled);
  // The property is held in two fields, so that an explicit false differs from an absent one.
  // Present and false, it outweighs the token validity and turns off the setting that the previous
  // answer had just enabled.
  ctx_->signin.early_reauth_property_present = true;
  ctx_->signin.early_reauth_property = false;
  ASSERT_EQ(vesk_handle_unauthenticated_response(
                ctx_, R"({"vpn_reg_result":0,"authenticated":true,"registered":true,
                          "idp_token_validity":true})"),
            0);
  EXPECT_FALSE(ctx_->settings.early_reauth_browser_enabled);
}

struct StepRecord {
  std::string hint;
  std::vector<uint8_t> challenge;
  int posture_calls = 0;
};
StepRecord g_step;

TEST_F(SignIn, CertificateAndPostureStepsHandTheirDataToTheClient) {
  // SetUp resets g_seen but not this record, so it is cleared here.
  g_step = StepRecord{};
  vesk_posture_hooks hooks{};
  // A hook writes its bytes to out, reports their number through size and returns 0 on success.
  // The handler then passes those bytes on to the client.
  hooks.certificate_step = [](VeskContext*, const char* hint, uint8_t* out, size_t* size, size_t) {
    g_step.hint = hint != nullptr ? hint : "";
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes with their size, no text
    std::memcpy(out, "cert", 4);
    *size = 4;
    return 0;
  };
  hooks.get_posture_pb = [](VeskContext*, uint8_t* out, size_t* size, size_t) {
    ++g_step.posture_calls;
    out[0] = 0x42;
    *size = 1;
    return 0;
  };
  hooks.challenge_step = [](VeskContext*, const uint8_t*, size_t, uint8_t*, size_t* size, size_t) {
    *size = 0;
    // This failure is what the last step of the test sees as -50, both returned and posted.
    return -ERR_POSTURE_CRITICAL_FAILED;
  };
  vesk_set_posture_hooks(&hooks);

  // Still connecting: the step's result is not used.
  ctx_->tunnel.state = STATE_CONNECTING;
  EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result":8,"cert_hint":"h"})"),
            -38);
  // The -38 is just returned: no error is posted and the client is not called. The same answer
  // succeeds below once the state is STATE_CONNECTED_UNAUTH.
  EXPECT_TRUE(posted_errors().empty());
  EXPECT_EQ(g_seen.unauth_calls, 0);

  ctx_->tunnel.state = STATE_CONNECTED_UNAUTH;
  EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result":8,"cert_hint":"h"})"),
            0);
  EXPECT_EQ(g_step.hint, "h");
  EXPECT_EQ(g_seen.code, 8);
  // The client gets exactly the four bytes that the hook wrote, together with the result code of
  // the step.
  EXPECT_EQ(g_seen.data, (std::vector<uint8_t>{'c', 'e', 'r', 't'}));

  EXPECT_EQ(
      vesk_handle_unauthenticated_response(
          ctx_, R"({"vpn_reg_result":11,"device_posture":0,"device_posture_cache_enabled":true})"),
      0);
  EXPECT_EQ(g_step.posture_calls, 1);
  // A device_posture of 0 counts as not given, so the mask becomes all ones instead of selecting
  // nothing.
  EXPECT_EQ(ctx_->posture.devposture.posture_products_bitmask, ~uint64_t{0})
      << "no bitmask anywhere: every product";
  EXPECT_TRUE(ctx_->posture.devposture.cache_enabled);
  EXPECT_EQ(g_seen.code, 11);

  // A failed posture after a report from the cache asks for a fresh one.
  ctx_->posture.cached_data = true;
  // Result 14 normally ends in -46. With cached_data set it runs the posture hook a second time
  // and returns 0, and the client sees code 11, as for an ordinary posture step.
  EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result":14})"), 0);
  EXPECT_EQ(g_step.posture_calls, 2);
  EXPECT_EQ(g_seen.code, 11);

  // A failing challenge step posts its error, once.
  EXPECT_EQ(vesk_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result":9})"), -50);
  // The pipe was last read after the connecting step, so a single -50 also shows that the steps in
  // between posted no error.
  EXPECT_EQ(posted_errors(), (std::vector<int32_t>{-50}));
}

TEST_F(SignIn, LogoutAnswerMovesTheServicesAndTellsTheClient) {
  LogCapture log;
  // A null record is logged and otherwise ignored, without a call to the client.
  tdt_cb_on_unauth_register_response(ctx_, nullptr);
  EXPECT_TRUE(log.contains("register response is NULL, do nothing"));
  EXPECT_EQ(g_seen.logout_calls, 0);
  unauth_response_ptr r = unauth_tun_parse_register_json(
      R"({"vpn_reg_result":16,"service_range":"10.41.0.0-10.41.0.255"})");
  // The record is lent for the call while r keeps ownership. Result 16 leads to the logout
  // callback, and the service range in the same answer becomes the new range of the services.
  tdt_cb_on_unauth_register_response(ctx_, r.get());
  EXPECT_EQ(g_seen.logout_calls, 1);
  EXPECT_EQ(g_seen.logout_result, 16u);
  EXPECT_EQ(pop_services_get_range().first, ip("10.41.0.0"));
}

TEST_F(SignIn, ConfigurationValuesReachTheContext) {
  auto config_of = [](const std::string& text) {
    return std::make_unique<VeskConfig>(
        text, "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
  };
  auto config = config_of(R"({"dns":{"servers":["10.0.0.9"],"domains":["a.test","b.test"]},
                              "telemetry_url":"https://t.test/u"})");
  vesk_update_context_settings(ctx_, config.get());
  EXPECT_EQ(ctx_->dns_server1, ip("10.0.0.9"));
  EXPECT_EQ(ctx_->dns_server2, ip("10.0.0.9")) << "one server fills both";
  EXPECT_EQ(ctx_->num_dns_domains, 2);
  EXPECT_EQ(ctx_->telemetry_server_url, "https://t.test/u");

  std::string domains;
  // Builds 40 quoted names, d0.test to d39.test, with a comma before each one but the first.
  for (int i = 0; i < 40; ++i) domains += (i ? ",\"d" : "\"d") + std::to_string(i) + ".test\"";
  config = config_of(R"({"dns":{"servers":[],"domains":[)" + domains + "]}}");
  vesk_update_context_settings(ctx_, config.get());
  EXPECT_EQ(ctx_->dns_server1, 0u);
  EXPECT_EQ(ctx_->dns_server2, 0u);
  EXPECT_EQ(ctx_->num_dns_domains, 32);
  EXPECT_EQ(ctx_->dns_domains[31], "d31.test");
  EXPECT_EQ(ctx_->telemetry_server_url, "") << "an empty new URL clears the stored one";
}

TEST_F(SignIn, ConfigurationUpdatesWaitForTheAuthenticatedTunnel) {
  static int revisions = 0;
  // The static initialiser runs once per process, so without this line a repeated run would start
  // from the old count. The variable is static because the callback cannot capture.
  revisions = 0;
  ctx_->tunnel.session.send_revision_request = [](void*) { ++revisions; };
  requestConfigurationUpdate(ctx_, false);
  EXPECT_FALSE(checkIfUpdatesEnabled(ctx_));
  ctx_->signin.is_tun_auth = true;
  requestConfigurationUpdate(ctx_, false);
  // The count is 1, not 2: the request made before authentication was dropped rather than saved up
  // for later.
  EXPECT_EQ(revisions, 1);
  ctx_->signin.config_updates_paused = true;
  // Being authenticated is not enough, since a pause disables updates as well.
  EXPECT_FALSE(checkIfUpdatesEnabled(ctx_));
  ctx_->signin.config_updates_paused = false;
  // With true the request goes through the worker pipe, so the count stays at 1 and the message
  // has to be looked for there.
  requestConfigurationUpdate(ctx_, true);
  EXPECT_EQ(revisions, 1) << "posted, not sent";
  int requests = 0;
  // Read directly, because posted_errors discards records of this type. The comparison adds 1 for
  // a match and 0 otherwise.
  worker_pipe_read_records(&ctx_->pipe, [&](const internal_msg& msg) {
    int32_t type = 0;
    std::memcpy(&type, msg.payload, 4);
    requests += type == LOCAL_MSG_REQUEST_CONFIG_UPDATE;
    return true;
  });
  EXPECT_EQ(requests, 1);
}

}  // namespace
