// The manager's upload against a local HTTPS service that records what it receives: the
// request as the service sees it (path, media type, the Authorization recomputed with openssl,
// the body read by protoc), the interval rules by the manager's clock, the answers of flushNow,
// the retry of a batch the service refused, and the queue bound.
#include <mutex>
#include <string>
#include <thread>

#include "collector_test_util.h"
#include "https_server.h"
#include "telemetry-build-config.h"
#include "vesk-curl.h"

namespace vesk_telemetry_test {

namespace {

using vesk::test::HttpRequest;
using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
using vesk::vesklib::TelemetryMgr;

// The library as far as an upload needs it: crypto for the signature, libcurl for the post.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vesk_is_initialized()) vesk_cleanup();
    vesk_init(VESK_FEATURE_CRYPTO | VESK_FEATURE_HTTP);
    ASSERT_TRUE(server.start());
    server.route("/pub/update", HttpResponse{});
    vesk_curl_set_ca_file(server.ca_file().c_str());
    std::lock_guard<std::mutex> guard(lock);
    mgr.setTelemetryUrl(server.url("").c_str());
  }
  void TearDown() override {
    mgr.stopUploadThread();
    vesk_curl_set_ca_file(nullptr);
    vesk_cleanup();
  }

  // Starts the thread and waits for its first pass, so that it took the clock's time as its
  // last success.
  void startThread() {
    {
      std::lock_guard<std::mutex> guard(lock);
      ASSERT_TRUE(mgr.initTelemetryMgr({}));
    }
    passAt(clock->uptime);
  }
  // Moves the clock and lets the thread make one whole pass at that time.
  void passAt(uint32_t uptime) {
    clock->uptime = uptime;
    uint64_t before;
    {
      std::lock_guard<std::mutex> guard(lock);
      before = mgr.completedPasses();
    }
    mgr.wakeUploadThread();
    ASSERT_TRUE(vesk::test::eventually([&] {
      std::lock_guard<std::mutex> guard(lock);
      return mgr.completedPasses() > before;
    }));
  }
  template <typename Fn>
  void locked(Fn fn) {
    std::lock_guard<std::mutex> guard(lock);
    fn(mgr);
  }
  size_t uploads() const { return server.requests().size(); }

  HttpsServer server;
  std::mutex lock;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TelemetryMgr mgr{&g_test_log, &lock, clock};
};

std::string openssl_token(const std::string& text) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("text"), text);
  std::string out;
  EXPECT_EQ(vesk::test::run_command("openssl dgst -sha256 -binary < '" + dir.file("text") +
                                        "' | base64",
                                    &out),
            0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// What the service receives: a POST to /pub/update of the packed report as octet-stream,
// signed with a digest openssl agrees with, readable by protoc.
TEST_F(UploadTest, ReachesTheServiceSignedAndReadable) {
  locked([](TelemetryMgr& m) {
    m.onProcessInit();
    m.setServerInfo("fra1", 17);
  });
  startThread();
  EXPECT_TRUE(mgr.flushNow(10000, "test"));
  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/pub/update");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_NE(server.port(), 443);  // the URL's own port is used

  const std::string authorization = request.header("Authorization");
  ASSERT_EQ(authorization.rfind("Client ", 0), 0u) << authorization;
  const size_t underscore = authorization.find('_');
  ASSERT_NE(underscore, std::string::npos);
  const std::string seconds = authorization.substr(7, underscore - 7);
  EXPECT_EQ(seconds, std::to_string(clock->wallSeconds()));
  const std::string token = authorization.substr(underscore + 1);
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token, openssl_token(seconds + ":" + vesk::telemetry_config::kSharedSecret));
  EXPECT_EQ(vesk::vesklib::telemetryAuthorizationLine(clock->wallSeconds()),
            "Authorization: " + authorization);

  const std::string text = vesk::test::protoc_decode(
      "proto.client_notifications.ClientNotifications", "client_notifications.proto", request.body);
  EXPECT_NE(text.find("event_type: PROCESS_STARTED"), std::string::npos) << text;
  EXPECT_NE(text.find("pop_name: \"fra1\""), std::string::npos) << text;
  locked([](TelemetryMgr& m) { EXPECT_EQ(m.storage().eventCount(), 0u); });
}

// When the thread uploads on its own: more than 60 s after the last success with events queued,
// more than 1800 s with none (3600 s while idle).
TEST_F(UploadTest, IntervalRulesByTheUptimeClock) {
  locked([](TelemetryMgr& m) { m.onProcessInit(); });  // idle from the start
  startThread();
  passAt(60);
  EXPECT_EQ(uploads(), 0u);
  passAt(61);
  EXPECT_EQ(uploads(), 1u);
  passAt(61 + 3600);
  EXPECT_EQ(uploads(), 1u) << "idle: 3600 s without events";
  passAt(61 + 3601);
  ASSERT_EQ(uploads(), 2u);
  EXPECT_EQ(unpack_report(server.requests()[1].body)->n_events, 0u);

  locked([](TelemetryMgr& m) { m.onConnected(); });  // not idle any more
  passAt(3662 + 60);
  EXPECT_EQ(uploads(), 2u);
  passAt(3662 + 61);
  EXPECT_EQ(uploads(), 3u);
  passAt(3723 + 1800);
  EXPECT_EQ(uploads(), 3u);
  passAt(3723 + 1801);
  EXPECT_EQ(uploads(), 4u);

  // Held back while idle with state 2, flush included.
  locked([](TelemetryMgr& m) {
    m.setTelemetryState(2);
    m.onProcessInit();  // idle again
  });
  vesk::test::LogCapture log;
  EXPECT_FALSE(mgr.flushNow(2000, "idle"));
  EXPECT_TRUE(log.contains("flush skipped, telemetry disabled on idle, reason=idle"));
  passAt(3723 + 1801 + 5000);
  EXPECT_EQ(uploads(), 4u);
  // State 2 holds back only while idle: connected, the queue goes out.
  locked([](TelemetryMgr& m) { m.onConnected(); });
  passAt(3723 + 1801 + 5001);
  EXPECT_EQ(uploads(), 5u);

  locked([](TelemetryMgr& m) { m.setUploadIntervals(0, 0, 0); });
  EXPECT_TRUE(log.contains("setUploadIntervals: intervals: upload=60s, forced=1800s, idleForced=3600s"));
}

// flushNow's answers: nothing queued, thread stopped, telemetry disabled, no URL, a time-out
// of 0, and a flush that finds an upload on its way.
TEST_F(UploadTest, FlushAnswers) {
  vesk::test::LogCapture log;
  EXPECT_TRUE(mgr.flushNow(0, nullptr));
  EXPECT_TRUE(log.contains("flushNow: flush skipped, queue empty, reason="));

  locked([](TelemetryMgr& m) { m.onProcessInit(); });
  EXPECT_FALSE(mgr.flushNow(1000, "early"));
  EXPECT_TRUE(log.contains(
      "flush unavailable, telemetry upload thread is not running, reason=early"));

  startThread();
  locked([](TelemetryMgr& m) { m.setTelemetryState(1); });
  EXPECT_FALSE(mgr.flushNow(1000, "off"));
  EXPECT_TRUE(log.contains("flush skipped, telemetry disabled, reason=off"));
  locked([](TelemetryMgr& m) { m.setTelemetryState(3); });

  EXPECT_FALSE(mgr.flushNow(0, "now"));
  EXPECT_TRUE(log.contains("flush timed out, reason=now, timeout_ms=0"));
  EXPECT_TRUE(mgr.flushNow(10000, "drain"));  // the upload that flush asked for goes out
  ASSERT_EQ(uploads(), 1u);

  // The thread declines a flush it cannot serve.
  TelemetryMgr nowhere(&g_test_log, &lock, clock);
  {
    std::lock_guard<std::mutex> guard(lock);
    nowhere.onProcessInit();
    ASSERT_TRUE(nowhere.initTelemetryMgr({}));
  }
  EXPECT_FALSE(nowhere.flushNow(10000, "no url"));
  EXPECT_TRUE(log.contains("flush completed, reason=no url, result=false"));
  nowhere.stopUploadThread();

  // An upload on its way when the flush arrives: the flush takes that upload's result.
  server.route("/pub/update", HttpResponse{200, {}, "", 700, 0});
  locked([](TelemetryMgr& m) { m.onConnected(); });
  bool first = false;
  std::thread flusher([&] { first = mgr.flushNow(10000, "first"); });
  ASSERT_TRUE(vesk::test::eventually([&] { return uploads() == 2; }));
  EXPECT_TRUE(mgr.flushNow(10000, "second"));
  flusher.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(log.contains("flush completed by active upload, reason=second, result=true"));
  EXPECT_EQ(uploads(), 2u);
}

// A batch the service refuses is kept and offered again after its wait, byte for byte; events
// recorded meanwhile follow once it went out. Nothing is lost.
TEST_F(UploadTest, RefusedBatchIsRetriedWithBackOff) {
  int answered = 0;
  server.route("/pub/update", [&answered](const HttpRequest&) {
    HttpResponse response;
    response.status = answered++ == 0 ? 500 : 200;
    return response;
  });
  locked([](TelemetryMgr& m) { m.onProcessInit(); });
  startThread();
  passAt(61);
  ASSERT_EQ(uploads(), 1u);
  locked([](TelemetryMgr& m) {
    EXPECT_TRUE(m.hasPendingUpload());
    m.onConnected();
  });
  passAt(70);
  EXPECT_EQ(uploads(), 1u) << "waits 10 s before the first retry";
  passAt(71);
  ASSERT_EQ(uploads(), 2u);
  EXPECT_EQ(server.requests()[1].body, server.requests()[0].body);
  locked([](TelemetryMgr& m) {
    EXPECT_FALSE(m.hasPendingUpload());
    EXPECT_EQ(m.storage().eventCount(), 1u);  // CONNECT_SUCCEED waits for its own upload
  });
  EXPECT_TRUE(mgr.flushNow(10000, "rest"));
  ASSERT_EQ(uploads(), 3u);
  ReportPtr rest = unpack_report(server.requests()[2].body);
  ASSERT_EQ(rest->n_events, 1u);
  EXPECT_EQ(rest->events[0]->event_type, 9);
}

// A batch the service refuses for good (a 4xx) is dropped after its offers, said and counted,
// and the events recorded meanwhile go out in the next batch; a 429 only asks for later.
TEST_F(UploadTest, ABatchRefusedForGoodIsDroppedAndLaterOnesGoOut) {
  std::atomic<int> status{400};
  answer_uploads_with(server, &status);
  vesk::test::LogCapture log;
  locked([](TelemetryMgr& m) { m.onProcessInit(); });
  startThread();
  passAt(61);
  passAt(71);
  locked([](TelemetryMgr& m) {
    EXPECT_TRUE(m.hasPendingUpload());
    m.onConnected();  // waits behind the refused batch
  });
  passAt(91);
  ASSERT_EQ(uploads(), 3u);
  EXPECT_EQ(server.requests()[2].body, server.requests()[0].body);
  locked([](TelemetryMgr& m) {
    EXPECT_FALSE(m.hasPendingUpload());
    EXPECT_EQ(m.refusedReports(), 1u);
    EXPECT_EQ(m.storage().eventCount(), 1u);
  });
  EXPECT_TRUE(log.contains("the service refused the report 3 times, dropped its "));

  status = 200;
  passAt(92);
  ASSERT_EQ(uploads(), 4u);
  ReportPtr next = unpack_report(server.requests()[3].body);
  ASSERT_EQ(next->n_events, 1u);
  EXPECT_EQ(next->events[0]->event_type, 9);

  // Too many requests is no refusal: that batch stays, offer after offer.
  status = 429;
  locked([](TelemetryMgr& m) { m.onDisconnected(0, 0); });
  uint32_t now = 92 + 61;
  for (int offer = 0; offer < 4; ++offer) {
    passAt(now);
    now += 700;
  }
  EXPECT_EQ(uploads(), 8u);
  locked([](TelemetryMgr& m) {
    EXPECT_TRUE(m.hasPendingUpload());
    EXPECT_EQ(m.refusedReports(), 1u);
  });
}

// Back-off doubles up to its ceiling.
TEST(PendingBatch, WaitsGrowToTheCeiling) {
  vesk::vesklib::PendingBatch batch;
  batch.hold({1, 2, 3});
  EXPECT_TRUE(batch.due(0));
  uint32_t now = 1000;
  std::vector<uint32_t> waits;
  for (int i = 0; i < 8; ++i) {
    batch.failed(now);
    waits.push_back(batch.secondsLeft(now));
    EXPECT_FALSE(batch.due(now + waits.back() - 1));
    EXPECT_TRUE(batch.due(now + waits.back()));
  }
  const std::vector<uint32_t> expected = {10, 20, 40, 80, 160, 320, 600, 600};
  EXPECT_EQ(waits, expected);
}

// Refusals count only when the answer says the report will never be taken; the third gives it
// up, whatever failed in between.
TEST(PendingBatch, TheThirdRefusalGivesTheReportUp) {
  const auto refused = [](long status) {
    vesk::vesklib::TelemetryPostResult result;
    result.code = CURLE_HTTP_RETURNED_ERROR;
    result.status = status;
    return result.refused();
  };
  for (long status : {400L, 401L, 403L, 404L, 413L, 499L}) EXPECT_TRUE(refused(status)) << status;
  for (long status : {0L, 200L, 399L, 408L, 429L, 500L, 503L})
    EXPECT_FALSE(refused(status)) << status;

  vesk::vesklib::PendingBatch batch;
  batch.hold({1, 2, 3});
  EXPECT_FALSE(batch.failed(100, true));
  EXPECT_FALSE(batch.failed(110, false));
  EXPECT_FALSE(batch.failed(130, true));
  EXPECT_FALSE(batch.empty());
  EXPECT_TRUE(batch.failed(170, true));
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.due(170));
  // A new report starts with none.
  batch.hold({4});
  EXPECT_FALSE(batch.failed(200, true));
}

// The queue holds 1000 events; beyond that the oldest go first, and the next pass says so.
TEST_F(UploadTest, QueueKeepsTheNewestThousand) {
  vesk::test::LogCapture log;
  locked([](TelemetryMgr& m) {
    for (uint32_t i = 0; i < 1001; ++i) {
      m.handleEventWithExtraInfoFunc(3, 6, i, nullptr, nullptr);
    }
    EXPECT_EQ(m.storage().eventCount(), 1000u);
  });
  startThread();
  EXPECT_TRUE(mgr.flushNow(10000, "all"));
  ASSERT_EQ(uploads(), 1u);
  ReportPtr report = unpack_report(server.requests()[0].body);
  ASSERT_EQ(report->n_events, 1000u);
  EXPECT_EQ(report->events[0]->event_arg, 1u);
  EXPECT_EQ(report->events[999]->event_arg, 1000u);
  EXPECT_TRUE(log.contains("accumulated too much events, dropped the 1 oldest"));
}

}  // namespace vesk_telemetry_test
