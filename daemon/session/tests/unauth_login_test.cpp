// The sign-in URLs and the login thread against a scripted identity service: which request each
// sign-in sends, the retries, and what the client is told.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipc.pb-c.h"
#include "session-state.h"
#include "session_fixture.h"
#include "signin-urls.h"
#include "test_support.h"
#include "unauth-login.h"

namespace {

using vesk::session_test::kIdentityBase;
using vesk::session_test::LibraryScript;
using vesk::session_test::ScriptedLibrary;
using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;

TEST(SigninUrls, ValuesAreEscapedInFullAndCredentialsStayInTheBody) {
  const std::string base = kIdentityBase;
  const std::string long_ws(300, 'w');
  std::string url;
  EXPECT_EQ(vesk_unauth_get_auth_addr(base, "tok", (long_ws + "&x").c_str(), 7, "ann",
                                      "http://127.0.0.1:41952", "12&3", 0, true, &url),
            1);
  EXPECT_EQ(url, base + "/login?interactive=false&account_id=7&ws=" + long_ws +
                     "%26x&state=tok&redirect_uri=http://127.0.0.1:41952&mfa_code=12%263");
  EXPECT_EQ(vesk_unauth_get_auth_addr(base, "tok", "acme", 0, "", "R", "", 11, true, &url), 0);
  EXPECT_EQ(url,
            base + "/login?interactive=false&device_posture=true&ws=acme&state=tok&redirect_uri=R");
  EXPECT_EQ(vesk_unauth_get_auth_addr(base, "", "a c", 0, "", "R", "", 0, true, &url), 1);
  EXPECT_EQ(url, base + "/login?interactive=false&headless=true&ws=a%20c&redirect_uri=R");

  EXPECT_EQ(
      vesk_unauth_registration_code_get_auth_addr(base, "AB&C", "http://127.0.0.1:1", true, &url),
      0);
  EXPECT_EQ(url, base +
                     "/register_device?reg_code=AB%26C&interactive=false&redirect_uri="
                     "http%3A%2F%2F127.0.0.1%3A1");
  vesk_unauth_send_sms_code_get_auth_addr(base, "acme", 9, "tok", "R", &url);
  EXPECT_EQ(url, base +
                     "/login?redirect_uri=R&account_id=9&ws=acme&state=tok&sendSMS=true&resendSMS="
                     "false&interactive=false");
  EXPECT_EQ(vesk_unauth_browser_start_url(base, "", 0, "R"), base + "/login/email?redirect_uri=R");
  EXPECT_EQ(vesk_unauth_browser_start_url(base, "acme", 3, "R"),
            base + "/login?ws=acme&account_id=3&redirect_uri=R");

  std::string body;
  ASSERT_TRUE(
      vesk_unauth_login_with_password(base, "acme", 0, "ann@x", "p&w=1", "R", "", &body, &url));
  EXPECT_EQ(url, base + "/login_pwd");
  EXPECT_EQ(body, "interactive=false&ws=acme&u=ann%40x&p=p%26w%3D1&redirect_uri=R");
  EXPECT_FALSE(vesk_unauth_login_with_password(base, "acme", 0, "ann", "", "R", "", &body, &url));
  EXPECT_FALSE(vesk_unauth_login_with_password(base, "", 0, "ann", "p", "R", "", &body, &url));
  EXPECT_FALSE(vesk_unauth_login_with_password(base, "acme", 0, "", "p", "R", "", &body, &url));
}

struct Request {
  bool get;
  std::string url;
  std::string body;
};

// The login thread in a namespace of its own (its listener's ports are its own), against a
// scripted identity service that answers each request in turn.
class LoginThread : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "needs network namespaces (root)";
    std::snprintf(context_.cfg().working_path, sizeof(context_.cfg().working_path), "%s",
                  dir_.path().c_str());
    std::snprintf(context_.cfg().account, sizeof(context_.cfg().account), "acme");
    context_.cfg().headless = 1;
  }
  void TearDown() override {
    ns_.run([] { close_threads(); });
  }

  LibraryScript script() {
    LibraryScript s;
    s.handle_unauthenticated_response = [](void*, const char*) { return 0; };
    s.send_request = [this](bool get, const std::string& url, const std::string& body, char* answer,
                            size_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({get, url, body});
      const size_t at = std::min(requests_.size(), answers_.size()) - 1;
      if (answers_[at].first != 0) return answers_[at].first;
      std::snprintf(answer, size, "%s", answers_[at].second.c_str());
      return 0;
    };
    return s;
  }

  // Runs the hand-over of the unauthenticated tunnel and waits for the login thread to end.
  void sign_in(int code = 0, const std::vector<uint8_t>& data = {}) {
    ns_.run([&] {
      connected_with_unauth_tunnel(context_.get(), "up", code, data.empty() ? nullptr : data.data(),
                                   data.size());
    });
    ASSERT_TRUE(vesk::test::eventually(
        [] { return !vesk_thread_is_running(&session_run_state().login_thread); },
        std::chrono::seconds(5)));
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::string redirect() const { return context_.user()->redirect_uri; }

  vesk::test::Netns ns_{"login"};
  vesk::test::TempDir dir_;
  ServiceRecorder service_;
  SessionContext context_;
  ScriptedLibrary library_{script()};
  std::mutex mutex_;
  std::vector<Request> requests_;
  // Per request: a send error, or 0 and the answer; the last one repeats.
  std::vector<std::pair<int, std::string>> answers_;
};

TEST_F(LoginThread, TimeoutsAreRetriedFourTimesThenTheRunStops) {
  answers_ = {{28, ""}};
  sign_in();
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_EQ(session_run_state().stop_code.load(), -63);

  session_reset_stop();
  requests_.clear();
  answers_ = {{7, ""}, {0, R"({"vpn_reg_result":22})"}};
  sign_in();
  EXPECT_EQ(requests().size(), 2u) << "a refused connection is retried at once";
  EXPECT_EQ(session_run_state().stop_code.load(), 22);
}

TEST_F(LoginThread, HeadlessSmsSendsOneRequestAndAsksForTheCode) {
  context_.cfg().send_sms_code = true;
  std::snprintf(context_.cfg().cred.token, sizeof(context_.cfg().cred.token), "tok");
  answers_ = {{0, R"({"vpn_reg_result":12})"}};
  sign_in();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].get);
  EXPECT_EQ(sent[0].url, std::string(kIdentityBase) + "/login?redirect_uri=" + redirect() +
                             "&ws=acme&state=tok&sendSMS=true&resendSMS=false&interactive=false");
  EXPECT_EQ(redirect().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(service_.commands(IPC__COMMAND__ID__SMS_code_needed).size(), 1u);
  EXPECT_EQ(session_run_state().stop_code.load(), 0) << "the run waits for the code";
}

TEST_F(LoginThread, ACertificateRequestPostsItsDataToTheCertificateLogin) {
  std::snprintf(context_.cfg().cred.token, sizeof(context_.cfg().cred.token), "tok");
  answers_ = {{0, R"({"vpn_reg_result":21})"}};
  sign_in(8, {1, 2, 3});
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].get);
  EXPECT_EQ(sent[0].url, std::string(kIdentityBase) +
                             "/login?interactive=false&device_cert=true&ws=acme&state=tok"
                             "&redirect_uri=" +
                             redirect());
  EXPECT_EQ(sent[0].body, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(session_run_state().stop_code.load(), 21);
}

// A service that keeps asking for a certificate it never accepts ends the run with the
// certificate's code after a bounded number of attempts, instead of being asked again forever.
TEST_F(LoginThread, AServiceThatKeepsAskingForACertificateEndsTheRun) {
  std::snprintf(context_.cfg().cred.token, sizeof(context_.cfg().cred.token), "tok");
  answers_ = {{0, R"({"vpn_reg_result":8,"token":"tok"})"}};
  // A certificate request stores the credential: the data directory is a private one.
  EXPECT_EQ(vesk::session_test::with_private_data_dir([&] {
              sign_in();
              EXPECT_EQ(requests().size(), static_cast<size_t>(kSigninAttempts));
              EXPECT_EQ(session_run_state().stop_code.load(), -43);
              ns_.run([] { close_threads(); });
            }),
            "ok");
}

TEST_F(LoginThread, APasswordTravelsOnlyInThePostBody) {
  std::snprintf(context_.cfg().user, sizeof(context_.cfg().user), "ann");
  std::snprintf(context_.cfg().password, sizeof(context_.cfg().password), "p&w");
  // MFA asked for: the client is prompted and the run stays up.
  answers_ = {{0, R"({"vpn_reg_result":1})"}};
  sign_in();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].get);
  EXPECT_EQ(sent[0].url, std::string(kIdentityBase) + "/login_pwd");
  EXPECT_NE(sent[0].body.find("&u=ann&p=p%26w&"), std::string::npos) << sent[0].body;
  EXPECT_EQ(service_.commands(IPC__COMMAND__ID__MFA_needed).size(), 1u);
  EXPECT_EQ(session_run_state().stop_code.load(), 0);
}

TEST_F(LoginThread, AnSsoRestartMovesTheHeadlessSignInToTheDeviceCode) {
  answers_ = {{0, R"({"vpn_reg_result":4})"}};
  sign_in();
  EXPECT_TRUE(context_.cfg().login_restart) << "-27 asks for a new sign-in";
  EXPECT_EQ(requests().size(), 1u) << "the device-code sign-in sends nothing over HTTPS";
  EXPECT_EQ(session_run_state().stop_code.load(), 0);
}

}  // namespace
