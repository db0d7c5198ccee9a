#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "curl_test_util.h"
#include "https_server.h"
#include "test_support.h"
#include "vesk-curl.h"

namespace {

using curl_test::answer;
using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
using vesk::test::LogCapture;

class CurlRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    curl_test::init_with_test_ca(server_);
  }
  void TearDown() override { curl_test::drop_body(&chunk_); }

  int get(const std::string& path, std::string* type = nullptr,
          const ICancellation* cancel = nullptr, const vesk_curl_req_settings* settings = nullptr) {
    curl_test::drop_body(&chunk_);
    return vesk_curl_send_req_ex2(1, server_.url(path).c_str(), nullptr, 0, &chunk_, cancel,
                                  settings, type, true);
  }
  std::string body() const { return chunk_.memory ? std::string(chunk_.memory, chunk_.size) : ""; }

  HttpsServer server_;
  memory_struct chunk_{nullptr, 0};
};

TEST_F(CurlRequest, AnswersByStatus) {
  server_.route("/ok", answer(200, "hello", {{"Content-Type", "text/plain; charset=utf-8"}}));
  server_.route("/empty", answer(204));
  server_.route("/missing", answer(404, "gone"));
  server_.route("/teapot", answer(500, "broken"));

  std::string type = "stale";
  EXPECT_EQ(get("/ok", &type), 0);
  EXPECT_EQ(body(), "hello");
  EXPECT_EQ(chunk_.memory[chunk_.size], '\0');
  EXPECT_EQ(type, "text/plain; charset=utf-8");

  EXPECT_EQ(get("/empty", &type), 0);
  EXPECT_EQ(chunk_.memory, nullptr);
  EXPECT_EQ(type, "");

  EXPECT_EQ(get("/missing", &type), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(chunk_.memory, nullptr);
  EXPECT_EQ(chunk_.size, 0u);
  EXPECT_EQ(get("/teapot"), CURLE_HTTP_RETURNED_ERROR);
}

TEST_F(CurlRequest, RedirectIsNotFollowedNorTakenForSuccess) {
  const std::string location = "https://portal.example/next?code=SECRET123";
  server_.route("/moved", answer(302, "", {{"Location", location}}));
  server_.route("/next", answer(200, "followed"));
  LogCapture log;

  EXPECT_EQ(get("/moved"), VESK_CURL_E_REDIRECT);
  EXPECT_EQ(body(), location);
  EXPECT_EQ(chunk_.size, location.size());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(log.contains("location:https://portal.example/next"));
  EXPECT_FALSE(log.contains("SECRET123"));

  char out[256];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(vesk_curl_send_req_ex(1, server_.url("/moved").c_str(), nullptr, 0, out, sizeof(out),
                                  nullptr, nullptr),
            VESK_CURL_E_REDIRECT);
  EXPECT_EQ(std::string(out), location);
  EXPECT_STREQ(vesk_curl_strerror(VESK_CURL_E_REDIRECT), "Redirect not followed");
}

TEST_F(CurlRequest, BodyCapIsFiveMebibytes) {
  server_.route("/full", answer(200, std::string(VESK_CURL_MAX_BODY, 'a')));
  server_.route("/over", answer(200, std::string(VESK_CURL_MAX_BODY + 1, 'a')));
  EXPECT_EQ(get("/full"), 0);
  EXPECT_EQ(chunk_.size, VESK_CURL_MAX_BODY);
  EXPECT_EQ(get("/over"), CURLE_WRITE_ERROR);
  EXPECT_EQ(chunk_.memory, nullptr);
  EXPECT_EQ(chunk_.size, 0u);
}

TEST_F(CurlRequest, SlowServerHitsTheTimeOut) {
  HttpResponse slow = answer(200, "late");
  slow.delay_ms = 14000;
  server_.route("/slow", slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/slow"), CURLE_OPERATION_TIMEDOUT);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::milliseconds(12000));
  EXPECT_EQ(chunk_.memory, nullptr);
}

TEST_F(CurlRequest, CallerSetsTheTimeOutAndReadsTheStatus) {
  HttpResponse slow = answer(200, "late");
  slow.delay_ms = 5000;
  server_.route("/slow", slow);
  server_.route("/busy", answer(503, "later"));
  long status = -1;
  vesk_curl_req_settings settings{};
  settings.timeout_ms = 700;
  settings.http_status = &status;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/slow", nullptr, nullptr, &settings), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get("/busy", nullptr, nullptr, &settings), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(status, 503);
}

TEST(CurlRequestTls, WrongHostCertificateIsRefusedWhateverTheFlag) {
  vesk::test::HttpsServerOptions options;
  options.names = {"other.invalid"};
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/", answer(200, "secret"));
  for (bool verify : {true, false}) {
    memory_struct chunk{nullptr, 0};
    EXPECT_EQ(vesk_curl_send_req_ex2(1, server.url("/").c_str(), nullptr, 0, &chunk, nullptr,
                                     nullptr, nullptr, verify),
              CURLE_PEER_FAILED_VERIFICATION)
        << "verify=" << verify;
    EXPECT_EQ(chunk.memory, nullptr);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlRequestTls, TestCaIsNotInTheSystemStore) {
  HttpsServer server;
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/", answer(200, "x"));
  vesk_curl_set_ca_file(nullptr);
  char out[8] = "";
  EXPECT_EQ(vesk_curl_send_req_ex(1, server.url("/").c_str(), nullptr, 0, out, sizeof(out), nullptr,
                                  nullptr),
            CURLE_PEER_FAILED_VERIFICATION);
  vesk_curl_set_ca_file(server.ca_file().c_str());
  EXPECT_EQ(vesk_curl_send_req_ex(1, server.url("/").c_str(), nullptr, 0, out, sizeof(out), nullptr,
                                  nullptr),
            0);
}

TEST_F(CurlRequest, StopBeforeTheCallMakesNoConnection) {
  AtomicStopFlag stop;
  stop.set();
  LogCapture log;
  EXPECT_EQ(get("/", nullptr, &stop), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(log.contains("vesk_curl_send_req_ex2: stop requested before start, aborting"));

  int stop_int = 1;
  char out[16] = "keep";
  EXPECT_EQ(vesk_curl_send_req_ex_l(1, server_.url("/").c_str(), nullptr, 0, out, sizeof(out),
                                    &stop_int, nullptr),
            CURLE_ABORTED_BY_CALLBACK);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(CurlRequest, StopDuringTransferEndsItPromptly) {
  HttpResponse trickle = answer(200, std::string(200000, 'b'));
  trickle.body_pause_ms = 8000;
  server_.route("/trickle", trickle);
  int stop_int = 0;
  std::thread stopper([&] {
    vesk::test::eventually([&] { return !server_.requests().empty(); });
    __atomic_store_n(&stop_int, 1, __ATOMIC_RELAXED);
  });
  auto start = std::chrono::steady_clock::now();
  char out[16] = "";
  int rc = vesk_curl_send_req_ex_l(1, server_.url("/trickle").c_str(), nullptr, 0, out, sizeof(out),
                                   &stop_int, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(took, std::chrono::milliseconds(4000));  // the body pauses for 8 s
}

TEST_F(CurlRequest, NullChunkMakesNoTransfer) {
  EXPECT_EQ(vesk_curl_send_req_ex2(1, server_.url("/").c_str(), nullptr, 0, nullptr, nullptr,
                                   nullptr, nullptr, true),
            -1);
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(CurlRequest, PostSendsTheBodyAndHeaders) {
  server_.route("/post", answer(200, "taken"));
  std::string payload("bin\0ary\xff", 8);
  vesk::curl_slist_ptr headers(curl_slist_append(nullptr, "X-Probe: 1"));
  vesk_curl_req_settings settings{};
  settings.headers = headers.get();
  memory_struct chunk{nullptr, 0};
  EXPECT_EQ(vesk_curl_send_req_ex2(0, server_.url("/post").c_str(), payload.data(), payload.size(),
                                   &chunk, nullptr, &settings, nullptr, true),
            0);
  curl_test::drop_body(&chunk);
  EXPECT_EQ(vesk_curl_send_req_ex2(0, server_.url("/post").c_str(), nullptr, 0, &chunk, nullptr,
                                   nullptr, nullptr, true),
            0);
  curl_test::drop_body(&chunk);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(requests[0].header("X-Probe"), "1");
  EXPECT_FALSE(requests[0].has_header("User-Agent"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(CurlRequest, BufferCopyIsCutToTheBuffer) {
  server_.route("/text", answer(200, "abcdef"));
  char one[1] = {'z'};
  EXPECT_EQ(
      vesk_curl_send_req_ex(1, server_.url("/text").c_str(), nullptr, 0, one, 1, nullptr, nullptr),
      0);
  EXPECT_EQ(one[0], '\0');
  char four[4];
  EXPECT_EQ(
      vesk_curl_send_req_ex(1, server_.url("/text").c_str(), nullptr, 0, four, 4, nullptr, nullptr),
      0);
  EXPECT_STREQ(four, "abc");
  server_.route("/none", answer(204));
  char untouched[8] = "same";
  EXPECT_EQ(vesk_curl_send_req_ex(1, server_.url("/none").c_str(), nullptr, 0, untouched,
                                  sizeof(untouched), nullptr, nullptr),
            0);
  EXPECT_STREQ(untouched, "same");
}

TEST_F(CurlRequest, QueryTextNeverReachesTheLog) {
  server_.route("/api", answer(404));
  LogCapture log;
  EXPECT_EQ(get("/api?token=TOPSECRET&user=alice"), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_TRUE(log.contains("vesk_curl_send_req - url:" + server_.url("/api")));
  EXPECT_FALSE(log.contains("TOPSECRET"));
  EXPECT_FALSE(log.contains("alice"));
}

TEST_F(CurlRequest, HostNameIsResolvedAndPinsAreHonoured) {
  server_.route("/ok", answer(200, "named"));
  EXPECT_EQ(get("/ok"), 0);
  curl_test::drop_body(&chunk_);
  // "localhost" goes through the exact-name lookup; a pinned name skips it.
  EXPECT_EQ(vesk_curl_send_req_ex2(1, server_.url("/ok", "localhost").c_str(), nullptr, 0, &chunk_,
                                   nullptr, nullptr, nullptr, true),
            0);
  EXPECT_EQ(body(), "named");
  std::string pin = "pinned.invalid:" + std::to_string(server_.port()) + ":127.0.0.1";
  vesk::test::HttpsServerOptions options;
  options.names = {"pinned.invalid"};
  HttpsServer named(options);
  ASSERT_TRUE(named.start());
  named.route("/ok", answer(200, "pinned"));
  pin = "pinned.invalid:" + std::to_string(named.port()) + ":127.0.0.1";
  vesk::curl_slist_ptr resolve(curl_slist_append(nullptr, pin.c_str()));
  vesk_curl_req_settings settings{};
  settings.resolve = resolve.get();
  settings.ipv4_only = true;
  settings.no_proxy = true;
  curl_test::drop_body(&chunk_);
  EXPECT_EQ(vesk_curl_send_req_ex2(1, named.url("/ok", "pinned.invalid").c_str(), nullptr, 0,
                                   &chunk_, nullptr, &settings, nullptr, true),
            0);
  EXPECT_EQ(body(), "pinned");
}

// A transfer on the caller's own handle keeps the rules of every request: the server is
// verified whatever the caller set before, and pinned names are honoured.
TEST(CurlPrepared, OwnHandleIsVerifiedAndPerformedByTheSameRules) {
  vesk::test::HttpsServerOptions options;
  options.names = {"api.invalid"};
  HttpsServer server(options);
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/info", answer(200, "prepared"));
  std::string pin = "api.invalid:" + std::to_string(server.port()) + ":127.0.0.1";
  vesk::curl_slist_ptr resolve(curl_slist_append(nullptr, pin.c_str()));
  vesk_curl_req_settings settings{};
  settings.resolve = resolve.get();
  settings.ipv4_only = true;

  auto fetch = [&](const std::string& host, std::string* received) {
    vesk::curl_easy_ptr curl(curl_easy_init());
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);  // overruled
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, received);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    return vesk_curl_perform_prepared(curl.get(), server.url("/info", host).c_str(), &settings,
                                      nullptr, 5000);
  };
  std::string received;
  EXPECT_EQ(fetch("api.invalid", &received), CURLE_OK);
  EXPECT_EQ(received, "prepared");
  // The address is not a name of the certificate.
  received.clear();
  EXPECT_EQ(fetch("127.0.0.1", &received), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(received, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlSockaddr, BindingTextAndFamily) {
  char buf[64];
  uint64_t code = 99;
  sockaddr_storage v4{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&v4);
  in4->sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &in4->sin_addr);
  EXPECT_TRUE(sockaddr_to_str_and_family(&v4, buf, sizeof(buf), &code));
  EXPECT_STREQ(buf, "10.1.2.3");
  EXPECT_EQ(code, static_cast<uint64_t>(CURL_IPRESOLVE_V4));

  sockaddr_storage v6{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &in6->sin6_addr);
  EXPECT_TRUE(sockaddr_to_str_and_family(&v6, buf, sizeof(buf), &code));
  EXPECT_STREQ(buf, "2001:db8::1");
  EXPECT_EQ(code, static_cast<uint64_t>(CURL_IPRESOLVE_V6));

  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  strcpy(buf, "old");
  code = 7;
  EXPECT_FALSE(sockaddr_to_str_and_family(&unix_addr, buf, sizeof(buf), &code));
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(code, 0u);

  sockaddr_storage none{};
  strcpy(buf, "old");
  code = 7;
  EXPECT_FALSE(sockaddr_to_str_and_family(&none, buf, sizeof(buf), &code));
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(sockaddr_to_str_and_family(&v4, buf, 0, &code));
  EXPECT_FALSE(sockaddr_to_str_and_family(nullptr, buf, sizeof(buf), &code));
}

}  // namespace

namespace {

TEST(CurlProxy, NoProxyBypassesTheEnvironmentsProxy) {
  HttpsServer server;
  ASSERT_TRUE(server.start());
  curl_test::init_with_test_ca(server);
  server.route("/", answer(200, "direct"));
  // A proxy on a closed loopback port: a request that used it would fail to connect.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  char out[16] = "";
  vesk_curl_req_settings settings{};
  settings.no_proxy = true;
  EXPECT_EQ(vesk_curl_send_req_ex(1, server.url("/").c_str(), nullptr, 0, out, sizeof(out), nullptr,
                                  &settings),
            0);
  EXPECT_STREQ(out, "direct");
  EXPECT_EQ(vesk_curl_send_req_ex(1, server.url("/").c_str(), nullptr, 0, out, sizeof(out), nullptr,
                                  nullptr),
            CURLE_COULDNT_CONNECT);
  // Through a proxy the proxy resolves the name: none is looked up here.
  EXPECT_EQ(vesk_curl_send_req_ex(1, "https://name.invalid/", nullptr, 0, out, sizeof(out), nullptr,
                                  nullptr),
            CURLE_COULDNT_CONNECT);
  unsetenv("https_proxy");
}

TEST(CurlResolverHook, TurnsSearchOffAndKeepsOtherOptions) {
  ares_options options{};
  options.flags = ARES_FLAG_USEVC;
  options.timeout = 1234;
  int mask = ARES_OPT_TIMEOUTMS;
  EXPECT_EQ(vesk_curl_resolver_hook(nullptr, &options, &mask), 0);
  EXPECT_EQ(options.flags, ARES_FLAG_USEVC | ARES_FLAG_NOSEARCH);
  EXPECT_EQ(mask, ARES_OPT_TIMEOUTMS | ARES_OPT_FLAGS);
  EXPECT_EQ(options.timeout, 1234);
}

}  // namespace
