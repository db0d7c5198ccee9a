// The identity service's answers: what each registration result returns, whether it ends the
// run (and with which code and text), and the answers that ask for one more request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth-answer-reader.h"
#include "auth-answer.h"
#include "common/ipc.pb-c.h"
#include "session-state.h"
#include "session-status.h"
#include "session_fixture.h"
#include "test_support.h"

namespace {

using vesk::session_test::LibraryScript;
using vesk::session_test::ScriptedLibrary;
using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;

// Feeds answers to handle_auth_server_answer with a scripted library and a recorder for what the
// service sends. The script's lambdas capture `this` and read the result fields when they are
// called, so a test can change a field at any time. script() runs while library_ is being built,
// before those fields have their initial values, and must therefore not read them itself.
class AuthAnswer : public ::testing::Test {
 protected:
  AuthAnswer() : library_(script()) {
    std::snprintf(context_.cfg().working_path, sizeof(context_.cfg().working_path), "%s",
                  dir_.path().c_str());
    // The cases rely on this default: result 6 leads to the device code (-27) here, and to -41
    // once a password is set.
    context_.cfg().headless = 1;
  }

  LibraryScript script() {
    LibraryScript s;
    s.handle_unauthenticated_response = [this](void*, const char*) { return library_result_; };
    // The verdict travels through `allowed`; the returned 0 only says that the check itself
    // worked. The arguments are ignored, so geo_allowed_ alone decides.
    s.geo_check = [this](const char*, const char*, bool* allowed) {
      *allowed = geo_allowed_;
      return 0;
    };
    s.blacklist_notice = [this](const char*, const char*) { return blacklist_result_; };
    return s;
  }

  // A new run: no stop yet, the sign-in state of the configuration cleared.
  void new_run() {
    // The stop code lives in the shared run state, outside the fixture's context. Without the
    // reset, a case that expects 0 would read the code left by the case before it.
    session_reset_stop();
    session_clear_registration();
  }

  int stop_code() const { return session_run_state().stop_code.load(); }
  // Returns what has been recorded since the fixture was built, not just in the current run, so
  // callers compare sizes or look at the last entry.
  std::vector<vesk::session_test::SentCommand> status() const {
    return service_.commands(IPC__COMMAND__ID__Status);
  }

  vesk::test::TempDir dir_;
  ServiceRecorder service_;
  SessionContext context_;
  ScriptedLibrary library_;
  int library_result_ = 0;
  bool geo_allowed_ = true;
  // With 1 the run goes on and the login result tells of a pinned site; with 2 the run stops with
  // code 18.
  int blacklist_result_ = 1;
};

TEST_F(AuthAnswer, EachHardFailureEndsTheRunWithItsCodeAndText) {
  struct Case {
    std::string answer;
    int returned;
    int stop;  // 0: the run goes on
    std::string text;
  };
  // Texts are compared exactly, down to the brackets: they hold the answer's description, or
  // nothing as "[]" when it has none. The unknown result 99 has no space before its bracket.
  const std::string hint =
      "Please try again, or copy the Details and send them to your administrator.";
  // The returned value and the stop code are separate: result 5 returns -33 but stops the run with
  // 5. An answer without vpn_reg_result but with a description stops with 13, and one with a
  // 4080-character token ends like text that is not JSON. For result 28 the device_authorization
  // message "declined" takes the place of the description "e".
  const Case cases[] = {
      {"not json", -12, -12, "Illegal answer from Vesk authentication server"},
      {R"({"vpn_reg_result":0,"token":")" + std::string(4080, 't') + "\"}", -12, -12,
       "Illegal answer from Vesk authentication server"},
      {R"({"vpn_reg_result":5})", -33, 5, "Access denied due to platform restriction."},
      {R"({"error_description":"gone"})", -77, 13, "Internal Vesk error. " + hint + " [gone]"},
      {R"({"vpn_reg_result":15})", -73, 15,
       "Unknown Subdomain. Please confirm that the Subdomain name is correct, and try again."},
      {R"({"vpn_reg_result":17,"error_description":"x"})", -66, 17,
       "Incorrect registration code. Please try the code again or contact your administrator. [x]"},
      {R"({"vpn_reg_result":21})", -64, 21, "Incorrect username. " + hint + " []"},
      {R"({"vpn_reg_result":22})", -63, 22, "Internal authentication error. " + hint + " []"},
      {R"({"vpn_reg_result":25})", -84, 25,
       "Office mode with wrong account, please check your subdomain []"},
      {R"({"vpn_reg_result":28,"error_description":"e","device_authorization":{"message":"declined"}})",
       -80, 28, "Internal Vesk error. " + hint + " [declined]"},
      {R"({"vpn_reg_result":2})", -24, 2,
       "User not allowed. Please try again, or copy the Details and send them to your "
       "administrator. []"},
      {R"({"vpn_reg_result":99,"error_description":"odd"})", -12, 99,
       "Unknown error (99). " + hint + "[odd]"},
      {R"({"vpn_reg_result":6})", -27, 0, ""},  // headless without a password: device code
      {R"({"vpn_reg_result":27})", 0, 0, ""},
      {R"({"vpn_reg_result":32})", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    new_run();
    // The recorder keeps the earlier cases' messages, so the difference in size is what shows that
    // an ended run sends exactly one status and a continuing one sends none.
    const size_t before = status().size();
    EXPECT_EQ(handle_auth_server_answer(context_.get(), c.answer.c_str()), c.returned);
    EXPECT_EQ(stop_code(), c.stop);
    const auto sent = status();
    if (c.stop == 0) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().code, c.stop);
      EXPECT_EQ(sent.back().text, c.text);
    }
  }

  // The same result 6 that returned -27 in the table is sent again, now with a password in the
  // configuration. This stays last because the password is not taken out again and would change
  // the table's case.
  new_run();
  std::snprintf(context_.cfg().password, sizeof(context_.cfg().password), "secret");
  EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":6})"), -41);
  EXPECT_EQ(stop_code(), -41) << "headless with a password cannot use SSO";
  EXPECT_EQ(status().back().text, "Login with SSO is needed for this user []");
}

// The first result 10 returns -43 and prepares another request; a second one in the same run
// returns -45 and stops it. The handler keeps that count in the configuration, so the two calls
// must not have a new_run() between them.
TEST_F(AuthAnswer, ACertificateFailureGetsOneRetryWithAnEmptyAnswer) {
  // A certificate request stores the credential: the data directory is a private one.
  EXPECT_EQ(vesk::session_test::with_private_data_dir([&] {
              new_run();
              EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":10})"), -43);
              EXPECT_EQ(stop_code(), 0);
              // For code 8 vesk_unauth_get_auth_addr builds the "device_cert=true" URL and returns
              // 0, the value for a POST.
              EXPECT_EQ(session_registration_code(), 8);
              {
                // The inner block frees registration_lock before the next answer is handled on
                // this same thread, as a std::mutex must not be locked twice by one thread.
                session_state& s = session_run_state();
                std::lock_guard<std::mutex> lock(s.registration_lock);
                // The size is asserted first because the next check reads index 1.
                ASSERT_EQ(s.registration_size, 2u);
                EXPECT_EQ(s.registration_data[1], 3)
                    << "the empty certificate answer carries status 3";
              }
              EXPECT_EQ(handle_auth_server_answer(
                            context_.get(), R"({"vpn_reg_result":10,"error_description":"bad"})"),
                        -45);
              EXPECT_EQ(stop_code(), -45);
              EXPECT_EQ(status().back().text, "Certificate error. [bad]");

              // A certificate request starts the count again.
              new_run();
              EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":8})"), -43);
              // Result 8 leaves the retry flag clear, which is why the result 10 that follows gets
              // -43 again and not -45.
              EXPECT_FALSE(context_.cfg().certificate_retry);
              EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":10})"), -43);
              EXPECT_EQ(stop_code(), 0);
            }),
            "ok");
}

TEST_F(AuthAnswer, PostureAnswersFollowTheLibraryAndTheCache) {
  new_run();
  // Marks the posture as a cached one, so the first result 14 is answered with a request for a new
  // posture (-46). The second 14 comes in the same run without the mark being set again, and ends
  // it with -50.
  session_run_state().posture_from_cache.store(true);
  EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":14})"), -46);
  EXPECT_EQ(session_registration_code(), 11) << "a fresh posture is asked for";
  EXPECT_EQ(stop_code(), 0);
  EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":14})"), -50);
  EXPECT_EQ(stop_code(), -50);
  EXPECT_EQ(status().back().text,
            "Device posture failed. Please try again, or copy the Details and send them to your "
            "administrator.");

  // Each pair is the scripted library's result and the expected return: 0 becomes -46, the
  // failures come back unchanged.
  const std::pair<int, int> by_library[] = {{0, -46}, {-11, -11}, {-47, -47}, {-50, -50}};
  for (const auto& [library, returned] : by_library) {
    SCOPED_TRACE(library);
    new_run();
    library_result_ = library;
    EXPECT_EQ(handle_auth_server_answer(context_.get(), R"({"vpn_reg_result":11})"), returned);
    // Only -47 and -50 stop the run; -11 is returned to the caller while the stop code stays 0.
    EXPECT_EQ(stop_code(), returned == -47 || returned == -50 ? returned : 0);
  }
}

// Both halves return -34, so the return value cannot tell a wait from an end; the stop code and
// the message do.
TEST_F(AuthAnswer, ABlacklistedSiteWaitsWhilePinnedAndOtherwiseEnds) {
  const char* answer = R"({"vpn_reg_result":18,"account":"acme","user":"ann"})";
  new_run();
  blacklist_result_ = 1;
  EXPECT_EQ(handle_auth_server_answer(context_.get(), answer), -34);
  EXPECT_EQ(stop_code(), 0);
  EXPECT_STREQ(context_.cfg().account, "acme");
  // Calling back() on an empty vector is undefined, so this has to be an ASSERT.
  ASSERT_FALSE(service_.login_results().empty());
  EXPECT_EQ(service_.login_results().back(), "Site pinned for a while");

  new_run();
  blacklist_result_ = 2;
  EXPECT_EQ(handle_auth_server_answer(context_.get(), answer), -34);
  EXPECT_EQ(stop_code(), 18);
  EXPECT_EQ(status().back().text, "Site is blacklisted.");
}

// Result 0 alone does not make a success: the country check can still turn it into -87, which is
// both returned and set as the stop code.
TEST_F(AuthAnswer, ASuccessFromAForbiddenCountryEndsTheRun) {
  new_run();
  geo_allowed_ = false;
  EXPECT_EQ(handle_auth_server_answer(
                context_.get(), R"({"vpn_reg_result":0,"ip":"10.8.0.2","country_code":"XX"})"),
            -87);
  EXPECT_EQ(stop_code(), -87);
  EXPECT_FALSE(status().back().text.empty());
}

TEST_F(AuthAnswer, AnswerWithAFieldOutOfRangeIsRefusedWhole) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // The refused cases sit just past a limit or break a form: latitude 91, longitude -180.5, a
  // negative result, an array where an object is expected. In the raw string "\n" is a JSON
  // escape, so the parser sees a user name with a real line break in it.
  const Case cases[] = {
      {R"({"vpn_reg_result":0,"ip":"10.1.2.3","dns_servers":["10.0.0.1","10.0.0.2","10.0.0.3"]})",
       true},
      {R"({"vpn_reg_result":0,"latitude":91})", false},
      {R"({"vpn_reg_result":0,"longitude":-180.5})", false},
      {R"({"vpn_reg_result":0,"user":"a\nb"})", false},
      {R"({"vpn_reg_result":-1})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auth_answer answer;
    std::string reason;
    EXPECT_EQ(auth_answer_parse(c.json, std::strlen(c.json), &answer, &reason), c.accepted)
        << reason;
    if (c.accepted) {
      EXPECT_EQ(answer.ip, "10.1.2.3");
      EXPECT_NE(answer.dns2, 0u) << "the first two servers are taken";
    }
  }
}

TEST(ClientLocation, OutOfRangeOrZeroIsUnknown) {
  const struct {
    double latitude, longitude;
    bool known;
  } cases[] = {{48.1, 11.5, true}, {0, 0, false}, {95, 10, false}, {10, 181, false}};
  // The order matters: {0, 0} comes after a known location and so also shows that the earlier
  // value is dropped, not kept.
  for (const auto& c : cases) {
    set_client_location(nullptr, c.latitude, c.longitude);
    float latitude = 0;
    float longitude = 0;
    EXPECT_EQ(get_client_location(&latitude, &longitude), c.known) << c.latitude;
  }
  // The location is set without a context and outlives the test; zeros, which count as unknown,
  // keep it from leaking into later tests.
  session_set_client_location(0, 0);
}

}  // namespace
