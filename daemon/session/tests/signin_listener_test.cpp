// The loopback sign-in listener: the browser's request and the result page, and the listener
// itself in a namespace of its own, reached by curl as a browser would reach it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/ipc.pb-c.h"
#include "session-state.h"
#include "session_fixture.h"
#include "signin-listener.h"
#include "signin-urls.h"
#include "test_support.h"
#include "unauth-login.h"
#include "vesk-unique.h"

namespace {

using vesk::session_test::kIdentityBase;
using vesk::session_test::LibraryScript;
using vesk::session_test::ScriptedLibrary;
using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;

// The blank line follows the status line directly, so the answer has no header fields and
// everything after this text is the page.
constexpr char kStatusLine[] = "HTTP/1.1 200 OK\r\n\r\n";

TEST(ResultPage, EscapesTheFailureTextAndFallsBackWhenTooLong) {
  // Contains each of the five characters that mean something in HTML, so one call checks all the
  // replacements.
  const std::string failure = http_listener_result_page("a \"b\" & 'c' <d>");
  ASSERT_EQ(failure.rfind(kStatusLine, 0), 0u);
  EXPECT_NE(failure.find("a &quot;b&quot; &amp; &#39;c&#39; &lt;d&gt;"), std::string::npos);
  EXPECT_EQ(failure.find("<d>"), std::string::npos);
  EXPECT_NE(failure.find("status--error"), std::string::npos);
  EXPECT_NE(failure.find("Sign-in failed"), std::string::npos);

  // Null and empty text both mean success. The cast gives both list elements the same type, which
  // the loop needs.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    const std::string success = http_listener_result_page(none);
    EXPECT_NE(success.find("status--success"), std::string::npos);
    EXPECT_NE(success.find("You are now logged in"), std::string::npos);
    EXPECT_LE(success.size(), kResultPageMax);
  }

  // With 11000 characters the page would be too long, so a fixed page takes its place instead of a
  // cut one; the body size below pins that page down.
  const std::string fallback = http_listener_result_page(std::string(11000, 'x').c_str());
  ASSERT_EQ(fallback.rfind(kStatusLine, 0), 0u);
  const std::string body = fallback.substr(std::strlen(kStatusLine));
  EXPECT_EQ(body.size(), 186u);
  EXPECT_NE(body.find("Something went wrong. You can retry or contact our support"),
            std::string::npos);
  EXPECT_EQ(html_escape("plain"), "plain");
}

TEST(ListenerRequest, TakesTheDecodedAnswerFromTheRequestLine) {
  struct Case {
    std::string data;
    // Tells the reader that no more data will come. The same request without its closing blank
    // line is kIncomplete when this is false and kAnswer when it is true.
    bool complete;
    listener_request kind;
    std::string answer;
  };
  const std::string json = R"({"vpn_reg_result":0,"ws":"a b"})";
  const std::string target = "/?status=" + signin_escape(json.data(), json.size());
  // Besides percent codes, a plus sign is decoded as a space, so %7B%7D+x becomes {} x. An encoded
  // null byte makes the request bad. The last case is 13 characters longer than
  // kListenerRequestMax and has no end, and it is refused rather than waited for.
  const Case cases[] = {
      {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, listener_request::kAnswer,
       json},
      {"GET /?status=%7B%7D+x HTTP/1.1\r\n\r\n", false, listener_request::kAnswer, "{} x"},
      {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, listener_request::kIncomplete,
       ""},
      {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, listener_request::kAnswer, json},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", false, listener_request::kNoAnswer, ""},
      {"hello\r\n\r\n", false, listener_request::kBad, ""},
      {"GET /?status=%00 HTTP/1.1\r\n\r\n", false, listener_request::kBad, ""},
      {"GET /?status=" + std::string(kListenerRequestMax, 'a'), false, listener_request::kBad, ""},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because the last request is very long.
    SCOPED_TRACE(c.data.substr(0, 60));
    std::string answer;
    EXPECT_EQ(http_listener_read_request(c.data, c.complete, &answer), c.kind);
    // The answer is compared only when the reader reports one; for the other kinds its content is
    // left open.
    if (c.kind == listener_request::kAnswer) {
      EXPECT_EQ(answer, c.answer);
    }
  }
}

// The listener in a namespace of its own, so its ports are its own.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "needs network namespaces (root)";
    // The counter is static and would carry over from the previous test.
    answers_taken = 0;
  }
  void TearDown() override {
    // Ends the answer thread before the members are destroyed, since it works with the context,
    // the recorder and the scripted library.
    ns_.run([] { close_threads(); });
  }

  // The listener started and the browser sent to the identity service: the listener's port.
  int start_sign_in() {
    int port = 0;
    ns_.run([&] {
      // A socket belongs to the network namespace in which it was created, so the listener has to
      // be started inside. It comes before the browser is sent off, because without a listening
      // port the hand-over is refused.
      port = http_listener_start();
      EXPECT_EQ(requestExternalBrowser(context_.get(), (std::string(kIdentityBase) + "/x").c_str(),
                                       nullptr, 0),
                0);
    });
    return port;
  }

  // curl as the browser of a user (root's by default), inside the namespace.
  std::string browse(int port, const std::string& answer_json, uid_t uid = 0,
                     const std::string& options = "") {
    const std::string target = "http://127.0.0.1:" + std::to_string(port) +
                               "/?status=" + signin_escape(answer_json.data(), answer_json.size());
    // For other users setpriv changes user and group and drops the extra groups, so the connection
    // really belongs to that uid. Numeric ids need no account on the machine, but switching needs
    // root.
    const std::string as = uid == 0 ? ""
                                    : "setpriv --reuid=" + std::to_string(uid) +
                                          " --regid=" + std::to_string(uid) + " --clear-groups ";
    std::string page;
    // The time limit keeps a listener that never answers from hanging the test; the page then
    // comes back empty or partial.
    ns_.exec(as + "curl -s --max-time 5 " + options + " '" + target + "'", &page);
    return page;
  }

  // Members are destroyed in reverse order: the scripted library goes first, then the context,
  // then the recorder, so the service table is still in place while the context is taken down.
  vesk::test::Netns ns_{"signin"};
  ServiceRecorder service_;
  SessionContext context_;
  // The answers that reached the library.
  static inline std::atomic<int> answers_taken{0};
  ScriptedLibrary library_{[] {
    LibraryScript s;
    // Needs no capture because the counter is static. It only counts and reports 0, so a test can
    // tell whether an answer got as far as the library.
    s.handle_unauthenticated_response = [](void*, const char*) {
      ++answers_taken;
      return 0;
    };
    return s;
  }()};
};

TEST_F(Listener, ABrowserAnswerReachesTheAnswerHandlingAndGetsThePage) {
  int port = 0;
  int occupied = 0;
  vesk::UniqueFd blocker;
  ns_.run([&] {
    // The port the listener would take first is in use: it takes the next one.
    occupied = http_listener_port();
    blocker.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(occupied));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The blocker keeps the port for the rest of the test, so the listener can't move back to it.
    ASSERT_EQ(listen(blocker.get(), 1), 0);
    port = http_listener_start();
    EXPECT_EQ(
        requestExternalBrowser(context_.get(),
                               (std::string(kIdentityBase) + "/login?ws=acme").c_str(), "a b&c", 4),
        0);
  });
  // One port was taken, so exactly one step up is expected.
  EXPECT_EQ(port, occupied + 1);
  EXPECT_TRUE(http_listener_is_listening());
  const auto browser = service_.commands(IPC__COMMAND__ID__ExternalBrowser);
  ASSERT_EQ(browser.size(), 1u);
  // The URL already has a query, so the error text is joined with an ampersand. Its own space and
  // ampersand are escaped as %20 and %26 and can't start another parameter.
  EXPECT_EQ(browser[0].text, std::string(kIdentityBase) + "/login?ws=acme&error=a%20b%26c");

  const std::string page =
      browse(port, R"({"vpn_reg_result":17,"error_description":"<b>\"x\" & 'y'"})");
  EXPECT_NE(page.find("Incorrect registration code."), std::string::npos) << page;
  // The description comes from the request, so it has to appear escaped, in brackets after the
  // message for code 17.
  EXPECT_NE(page.find("[&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;]"), std::string::npos) << page;
  // The page leaves before the run is ended with the answer's code.
  EXPECT_TRUE(vesk::test::eventually([] { return session_run_state().stop_code.load() == 17; },
                                     std::chrono::seconds(2)))
      << session_run_state().stop_code.load();
  EXPECT_TRUE(vesk::test::eventually(
      [] { return !vesk_thread_is_running(&session_run_state().browser_thread); },
      std::chrono::seconds(2)))
      << "one request per sign-in";
  // The next sign-in starts from the port that worked.
  EXPECT_EQ(http_listener_port(), port);
}

// The port is open to every local user: an answer is read only from a user the link went to.
// Another user's answers are closed unread (named in one warning however often they come),
// and neither they nor an empty connection of the user's own end the wait; the user's browser
// then signs in.
TEST_F(Listener, OnlyTheLinksUsersAnswersAreRead) {
  constexpr uid_t kHolder = 4301;
  constexpr uid_t kOther = 4302;
  // Set before the listener starts, so the first connection is already judged by this list.
  service_.set_link_users({0, kHolder});
  const int port = start_sign_in();
  const vesk::test::LogCapture log;
  const std::string success = R"({"vpn_reg_result":0,"token":"forged","user":"eve@evil.test"})";
  const std::string failure = R"({"vpn_reg_result":17,"error_description":"forged"})";
  // Both a success and a failure are tried, as either could end the sign-in. The repeat gives the
  // warning count below something to suppress.
  for (const std::string& forged : {success, failure, success}) {
    SCOPED_TRACE(forged);
    // curl prints 000 as the status when it got no HTTP response at all, which is what a
    // connection closed without an answer looks like.
    EXPECT_EQ(browse(port, forged, kOther, "-o /dev/null -w '%{http_code}'"), "000");
  }
  // Connections that end without a byte, the user's own and another's.
  for (uid_t uid : {kHolder, kOther}) {
    // Connects and closes without sending a byte. Exit code 0 shows that the connection itself was
    // made, so the listener did have to deal with it.
    EXPECT_EQ(
        ns_.exec("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                 " --clear-groups " VESK_PYTHON3
                 " -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                 std::to_string(port) + ")).close()'"),
        0);
  }
  // Together these three show that nothing got through: no answer reached the library, the run has
  // no stop code and the thread is still waiting.
  EXPECT_EQ(answers_taken.load(), 0);
  EXPECT_EQ(session_run_state().stop_code.load(), 0);
  EXPECT_TRUE(vesk_thread_is_running(&session_run_state().browser_thread));
  int named = 0;
  for (const std::string& line : log.lines()) {
    // What a refused user sent must not turn up in the log either.
    EXPECT_EQ(line.find("forged"), std::string::npos) << line;
    if (line.find("from uid 4302: the sign-in link was not sent to that user") !=
        std::string::npos) {
      ++named;
    }
  }
  // User 4302 connected four times, three times with an answer and once without a byte, and is
  // still named only once.
  EXPECT_EQ(named, 1);

  // The same failure text that was ignored before now counts, because it comes from a user on the
  // list. Code 17 makes the effect visible in the stop code.
  const std::string page = browse(port, failure, kHolder);
  EXPECT_NE(page.find("Incorrect registration code."), std::string::npos) << page;
  EXPECT_TRUE(vesk::test::eventually([] { return session_run_state().stop_code.load() == 17; },
                                     std::chrono::seconds(2)));
}

TEST_F(Listener, ARequestWithoutAnAnswerGetsTheRetryPage) {
  const int port = start_sign_in();
  std::string page;
  // curl is called directly because browse() always adds a status parameter, and this request must
  // have none.
  ns_.exec("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/favicon.ico", &page);
  EXPECT_NE(page.find("Something went wrong. You can retry or contact our support"),
            std::string::npos)
      << page;
  EXPECT_EQ(session_run_state().stop_code.load(), 0) << "the listener does not end the sign-in";
}

TEST_F(Listener, CloseEndsTheAnswerThreadWithinAQuarterSecond) {
  ns_.run([&] {
    http_listener_start();
    ASSERT_EQ(requestExternalBrowser(context_.get(), (std::string(kIdentityBase) + "/x").c_str(),
                                     nullptr, 0),
              0);
  });
  // Without a running thread the timing below would prove nothing.
  ASSERT_TRUE(vesk_thread_is_running(&session_run_state().browser_thread));
  const auto start = std::chrono::steady_clock::now();
  close_threads();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(vesk_thread_is_running(&session_run_state().browser_thread));
  // The limit is 600 ms, wider than the quarter second in the test's name, so a busy machine has
  // some slack.
  EXPECT_LT(took, std::chrono::milliseconds(600));
  EXPECT_FALSE(http_listener_is_listening());
}

TEST_F(Listener, NoFreePortRefusesTheBrowserHandOverAndForeignUrlsAreNeverOpened) {
  std::vector<vesk::UniqueFd> blockers;
  int result = 0;
  int foreign = 0;
  ns_.run([&] {
    const int first = http_listener_port();
    // The upper end is included: the first port plus kListenerPortRetries further ones, so every
    // port the listener may try is taken.
    for (int port = first; port <= first + kListenerPortRetries; ++port) {
      vesk::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Binding is enough to occupy a port, no listen is needed. A failed ASSERT leaves only this
      // lambda, not the whole test.
      ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      // The descriptors are kept until the test ends; closing one would free its port for the
      // listener.
      blockers.push_back(std::move(fd));
    }
    http_listener_start();
    result = requestExternalBrowser(context_.get(), (std::string(kIdentityBase) + "/x").c_str(),
                                    nullptr, 0);
  });
  EXPECT_FALSE(http_listener_is_listening());
  EXPECT_EQ(result, -19);
  // The refusal has to come before anything is sent, or a browser would open a page whose answer
  // has nowhere to go.
  EXPECT_TRUE(service_.commands(IPC__COMMAND__ID__ExternalBrowser).empty());

  foreign = requestExternalBrowser(context_.get(), "https://evil.test/login", nullptr, 0);
  // There is still no listener, yet the result is 63 and not -19, so the address is checked before
  // the listener. The same code is also sent to the service as a status.
  EXPECT_EQ(foreign, 63);
  const auto status = service_.commands(IPC__COMMAND__ID__Status);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().code, 63);
  // The address would be accepted here, so -12 comes from the missing context alone.
  EXPECT_EQ(requestExternalBrowser(nullptr, "https://login.idp.test/x", nullptr, 0), -12);
}

}  // namespace
