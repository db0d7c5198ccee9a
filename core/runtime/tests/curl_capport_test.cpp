#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "curl_test_util.h"
#include "https_server.h"
#include "test_support.h"
#include "vesk-curl.h"

namespace {

using curl_test::answer;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;
using vesk::test::LogCapture;

constexpr const char* kUntouched = "untouched";
constexpr const char* kProbeUrl = "<probe url>";

struct ProbeCase {
  const char* name;
  int status;
  const char* body;
  const char* location;  // null: no Location header
  const char* expected;  // the expected-body argument
  int verdict;
  const char* redirect;  // kUntouched, kProbeUrl or the text expected in the buffer
};

const ProbeCase kProbeCases[] = {
    {"204 expected", 204, "", nullptr, "", CONNECTIVITY__SUCCESS, kUntouched},
    {"200 body when 204 expected", 200, "<html>login</html>", nullptr, "",
     CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL, kUntouched},
    {"200 empty when 204 expected", 200, "", nullptr, "", CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL,
     kProbeUrl},
    {"200 with expected text", 200, "<b>Success</b>", nullptr, "Success", CONNECTIVITY__SUCCESS,
     kUntouched},
    {"200 without expected text", 200, "<b>Login</b>", nullptr, "Success",
     CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL, kProbeUrl},
    {"204 when text expected", 204, "", nullptr, "Success", CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL,
     kProbeUrl},
    {"200 any body", 200, "anything", nullptr, nullptr, CONNECTIVITY__SUCCESS, kUntouched},
    {"204 any", 204, "", nullptr, nullptr, CONNECTIVITY__SUCCESS, kUntouched},
    {"302 with location", 302, "", "http://portal.example/login?session=SECRET42", nullptr,
     CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL, "http://portal.example/login?session=SECRET42"},
    {"302 without location", 302, "", nullptr, nullptr, CONNECTIVITY__NO_NETWORK, kUntouched},
    {"403", 403, "forbidden", nullptr, "", CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL, kUntouched},
    {"511", 511, "sign in", nullptr, "", CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL, kUntouched},
    {"404", 404, "", nullptr, "", CONNECTIVITY__NO_NETWORK, kUntouched},
    {"500", 500, "", nullptr, nullptr, CONNECTIVITY__NO_NETWORK, kUntouched},
};

TEST(CurlCaptivePortal, VerdictForEachAnswer) {
  HttpsServerOptions options;
  options.tls = false;
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  LogCapture log;
  int n = 0;
  for (const auto& c : kProbeCases) {
    std::string path = "/probe" + std::to_string(n++);
    vesk::test::HttpHeaders headers;
    if (c.location != nullptr) headers.emplace_back("Location", c.location);
    server.route(path, answer(c.status, c.body, headers));
    std::string url = server.url(path);
    char redirect[128];
    strcpy(redirect, kUntouched);
    int64_t status = -1;
    int verdict = vesk_curl_is_in_captive_portal(url.c_str(), c.expected, redirect,
                                                 sizeof(redirect), &status, nullptr, nullptr);
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(std::string(redirect), c.redirect == kProbeUrl ? url : std::string(c.redirect))
        << c.name;
  }
  EXPECT_TRUE(log.contains("captive portal: redirect_url:http://portal.example/login"));
  EXPECT_FALSE(log.contains("SECRET42"));
}

TEST(CurlCaptivePortal, RedirectBufferIsCutAndTerminated) {
  HttpsServerOptions options;
  options.tls = false;
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/r", answer(302, "", {{"Location", "http://portal.example/abcdefgh"}}));
  char redirect[8];
  memset(redirect, 'x', sizeof(redirect));
  int64_t status = 0;
  EXPECT_EQ(vesk_curl_is_in_captive_portal(server.url("/r").c_str(), nullptr, redirect,
                                           sizeof(redirect), &status, nullptr, nullptr),
            CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL);
  EXPECT_STREQ(redirect, "http://");
}

TEST(CurlCaptivePortal, StoppedOrUnreachableProbeMeansNoNetwork) {
  HttpsServerOptions options;
  options.tls = false;
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/", answer(204));
  AtomicStopFlag stop;
  stop.set();
  char redirect[16] = "";
  int64_t status = -1;
  EXPECT_EQ(vesk_curl_is_in_captive_portal(server.url("/").c_str(), "", redirect, sizeof(redirect),
                                           &status, &stop, nullptr),
            CONNECTIVITY__NO_NETWORK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server.connections(), 0);

  std::string closed = server.url("/");
  server.stop();
  EXPECT_EQ(vesk_curl_is_in_captive_portal(closed.c_str(), "", redirect, sizeof(redirect), &status,
                                           nullptr, nullptr),
            CONNECTIVITY__NO_NETWORK);
  EXPECT_EQ(status, 0);
}

class CurlCapport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    curl_test::init_with_test_ca(server_);
  }
  int get(const std::string& url) { return vesk_curl_capport_get(url.c_str(), &result_, nullptr); }

  HttpsServer server_;
  std::string result_ = "stale";
};

TEST_F(CurlCapport, DocumentNeedsHttpsAndTheExactMediaType) {
  const std::string doc = R"({"captive":false,"user-portal-url":"https://portal.example/"})";
  server_.route("/api", answer(200, doc, {{"Content-Type", "application/captive+json"}}));
  server_.route("/mixed",
                answer(200, doc, {{"Content-Type", " Application/Captive+JSON ; charset=utf-8"}}));
  server_.route("/json", answer(200, doc, {{"Content-Type", "application/json"}}));
  server_.route("/untyped", answer(200, doc));
  server_.route("/moved", answer(302, "", {{"Location", "https://elsewhere.example/"}}));
  server_.route("/missing", answer(404));

  EXPECT_EQ(get(server_.url("/api")), 0);
  EXPECT_EQ(result_, doc);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/captive+json");

  std::string upper = server_.url("/mixed");
  upper.replace(0, 5, "HTTPS");
  EXPECT_EQ(get(upper), 0);
  EXPECT_EQ(result_, doc);

  struct {
    std::string url;
    int rc;
  } refused[] = {
      {server_.url("/json"), CURLE_WEIRD_SERVER_REPLY},
      {server_.url("/untyped"), CURLE_WEIRD_SERVER_REPLY},
      {server_.url("/moved"), CURLE_WEIRD_SERVER_REPLY},
      {server_.url("/missing"), CURLE_HTTP_RETURNED_ERROR},
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/api", CURLE_UNSUPPORTED_PROTOCOL},
      {"https:/", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& r : refused) {
    result_ = "stale";
    EXPECT_EQ(get(r.url), r.rc) << r.url;
    EXPECT_EQ(result_, "") << r.url;
  }
  EXPECT_EQ(vesk_curl_capport_get(nullptr, &result_, nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST(CurlCapportTls, ServerMustProveItsName) {
  HttpsServerOptions options;
  options.names = {"other.invalid"};
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/api", answer(200, "{}", {{"Content-Type", "application/captive+json"}}));
  std::string result;
  EXPECT_EQ(vesk_curl_capport_get(server.url("/api").c_str(), &result, nullptr),
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(result, "");
}

}  // namespace
