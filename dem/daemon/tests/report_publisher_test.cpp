// The report publisher through its task on virtual time, over a scripted sink: one hand-off and
// upload per period, the telemetry events, what arrives during an upload, and the measures it
// keeps for the next period (identification unknown, an upload that reached nobody).
#include <gtest/gtest.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ReportPublisher.h"
#include "Task.h"
#include "VeskdCommReport.h"
#include "https_server.h"
#include "mockCommReport.h"
#include "test_support.h"
#include "virtual_actions.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using test::VirtualClock;
using test::VirtualReportPublisher;
namespace telemetry = ::proto::dem_endpoint_telemetry;

// What the sink was handed, per send: the second, the kind and the destinations in order.
struct Sent {
  std::int64_t second;
  std::string kind;
  std::vector<std::string> destinations;
  bool operator==(const Sent&) const = default;
};

std::vector<std::string> destinationsOf(const Report& report, bool traceroutes) {
  std::vector<std::string> names;
  if (traceroutes) {
    for (const auto& m : report.traceroutes()) names.push_back(m.traceroute().destination());
  } else {
    for (const auto& e : report.tunnelStats()) names.push_back(e.destinations(0).destination());
    for (const auto& e : report.internetStats()) names.push_back(e.destinations(0).destination());
  }
  return names;
}

class ScriptedSink final : public ICommReport {
 public:
  struct Shared {
    std::vector<Sent> sent;
    std::deque<CommResult<bool>> results;  // then success
    std::chrono::seconds uploadTime{0};
    int cancels = 0;
    std::vector<std::string> calls;
  };
  explicit ScriptedSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<CommResult<bool>> sendEventsReport(const Report& report) override {
    co_return co_await send(report, "report");
  }
  boost::asio::awaitable<CommResult<bool>> sendTracerouteReport(const Report& report) override {
    co_return co_await send(report, "traceroute");
  }
  void cancel() override { ++shared_->cancels; }
  void setDemIdentification(std::uint64_t account, std::optional<std::uint64_t> user,
                            std::optional<std::uint64_t> site) override {
    shared_->calls.push_back("identification " + std::to_string(account) + " " +
                             std::to_string(user.value_or(0)) + " " +
                             std::to_string(site.value_or(0)));
  }
  void setDeviceId(std::uint64_t id) override {
    shared_->calls.push_back("device " + std::to_string(id));
  }
  void setPopId(std::uint32_t id) override {
    shared_->calls.push_back("pop " + std::to_string(id));
  }
  void setTunnelApiIgnorePrivateIp(bool ignore) override {
    shared_->calls.push_back(std::string("ignore ") + (ignore ? "true" : "false"));
  }

 private:
  boost::asio::awaitable<CommResult<bool>> send(const Report& report, std::string kind) {
    shared_->sent.push_back(
        Sent{VirtualClock::seconds(), kind, destinationsOf(report, kind == "traceroute")});
    if (shared_->uploadTime.count() > 0) {
      boost::asio::basic_waitable_timer<VirtualClock> timer(
          co_await boost::asio::this_coro::executor);
      timer.expires_after(shared_->uploadTime);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (shared_->results.empty()) co_return CommResult<bool>{true, std::nullopt, ""};
    CommResult<bool> result = shared_->results.front();
    shared_->results.pop_front();
    co_return result;
  }
  std::shared_ptr<Shared> shared_;
};

class RecordingTelemetry final : public ICommTelemetry {
 public:
  bool sendPeriodicTelemetry() override { return true; }
  bool sendSdpUpdateEvent() override { return true; }
  bool sendReportEvent(bool ok, std::optional<DemFailureReason> reason,
                       const std::string& error) override {
    return record("REPORT", ok, reason, error);
  }
  bool sendTracerouteReportEvent(bool ok, std::optional<DemFailureReason> reason,
                                 const std::string& error) override {
    return record("REPORT_TRACEROUTE", ok, reason, error);
  }
  bool sendDemConfigEvent(bool, std::optional<DemFailureReason>, const std::string&) override {
    return true;
  }
  bool sendSpmConfigEvent(bool, std::optional<DemFailureReason>, const std::string&) override {
    return true;
  }
  std::vector<std::string> events;  // read once the publisher's runs are over
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return events;
  }

 private:
  bool record(const std::string& type, bool ok, std::optional<DemFailureReason> reason,
              const std::string& error) {
    std::lock_guard lock(mutex_);
    events.push_back(type + (ok ? " ok" : " failed") +
                     (reason ? " " + telemetry::DemFailureReason_Name(*reason) : "") +
                     (error.empty() ? "" : " " + error));
    return true;
  }
  std::mutex mutex_;
};

::proto::wan_monitor_dst_stats stats(const std::string& host) {
  ::proto::wan_monitor_dst_stats d;
  d.set_destination(host);
  d.set_sample_count(3);
  return d;
}

::proto::dataflow::measures::Measures trace(const std::string& host) {
  ::proto::dataflow::measures::Measures m;
  m.mutable_traceroute()->set_destination(host);
  return m;
}

class ReportPublisherTest : public test::VirtualTimeTest {
 protected:
  void runFor(std::int64_t seconds) {
    const std::int64_t until = VirtualClock::seconds() + seconds;
    ASSERT_TRUE(runUntil([&] { return VirtualClock::seconds() >= until; }));
  }
  // A probe result at that second of the test, on the loop (where the probes add them).
  void resultAt(std::int64_t second, const Report::Result& result) {
    auto timer = std::make_shared<boost::asio::basic_waitable_timer<VirtualClock>>(ctx.ioContext());
    timer->expires_at(
        VirtualClock::time_point(std::chrono::seconds(VirtualClock::kOrigin + second)));
    timer->async_wait([this, timer, result](const boost::system::error_code&) {
      current->addProbeResult(2, result, std::nullopt);
    });
  }

  std::shared_ptr<ScriptedSink::Shared> shared = std::make_shared<ScriptedSink::Shared>();
  std::shared_ptr<RecordingTelemetry> events = std::make_shared<RecordingTelemetry>();
  std::unique_ptr<Report> current = std::make_unique<Report>();
  int handoffs = 0;
  VirtualReportPublisher publisher{ctx, std::make_unique<ScriptedSink>(shared), 60,
                                   [this] {
                                     ++handoffs;
                                     return std::exchange(current, std::make_unique<Report>());
                                   },
                                   events};
  Task task{publisher};
};

TEST_F(ReportPublisherTest, OneUploadPerPeriodAndWhatArrivesMeanwhileGoesNext) {
  publisher.setDemIdentification(5, 77, 9);
  shared->uploadTime = 5s;
  resultAt(10, stats("a"));
  resultAt(20, trace("t1"));
  resultAt(62, stats("during-upload"));  // while the period of second 60 is being uploaded
  resultAt(130, trace("t2"));
  task.start();
  runFor(1);  // the first run at once, with nothing collected
  EXPECT_EQ(logs.sink().count("Empty report (ignore sending)"), 1u);
  EXPECT_EQ(logs.sink().count("Empty traceroute report (ignore sending)"), 1u);
  EXPECT_TRUE(shared->sent.empty());
  EXPECT_TRUE(events->events.empty());

  runFor(190);
  EXPECT_EQ(shared->sent, (std::vector<Sent>{{60, "report", {"a"}},
                                             {65, "traceroute", {"t1"}},
                                             {120, "report", {"during-upload"}},
                                             {180, "traceroute", {"t2"}}}));
  EXPECT_EQ(events->events, (std::vector<std::string>{"REPORT ok", "REPORT_TRACEROUTE ok",
                                                      "REPORT ok", "REPORT_TRACEROUTE ok"}));
  EXPECT_EQ(logs.sink().count("Empty traceroute report (ignore sending)"), 2u);  // 0, 120
  EXPECT_EQ(logs.sink().count("Empty report (ignore sending)"), 2u);             // 0, 180
  EXPECT_EQ(handoffs, 4);
  EXPECT_TRUE(current->isEmpty());

  // A new interval counts from the wait after the next run.
  publisher.setInterval(100);
  resultAt(200, stats("b"));
  resultAt(250, stats("c"));
  runFor(150);
  EXPECT_EQ(shared->sent.back(), (Sent{340, "report", {"c"}}));
}

TEST_F(ReportPublisherTest, AFailedReportDoesNotStopTheTracerouteAndIsDropped) {
  publisher.setDemIdentification(5, 77, 9);
  shared->results = {{false, telemetry::DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX,
                      "veskd report: Server error HTTP status 503"},
                     {false, telemetry::DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX, "x"}};
  current->addProbeResult(2, stats("a"), std::nullopt);
  current->addProbeResult(2, trace("t1"), std::nullopt);
  task.start();
  runFor(61);
  EXPECT_EQ(events->events,
            (std::vector<std::string>{
                "REPORT failed DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX veskd report: Server "
                "error HTTP status 503",
                "REPORT_TRACEROUTE failed DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX x"}));
  EXPECT_EQ(logs.sink().count("failed sending report"), 1u);
  EXPECT_EQ(logs.sink().count("failed sending traceroute report"), 1u);
  // Refused by the server: not sent again.
  EXPECT_EQ(shared->sent.size(), 2u);
}

// While nobody is identified the measures wait (the sink's refusal is still reported, and so is
// each traceroute report that waits, with the id it waits for); once known, they go out with the
// next period's.
TEST_F(ReportPublisherTest, MeasuresWaitForTheIdentification) {
  const CommResult<bool> noAccount{false, telemetry::DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET, ""};
  const CommResult<bool> noUser{false, telemetry::DEM_FAILURE_REASON_USER_ID_NOT_SET, ""};
  shared->results = {noAccount, noAccount, noUser};
  current->addProbeResult(2, stats("a"), std::nullopt);
  current->addProbeResult(2, trace("t1"), std::nullopt);
  resultAt(30, stats("b"));
  resultAt(90, stats("c"));
  resultAt(90, trace("t2"));
  task.start();
  runFor(61);
  publisher.setDemIdentification(5, std::nullopt, std::nullopt);
  runFor(60);
  publisher.setDemIdentification(5, 77, std::nullopt);
  runFor(60);
  EXPECT_EQ(shared->sent, (std::vector<Sent>{{0, "report", {"a"}},
                                             {60, "report", {"a", "b"}},
                                             {120, "report", {"a", "b", "c"}},
                                             {180, "report", {"a", "b", "c"}},
                                             {180, "traceroute", {"t1", "t2"}}}));
  EXPECT_EQ(events->events, (std::vector<std::string>{
                                "REPORT failed DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET",
                                "REPORT_TRACEROUTE failed DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET",
                                "REPORT failed DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET",
                                "REPORT_TRACEROUTE failed DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET",
                                "REPORT failed DEM_FAILURE_REASON_USER_ID_NOT_SET",
                                "REPORT_TRACEROUTE failed DEM_FAILURE_REASON_USER_ID_NOT_SET",
                                "REPORT ok", "REPORT_TRACEROUTE ok"}));
  EXPECT_EQ(logs.sink().count("Traceroute report kept until the user is known"), 3u);
  runFor(60);
  EXPECT_EQ(shared->sent.size(), 5u);  // sent, so not kept
}

// An upload that reached nobody gets one more try with the next period's measures; after a
// second such failure only that period's own measures are tried again.
TEST_F(ReportPublisherTest, AnUploadThatReachedNobodyIsTriedOnceMore) {
  publisher.setDemIdentification(5, 77, 9);
  const CommResult<bool> noServer{false, telemetry::DEM_FAILURE_REASON_NO_HTTP_RESPONSE,
                                  "veskd report: send failed: Connection refused"};
  const CommResult<bool> notPrivate{false, telemetry::DEM_FAILURE_REASON_PUBLIC_IP,
                                    "skip report sending - not a private IP"};
  shared->results = {noServer, notPrivate, noServer};
  current->addProbeResult(2, stats("a"), std::nullopt);
  resultAt(30, stats("b"));
  resultAt(90, stats("c"));
  resultAt(150, stats("d"));
  task.start();
  runFor(181);
  EXPECT_EQ(shared->sent, (std::vector<Sent>{{0, "report", {"a"}},
                                             {60, "report", {"a", "b"}},
                                             {120, "report", {"b", "c"}},
                                             {180, "report", {"c", "d"}}}));
  runFor(60);
  EXPECT_EQ(shared->sent.size(), 4u);
}

TEST_F(ReportPublisherTest, StopCancelsTheSinkAndSettersReachIt) {
  publisher.setDemIdentification(5, 77, std::nullopt);
  publisher.setDeviceId(0x1234);
  publisher.setPopId(3);
  publisher.setTunnelApiIgnorePrivateIp(true);
  EXPECT_EQ(shared->calls, (std::vector<std::string>{"identification 5 77 0", "device 4660",
                                                     "pop 3", "ignore true"}));
  task.start();
  runFor(1);
  task.requestStop();
  ASSERT_TRUE(runUntil([&] { return publisher.isStopped(); }, 0s));
  EXPECT_EQ(logs.sink().count("Stopping ReportPublisher"), 1u);
  EXPECT_EQ(shared->cancels, 1);
}

// Stand-alone: the publisher over the file sink rewrites both result files each period with the
// text it logged.
TEST_F(ReportPublisherTest, StandAloneResultFilesEachPeriod) {
  vesk::test::TempDir dir;
  int taken = 0;
  VirtualReportPublisher files(
      ctx,
      std::make_unique<mockCommReport>(42, std::string("lab-host"), dir.file("result.json"),
                                       dir.file("result_traceroute.json")),
      60,
      [&] {
        ++taken;
        auto report = std::make_unique<Report>();
        report->addProbeResult(2, stats("period-" + std::to_string(taken)), std::nullopt);
        if (taken != 2)
          report->addProbeResult(2, trace("t-" + std::to_string(taken)), std::nullopt);
        return report;
      },
      events);
  files.setDemIdentification(5, 77, 9);
  Task filesTask(files);
  filesTask.start();
  for (int period = 1; period <= 3; ++period) {
    SCOPED_TRACE(period);
    runFor(period == 1 ? 1 : 60);
    std::vector<std::string> json;
    for (const auto& line : logs.sink().lines()) {
      if (line.level == spdlog::level::debug && line.text.starts_with("{"))
        json.push_back(line.text);
    }
    const std::string lastMile = vesk::test::read_file(dir.file("result.json"));
    EXPECT_NE(lastMile.find("period-" + std::to_string(period)), std::string::npos);
    EXPECT_EQ(lastMile, json.at(period == 3 ? 3 : 2 * (period - 1)));
    // The second period has no traceroute: its file keeps the first period's.
    const std::string traceroutes = vesk::test::read_file(dir.file("result_traceroute.json"));
    EXPECT_EQ(traceroutes, json.at(period == 1 ? 1 : period == 2 ? 1 : 4));
  }
  filesTask.requestStop();
  ASSERT_TRUE(runUntil([&] { return files.isStopped(); }, 0s));
}

// The publisher over the in-tunnel sink on the module's real loop thread, against the HTTPS
// stand-in that refuses every upload: three posts and one REPORT failure event; a stop during
// the wait before the second post ends the run with nothing more posted.
TEST(ReportPublisherUpload, RefusedPostsAndAStopDuringTheWait) {
  test::DemLogs logs;
  vesk::test::HttpsServer server;
  ASSERT_TRUE(server.start());
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  server.route("/client_upload", vesk::test::http_answer(503));
  const TunnelApiHost api{"127.0.0.1", static_cast<std::uint16_t>(server.port())};
  struct Case {
    const char* name;
    VeskdCommReport::RetryWaits waits;
    std::size_t posts;
    bool stopDuringWait;
  };
  for (const Case& c : {Case{"three refusals", {0ms, 50ms, 100ms}, 3, false},
                        Case{"stop in the wait", {0ms, 3600s}, 1, true}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    const std::string refused =
        "HTTP request failed: reason=DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX, message=veskd "
        "report: Server error HTTP status 503";
    const std::size_t refusedBefore = logs.sink().count(refused);
    DualContext context;
    context.run();
    auto events = std::make_shared<RecordingTelemetry>();
    auto report = std::make_unique<Report>();
    report->addProbeResult(2, stats("a"), std::nullopt);
    auto publisher = std::make_unique<ReportPublisher>(
        context, std::make_unique<VeskdCommReport>(1, std::nullopt, true, api, c.waits), 3600,
        [&report] { return std::exchange(report, std::make_unique<Report>()); }, events);
    publisher->setDemIdentification(5, 77, 9);
    Task task(*publisher);
    task.start();
    if (c.stopDuringWait) {
      ASSERT_TRUE(
          vesk::test::eventually([&] { return logs.sink().count(refused) > refusedBefore; }));
    } else {
      ASSERT_TRUE(vesk::test::eventually([&] { return events->seen().size() == 1; }));
      EXPECT_EQ(events->seen()[0],
                "REPORT failed DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX veskd report: Server "
                "error HTTP status 503");
    }
    task.requestStop();
    ASSERT_TRUE(vesk::test::eventually([&] { return publisher->isStopped(); }, 5s));
    releaseOnLoop(std::move(publisher));
    context.stop();
    EXPECT_EQ(server.requests().size() - before, c.posts);
  }
}

}  // namespace
}  // namespace vesk::dem
