// Throughput tests: the parameters, the access answers, and real runs against `iperf3 -s` on
// loopback through the "run_iperf.json" page (curl over the loopback bridge; the completions
// come back through the context's worker pipe, which the test serves as the tunnel loop does).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "VeskContext.h"
#include "http_bridge.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-iperf.h"
#include "vesk-worker-pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::http::Arg;

std::vector<Arg> args_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Arg> out;
  for (const auto& [name, value] : list) out.push_back({name, value, value[0] != '\0'});
  return out;
}

TEST(IperfParams, ArgumentsFollowTheirRangesAndDefaults) {
  vesk_iperf_params p{};
  const auto args = args_of({{"server_ip", "1.2.3.4"}, {"server_port", "5201"},
                             {"duration_sec", "30"}, {"n_streams", "0"}, {"rate", "-5"},
                             {"server_port", "9"}, {"is_tcp", "TRUE"}, {"zero_copy", "False"}});
  vesk_iperf_parse_args(args, &p);
  EXPECT_STREQ(p.server, "1.2.3.4");
  EXPECT_EQ(p.port, 5201);  // the first of a name counts
  EXPECT_EQ(p.duration_sec, 10);
  EXPECT_EQ(p.n_streams, 1);
  EXPECT_EQ(p.rate, 1048576);
  EXPECT_EQ(p.is_tcp, 1);
  EXPECT_EQ(p.zero_copy, 0);
  EXPECT_EQ(p.blksize, 0);

  vesk_iperf_params q{};
  vesk_iperf_parse_args(args_of({{"server_ip", "1.2.3"}, {"server_port", "70000"},
                                 {"is_tcp", "yes"}, {"is_reverse", "1"}, {"blksize", "1400"},
                                 {"duration_sec", "20"}, {"n_streams", "128"}}),
                        &q);
  EXPECT_EQ(q.server, nullptr);
  EXPECT_EQ(q.port, 0);
  EXPECT_EQ(q.is_tcp, 0);
  EXPECT_EQ(q.is_reverse, 1);
  EXPECT_EQ(q.zero_copy, 1);
  EXPECT_EQ(q.blksize, 1400);
  EXPECT_EQ(q.duration_sec, 20);
  EXPECT_EQ(q.n_streams, 128);

  EXPECT_STREQ(get_iperf_err_desc(8), "CLIENT_BEHIND_EDGEBOX_PLS_RUN_TEST_FROM_EDGEBOX");
  EXPECT_STREQ(get_iperf_err_desc(9), "IPERF_ERROR_UNDEFINED");
  EXPECT_EQ(vesk_iperf_error_body(6),
            "{\n\t\"error_desc\":\"LMMT_ALLOW_HOSTS_TIMEOUT_SEC_FAILED\"\n}");
}

// Serves the callbacks posted to the context's worker pipe, as the tunnel loop does.
void serve_pipe(VeskContext* ctx) {
  worker_pipe_read_records(&ctx->pipe, [](const internal_msg& msg) {
    if (msg.type == INTERNAL_MSG_LOCAL && internal_msg_kind(msg) == LOCAL_MSG_WITH_CB) {
      void (*fn)(void*) = nullptr;
      void* arg = nullptr;
      std::memcpy(&fn, msg.payload + 4, sizeof(fn));
      std::memcpy(&arg, msg.payload + 4 + sizeof(fn), sizeof(arg));
      fn(arg);
    }
    return true;
  });
}

class IperfRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    create_context_args args{};
    ctx = veskCreateContext(&args, nullptr, nullptr);
    ctx->tunnel.state = STATE_CONNECTED_UNAUTH;  // completions can be posted
    port = vesk::test::free_port(SOCK_STREAM);
    ASSERT_TRUE(server.start("iperf3 -s --forceflush -B 127.0.0.1 -p " + std::to_string(port),
                             dir.file("iperf3.log")));
    ASSERT_TRUE(server.wait_output("Server listening", std::chrono::seconds(5)));
    bridge = std::make_unique<vesk::test::LoopbackBridge>(ctx);
  }
  void TearDown() override {
    bridge.reset();
    if (ctx != nullptr) vesk_delete_context(ctx);
    EXPECT_FALSE(vesk_iperf_is_running());
  }

  // Starts curl on the page; its output lands in *out when *done is set.
  std::thread ask(const std::string& query, std::string* out, std::atomic<bool>* done,
                  const std::string& options = "") {
    const std::string command =
        "curl -sS --max-time 40 " + options + " '" + bridge->url("/run_iperf.json?" + query) + "'";
    return std::thread([command, out, done] {
      vesk::test::run_command(command, out);
      *done = true;
    });
  }
  bool serve_until(const std::function<bool()>& done, std::chrono::seconds within) {
    const auto until = Clock::now() + within;
    while (!done()) {
      if (Clock::now() >= until) return false;
      serve_pipe(ctx);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    serve_pipe(ctx);
    return true;
  }
  std::string target() const { return "server_ip=127.0.0.1&server_port=" + std::to_string(port); }

  vesk::test::TempDir dir;
  vesk::test::Child server;
  uint16_t port = 0;
  VeskContext* ctx = nullptr;
  std::unique_ptr<vesk::test::LoopbackBridge> bridge;
};

TEST_F(IperfRuns, TcpRunAnswersWithTheResultAndRefusesASecondRun) {
  std::string first, second, foreign;
  std::atomic<bool> first_done{false}, second_done{false}, foreign_done{false};
  std::thread a = ask(target() + "&is_tcp=1", &first, &first_done);
  ASSERT_TRUE(vesk::test::eventually([] { return vesk_iperf_is_running(); }));
  std::thread b = ask(target(), &second, &second_done);
  // A page on another site, in the user's browser, cannot start one.
  std::thread c = ask(target(), &foreign, &foreign_done,
                      "-o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example'");
  EXPECT_TRUE(serve_until([&] { return first_done && second_done && foreign_done; },
                          std::chrono::seconds(30)));
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(second, "{\n\t\"error_desc\":\"ANOTHER_IPERF_TEST_INSTANCE_IS_ALREADY_RUNNING\"\n}");
  EXPECT_EQ(foreign, "403");
  const auto result = nlohmann::json::parse(first, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << first;
  ASSERT_TRUE(result.contains("end")) << first;
  EXPECT_GT(result["end"]["sum_received"]["bytes"].get<double>(), 0);
  EXPECT_EQ(result["start"]["test_start"]["protocol"], "TCP");
  EXPECT_FALSE(vesk_iperf_is_running());
}

// Behind an edgebox (the PoP at a service address seen from inside a tunnel) no test starts:
// the page answers at once with the runner's error.
TEST_F(IperfRuns, BehindAnEdgeboxNoTestStarts) {
  // Set as the tunnel's connect sets it, before the thread that serves the page reads it.
  bridge.reset();
  sockaddr_set_ipv4(inet_addr("10.10.0.1"), htons(443), &ctx->tunnel.server_addr);
  bridge = std::make_unique<vesk::test::LoopbackBridge>(ctx);
  vesk::test::LogCapture log;
  std::string answer;
  std::atomic<bool> done{false};
  std::thread a = ask(target(), &answer, &done);
  EXPECT_TRUE(serve_until([&] { return done.load(); }, std::chrono::seconds(30)));
  a.join();
  EXPECT_EQ(answer, "{\n\t\"error_desc\": \"CLIENT_BEHIND_EDGEBOX_PLS_RUN_TEST_FROM_EDGEBOX\"\n}");
  EXPECT_TRUE(log.contains("cannot run iperf test behind edgebox, discarding test to 127.0.0.1:" +
                           std::to_string(port)));
  EXPECT_FALSE(vesk_iperf_is_running());
  EXPECT_EQ(server.output().find("Accepted connection"), std::string::npos);
}

// A page session whose answer the test reads; the answer may come from any thread.
class RecordingSession final : public vesk::vesklib::IHttpServerSession {
 public:
  RecordingSession() { reader_.init(HTTP_REQUEST_LIMIT); }
  const HttpRequestParser& request() const override { return reader_; }
  void sendResponse(buf_chain_ptr response) override {
    std::string text(response->length, '\0');
    buf_chain_read_at(response.get(), text.data(), text.size(), 0);
    std::lock_guard<std::mutex> lock(lock_);
    answer_ = text;
    answered_ = true;
  }
  void setResponsePending(bool) override {}
  bool answered() {
    std::lock_guard<std::mutex> lock(lock_);
    return answered_;
  }
  // The body of the answer.
  std::string body() {
    std::lock_guard<std::mutex> lock(lock_);
    return answer_.substr(answer_.find("\r\n\r\n") + 4);
  }

 private:
  HttpRequestParser reader_;
  std::mutex lock_;
  std::string answer_;
  bool answered_ = false;
};

// A pending response of the page, as the page leaves it for the access request's answer.
vesk::http::Response* pending_for(RecordingSession* session, VeskContext* ctx,
                                  std::vector<Arg> args) {
  auto* res = new vesk::http::Response();
  res->session = session;
  res->context = ctx;
  res->args = std::move(args);
  vesk_http_res_set_pending(res);
  return res;
}

std::string rpf_answer(const std::string& ip, uint16_t port) {
  const auto wire = uint16_t(port << 8 | port >> 8);
  return "{\"error_desc\":\"NO_ERROR\",\"external_ip\":\"" + ip +
         "\",\"external_port\":" + std::to_string(wire) + "}";
}

// Whether the server's output holds the text at least twice.
bool said_twice(const std::string& output, const char* text) {
  const size_t first = output.find(text);
  return first != std::string::npos && output.find(text, first + 1) != std::string::npos;
}

void feed_rpf(VeskContext* ctx, vesk::http::Response* res, const std::string& answer) {
  vesk_iperf_on_rpf_entry_answer(ctx, res, reinterpret_cast<const uint8_t*>(answer.data()),
                                 answer.size());
}

TEST(IperfAccess, AnswersThatStartNoTestCompleteThePage) {
  if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  create_context_args args{};
  VeskContext* ctx = veskCreateContext(&args, nullptr, nullptr);
  const struct {
    std::string answer;
    std::string body;
  } cases[] = {
      {"{\"error_desc\":\"NO_QUOTA\"}", "{\"error_desc\":\"NO_QUOTA\"}"},
      {"not json", "not json"},
      {"{\"external_ip\":\"1.2.3.4\"}", "{\"external_ip\":\"1.2.3.4\"}"},
      {"{\"error_desc\":\"NO_ERROR\",\"external_ip\":\"1.2.3.4\"}",
       "{\"error_desc\":\"NO_ERROR\",\"external_ip\":\"1.2.3.4\"}"},
      {"{\"error_desc\":\"NO_ERROR\",\"external_ip\":\"1.2.3\",\"external_port\":20756}",
       vesk_iperf_error_body(IPERF_ERROR_MISSING_SERVER_IP)},
  };
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& c : cases) all.emplace_back(c.answer, c.body);
  // A port that is no port starts nothing: the answer is handed on as it came.
  for (const char* port : {"1e300", "-1e300", "65536", "-1", "2.5", "\"65536\"", "\"12x\"", "\"\"",
                           "true", "null", "[1]"}) {
    const std::string answer =
        std::string("{\"error_desc\":\"NO_ERROR\",\"external_ip\":\"1.2.3.4\",\"external_port\":") +
        port + "}";
    all.emplace_back(answer, answer);
  }
  for (const auto& [answer, body] : all) {
    RecordingSession session;
    feed_rpf(ctx, pending_for(&session, ctx, {}), answer);
    EXPECT_TRUE(session.answered()) << answer;
    EXPECT_EQ(session.body(), body) << answer;
    EXPECT_FALSE(vesk_iperf_is_running());
  }
  // Without an in-tunnel transport the access request cannot go: the page says so.
  vesk::test::LoopbackBridge bridge(ctx);
  for (const auto& [query, error] :
       {std::pair{"open_rpf=TRUE&server_ip=1.2.3.4", IPERF_ERROR_RPF_ENTRY_FAILED},
        std::pair{"open_rpf=no&is_in_tunnel=1", IPERF_ERROR_ALLOW_HOSTS_FAILED},
        std::pair{"server_ip=1.2.3.4", IPERF_ERROR_MISSING_SERVER_PORT},
        std::pair{"server_port=5201", IPERF_ERROR_MISSING_SERVER_IP}}) {
    std::string out;
    vesk::test::run_command("curl -sS --max-time 5 '" + bridge.url("/run_iperf.json?") + query + "'",
                            &out);
    EXPECT_EQ(out, vesk_iperf_error_body(error)) << query;
  }
  vesk_delete_context(ctx);
}

TEST_F(IperfRuns, UdpRunThroughTheExternalAccessAnswer) {
  RecordingSession session;
  feed_rpf(ctx, pending_for(&session, ctx, args_of({{"server_ip", "192.0.2.1"}})),
           rpf_answer("127.0.0.1", port));
  EXPECT_TRUE(vesk_iperf_is_running());
  EXPECT_TRUE(serve_until([&] { return session.answered(); }, std::chrono::seconds(30)));
  const auto result = nlohmann::json::parse(session.body(), nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << session.body();
  ASSERT_TRUE(result.contains("end")) << session.body();
  EXPECT_EQ(result["start"]["test_start"]["protocol"], "UDP");
  EXPECT_EQ(result["start"]["connecting_to"]["port"], port);
}

TEST_F(IperfRuns, ATunnelEndingMidTestAndTheContextGoingLeaveIperfUsable) {
  // The tunnel goes down mid-test: the page's session ends with it, the completion cannot be
  // posted, and the late answer is dropped instead of reaching freed memory.
  {
    RecordingSession session;
    feed_rpf(ctx, pending_for(&session, ctx, args_of({{"is_tcp", "1"}})),
             rpf_answer("127.0.0.1", port));
    ASSERT_TRUE(vesk_iperf_is_running());
    vesk_http_server_session_closed(&session);
    ctx->tunnel.state = STATE_DISCONNECTED;
    EXPECT_TRUE(vesk::test::eventually([] { return !vesk_iperf_is_running(); },
                                       std::chrono::seconds(30)));
    EXPECT_FALSE(session.answered());
  }
  // Connected again, a test starts once the server is free again (a busy server refuses it at
  // once); the context going ends it at once.
  EXPECT_TRUE(vesk::test::eventually(
      [&] { return said_twice(server.output(), "Server listening"); }, std::chrono::seconds(10)));
  ctx->tunnel.state = STATE_CONNECTED_UNAUTH;
  RecordingSession session;
  feed_rpf(ctx, pending_for(&session, ctx, args_of({{"is_tcp", "1"}})),
           rpf_answer("127.0.0.1", port));
  ASSERT_TRUE(vesk_iperf_is_running());
  // Under way once the server has taken its second test.
  EXPECT_TRUE(
      vesk::test::eventually([&] { return said_twice(server.output(), "Accepted connection"); }));
  vesk_http_server_session_closed(&session);
  const auto before = Clock::now();
  bridge.reset();
  vesk_delete_context(ctx);
  ctx = nullptr;
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(vesk_iperf_is_running());
}

}  // namespace
