// The in-tunnel report sink against the HTTPS stand-in (its test CA trusted through
// SSL_CERT_FILE): the two uploads as the server received them and protoc reads their bodies,
// the retry schedule (shortened), the refusals that send nothing, a cancel during a wait; in a
// lab, the measures of real probe runs posted to the API's name resolved to a 10.x address.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PingProbe.h"
#include "TracerouteProbe.h"
#include "VeskdCommReport.h"
#include "dem_logs.h"
#include "https_server.h"
#include "probe_lab.h"
#include "run_to_end.h"
#include "tunnel_api_lab.h"

namespace vesk::dem {
namespace {

using test::DemLogs;
using vesk::test::http_answer;
using vesk::test::HttpsServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace telemetry = ::proto::dem_endpoint_telemetry;

constexpr milliseconds kWait1{150};
constexpr milliseconds kWait2{300};

::proto::wan_monitor_dst_stats ping(const std::string& host, std::uint32_t rtt) {
  ::proto::wan_monitor_dst_stats d;
  d.set_destination(host);
  d.set_rtt(rtt);
  d.set_sample_count(3);
  d.set_spm_monitor_type(::proto::icmp);
  d.set_spm_destination_type(::proto::wan_dest);
  return d;
}

Report oneOfEach() {
  Report report;
  report.addProbeResult(2, ping("10.1.0.2", 12), std::nullopt);
  ::proto::dataflow::measures::Measures trace;
  trace.mutable_traceroute()->set_destination("10.1.0.2");
  trace.mutable_traceroute()->set_transport_type(::proto::tunnel);
  report.addProbeResult(2, trace, std::nullopt);
  return report;
}

template <typename Start>
CommResult<bool> run(Start start) {
  return test::runToEnd(start);
}

class VeskdCommReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    // Each request's arrival, and the scripted statuses in turn (the last one repeats).
    server.route("/client_upload", [this](const vesk::test::HttpRequest&) {
      std::lock_guard lock(mutex);
      arrivals.push_back(Clock::now());
      const int status = statuses.empty() ? 200 : statuses.front();
      if (statuses.size() > 1) statuses.erase(statuses.begin());
      return http_answer(status);
    });
  }
  // Loopback is not private: the gate is off unless a test turns it on.
  std::unique_ptr<VeskdCommReport> sink(bool ignorePrivateIp = true,
                                        VeskdCommReport::RetryWaits waits = {milliseconds(0),
                                                                             kWait1, kWait2}) {
    return std::make_unique<VeskdCommReport>(
        0x1234, std::string("host-1"), ignorePrivateIp,
        TunnelApiHost{"127.0.0.1", static_cast<std::uint16_t>(server.port())}, std::move(waits));
  }
  std::vector<Clock::time_point> arrived() {
    std::lock_guard lock(mutex);
    return arrivals;
  }

  HttpsServer server;
  DemLogs logs;
  std::mutex mutex;
  std::vector<int> statuses;
  std::vector<Clock::time_point> arrivals;
};

TEST_F(VeskdCommReportTest, PostsBothReportsAsProtobuf) {
  auto made = sink();
  made->setDemIdentification(0xFFFFFFFF, 77, 9);
  made->setPopId(3);
  const Report report = oneOfEach();
  EXPECT_EQ(run([&] { return made->sendEventsReport(report); }),
            (CommResult<bool>{true, std::nullopt, ""}));
  EXPECT_EQ(run([&] { return made->sendTracerouteReport(report); }),
            (CommResult<bool>{true, std::nullopt, ""}));
  EXPECT_EQ(logs.sink().count("veskd report: OK (200)"), 2u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/client_upload");
    EXPECT_EQ(request.header("Content-Type"), "application/protobuf");
    EXPECT_EQ(request.header("Host"), "127.0.0.1");
  }
  EXPECT_EQ(requests[0].target, "/client_upload?type=Lmm_msg");
  EXPECT_EQ(requests[1].target, "/client_upload?type=Traceroute_measure_msg");
  const std::string lastMile = vesk::test::protoc_decode("proto.tunnel_last_mile_info",
                                                         "notifications.proto", requests[0].body);
  EXPECT_NE(lastMile.find("interface_name: \"VESK\"\n  spm_transport_type: tunnel"),
            std::string::npos)
      << lastMile;
  EXPECT_NE(lastMile.find("account_id: 4294967295\nuser_id: 77\nsite_id: 9\ndevice_name: "
                          "\"host-1\""),
            std::string::npos)
      << lastMile;
  // The account id in the envelope's common fields; the traceroute stamped.
  EXPECT_EQ(vesk::test::protoc_decode("proto.dataflow.measures.Measures",
                                      "proto/dataflow/measures/measures.proto", requests[1].body),
            R"(common {
  account_id: 4294967295
}
probe_measure {
  traceroutes {
    interface: "VESK"
    destination: "10.1.0.2"
    transport_type: tunnel
    pop_id: 3
    site_id: 9
    device_name: "host-1"
    user_id: 77
    device_id: 4660
  }
}
)");
}

// Every attempt waits its turn after the previous one has ended; a 200 ends the series.
TEST_F(VeskdCommReportTest, RetriesOnTheScheduleUntilAccepted) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::size_t attempts;
    CommResult<bool> result;
  };
  const std::vector<Case> cases = {
      {"503 three times",
       {503},
       3,
       {false, telemetry::DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX,
        "veskd report: Server error HTTP status 503"}},
      {"201 three times",
       {201},
       3,
       {false, telemetry::DEM_FAILURE_REASON_UNEXPECTED_HTTP_STATUS,
        "veskd report: Unexpected HTTP status 201"}},
      {"503, then 200", {503, 200}, 2, {true, std::nullopt, ""}},
  };
  auto made = sink();
  made->setDemIdentification(5, 77, std::nullopt);
  const Report report = oneOfEach();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      statuses = c.statuses;
      arrivals.clear();
    }
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(run([&] { return made->sendEventsReport(report); }), c.result);
    const auto at = arrived();
    ASSERT_EQ(at.size(), c.attempts);
    EXPECT_LT(at[0] - start, kWait1);
    EXPECT_GE(at[1] - at[0], kWait1);
    if (c.attempts == 3) {
      EXPECT_GE(at[2] - at[1], kWait2);
    }
  }
  EXPECT_EQ(
      logs.sink().count("HTTP request failed: reason=DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX, "
                        "message=veskd report: Server error HTTP status 503"),
      4u);
}

// What sends nothing: a refused API host (every attempt), an exchange that fails, a report that
// cannot be built (no or too large an id), a period without a traceroute.
TEST_F(VeskdCommReportTest, RefusalsSendNothing) {
  const Report report = oneOfEach();
  auto gated = sink(false);
  gated->setDemIdentification(5, 77, std::nullopt);
  const std::string notPrivate = "skip report sending - not a private IP";
  EXPECT_EQ(run([&] { return gated->sendEventsReport(report); }),
            (CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_PUBLIC_IP, notPrivate}));
  EXPECT_EQ(logs.sink().count(notPrivate), 3u);
  EXPECT_EQ(server.connections(), 0);

  HttpsServer closed;
  ASSERT_TRUE(closed.start());
  const auto closedPort = static_cast<std::uint16_t>(closed.port());
  closed.stop();
  VeskdCommReport unreachable(1, std::nullopt, true, {"127.0.0.1", closedPort},
                              {milliseconds(0), milliseconds(1)});
  unreachable.setDemIdentification(5, 77, std::nullopt);
  const CommResult<bool> failed = run([&] { return unreachable.sendEventsReport(report); });
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.failureReason, telemetry::DEM_FAILURE_REASON_NO_HTTP_RESPONSE);
  EXPECT_TRUE(failed.message.starts_with("veskd report: send failed: ")) << failed.message;
  EXPECT_EQ(logs.sink().count(failed.message), 2u);

  auto made = sink();
  EXPECT_EQ(run([&] { return made->sendEventsReport(report); }),
            (CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET, ""}));
  EXPECT_EQ(run([&] { return made->sendTracerouteReport(report); }),
            (CommResult<bool>{true, std::nullopt, ""}));
  made->setDemIdentification(5, std::nullopt, std::nullopt);
  EXPECT_EQ(run([&] { return made->sendEventsReport(report); }),
            (CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_USER_ID_NOT_SET, ""}));
  // An account id the last-mile report cannot hold: that report is not sent, the traceroute
  // report (whose envelope holds 64 bits) is.
  made->setDemIdentification(0x100000005, 77, std::nullopt);
  EXPECT_EQ(run([&] { return made->sendEventsReport(report); }),
            (CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED, ""}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(run([&] { return made->sendTracerouteReport(report); }),
            (CommResult<bool>{true, std::nullopt, ""}));
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_NE(
      vesk::test::protoc_decode("proto.dataflow.measures.Measures",
                                "proto/dataflow/measures/measures.proto", server.requests()[0].body)
          .find("account_id: 4294967301\n"),
      std::string::npos);
  made->setDemIdentification(5, 77, std::nullopt);
  const Report empty;
  EXPECT_EQ(run([&] { return made->sendEventsReport(empty); }),
            (CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_EMPTY_REPORT, ""}));
  EXPECT_EQ(run([&] { return made->sendTracerouteReport(empty); }),
            (CommResult<bool>{true, std::nullopt, ""}));
  EXPECT_EQ(server.requests().size(), 1U);
}

// The JSON text is logged (and built) only at trace level, and a device name that is not UTF-8
// costs the report nothing: the body carries the name's bytes, the log line U+FFFD.
TEST_F(VeskdCommReportTest, TheJsonLineOnlyAtTraceLevel) {
  auto made = std::make_unique<VeskdCommReport>(
      1, std::string("host-\xff"), true,
      TunnelApiHost{"127.0.0.1", static_cast<std::uint16_t>(server.port())});
  made->setDemIdentification(5, 77, std::nullopt);
  const Report report = oneOfEach();
  const auto jsonLines = [&] {
    std::vector<std::string> found;
    for (const auto& line : logs.sink().lines()) {
      if (line.text.starts_with("{")) found.push_back(line.text);
    }
    return found;
  };
  spdlog::get("comm")->set_level(spdlog::level::debug);
  EXPECT_TRUE(run([&] { return made->sendEventsReport(report); }).value);
  EXPECT_TRUE(jsonLines().empty());
  spdlog::get("comm")->set_level(spdlog::level::trace);
  EXPECT_TRUE(run([&] { return made->sendEventsReport(report); }).value);
  EXPECT_TRUE(run([&] { return made->sendTracerouteReport(report); }).value);
  const auto lines = jsonLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"device_name\": \"host-\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"probe_measure\""), std::string::npos);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  ::proto::tunnel_last_mile_info posted;
  ASSERT_TRUE(posted.ParsePartialFromString(requests[1].body));
  EXPECT_EQ(posted.device_name(), "host-\xff");
}

// A cancel from another thread ends the wait at once; the next send runs normally.
TEST_F(VeskdCommReportTest, ACancelDuringAWaitEndsTheSend) {
  statuses = {503, 200};
  auto made = sink(true, {milliseconds(0), std::chrono::seconds(60)});
  made->setDemIdentification(5, 77, std::nullopt);
  const Report report = oneOfEach();
  std::thread canceller([&] {
    ASSERT_TRUE(vesk::test::eventually([&] { return arrived().size() == 1; }));
    // The wait starts once the answer has been read; a cancel before then has no effect.
    ASSERT_TRUE(vesk::test::eventually([&] {
      return logs.sink().count(
                 "HTTP request failed: reason=DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX, "
                 "message=veskd report: Server error HTTP status 503") == 1;
    }));
    std::this_thread::sleep_for(milliseconds(50));
    made->cancel();
  });
  const Clock::time_point start = Clock::now();
  const CommResult<bool> result = run([&] { return made->sendEventsReport(report); });
  canceller.join();
  EXPECT_EQ(result, (CommResult<bool>{false, std::nullopt, ""}));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(arrived().size(), 1u);

  auto quick = sink(true, {milliseconds(0)});
  quick->setDemIdentification(5, 77, std::nullopt);
  quick->cancel();  // no wait pending: nothing to end
  EXPECT_TRUE(run([&] { return quick->sendEventsReport(report); }).value);
  EXPECT_EQ(arrived().size(), 2u);
}

// The daemon's own schedule: the second attempt 10 s after the first, and a third still to
// come (its wait of 30 s is cut short here).
TEST_F(VeskdCommReportTest, TheDefaultScheduleWaitsTenThenThirtySeconds) {
  statuses = {503};
  auto made = std::make_unique<VeskdCommReport>(
      0x1234, std::string("host-1"), true,
      TunnelApiHost{"127.0.0.1", static_cast<std::uint16_t>(server.port())});
  made->setDemIdentification(5, 77, std::nullopt);
  const Report report = oneOfEach();
  std::atomic<bool> returned{false};
  bool pendingAfterTheSecond = false;
  std::thread canceller([&] {
    EXPECT_TRUE(
        vesk::test::eventually([&] { return arrived().size() == 2; }, std::chrono::seconds(15)));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the send's state then is measured
    pendingAfterTheSecond = !returned.load();
    made->cancel();
  });
  const CommResult<bool> result = run([&] { return made->sendEventsReport(report); });
  returned = true;
  canceller.join();
  EXPECT_TRUE(pendingAfterTheSecond);
  EXPECT_EQ(result, (CommResult<bool>{false, std::nullopt, ""}));
  const auto at = arrived();
  ASSERT_EQ(at.size(), 2U);
  EXPECT_GE(at[1] - at[0], std::chrono::seconds(10));
  EXPECT_LT(at[1] - at[0], std::chrono::seconds(12));
}

// Real resolution: with the gate on, only the name that resolves to one private address is
// posted to; a public address or two addresses connect nothing, on every attempt.
TEST(VeskdCommReportGate, OnlyOnePrivateAddressIsPostedTo) {
  DemLogs logs;
  test::TunnelApiLab lab("drep");
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  lab.server().route("/client_upload", http_answer(200));
  const Report report = oneOfEach();
  struct Case {
    const char* host;
    bool posted;
  };
  for (const Case c :
       {Case{"public.test", false}, Case{"two.test", false}, Case{"api.test", true}}) {
    SCOPED_TRACE(c.host);
    VeskdCommReport sink(1, std::nullopt, false, {c.host, lab.port()},
                         {milliseconds(0), milliseconds(1), milliseconds(1)});
    sink.setDemIdentification(5, 77, std::nullopt);
    CommResult<bool> result;
    lab.runClient([&] { result = run([&] { return sink.sendEventsReport(report); }); });
    EXPECT_EQ(result.value, c.posted) << result.message;
    if (!c.posted) {
      EXPECT_EQ(result.failureReason, telemetry::DEM_FAILURE_REASON_PUBLIC_IP);
    }
  }
  EXPECT_EQ(lab.server().connections(), 1);
  EXPECT_EQ(lab.server().requests().size(), 1u);
  EXPECT_EQ(logs.sink().count("skip report sending - not a private IP"), 6u);
  EXPECT_EQ(logs.sink().count("Invalid amount of IP addresses (expected 1, got 2)"), 3u);
}

// Real probe runs in the lab: a ping and a traceroute of the server from the client, their
// results in a report, posted to the API's name, which dnsmasq answers with the server's 10.x
// address, so the private-address gate lets it through.
class ReportLab : public test::ProbeLabTest {};

TEST_F(ReportLab, ProbeResultsArePostedToThePrivateApi) {
  VESK_NEED_LAB(lab);
  buildLab(0, false);
  auto dns = serveDns({{"api.test", test::kServerAddress}});
  startLoopWith(*dns);
  vesk::test::HttpsServerOptions options;
  options.names = {"api.test"};
  options.address = "0.0.0.0";
  options.netns = server.netns();
  HttpsServer api(options);
  api.route("/client_upload", http_answer(200));
  ASSERT_TRUE(api.start());
  setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1);

  const ProbeResult pinged = run<PingProbe>(test::destination(test::kServerAddress, proto::icmp));
  const ProbeResult traced =
      run<TracerouteProbe>(test::destination(test::kServerAddress, proto::traceroute));
  ASSERT_TRUE(pinged && pinged->index() == 1);
  ASSERT_TRUE(traced && traced->index() == 0);
  Report report;
  report.addProbeResult(::proto::internet, *pinged, std::string("02-00-00-00-00-01"));
  report.addProbeResult(::proto::internet, *traced, std::nullopt);

  VeskdCommReport made(42, std::string("lab-host"), false,
                       {"api.test", static_cast<std::uint16_t>(api.port())});
  made.setDemIdentification(5, 77, 9);
  made.setPopId(3);
  const auto send = [&](auto member) {
    return boost::asio::co_spawn(context.ioContext(), (made.*member)(report),
                                 boost::asio::use_future)
        .get();
  };
  EXPECT_TRUE(send(&VeskdCommReport::sendEventsReport).value);
  EXPECT_TRUE(send(&VeskdCommReport::sendTracerouteReport).value);

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/client_upload?type=Lmm_msg");
  EXPECT_EQ(requests[0].header("Host"), "api.test");
  const std::string lastMile = vesk::test::protoc_decode("proto.tunnel_last_mile_info",
                                                         "notifications.proto", requests[0].body);
  for (const std::string expected :
       {"destination: \"10.1.0.2\"\n    packet_loss: 0\n    rtt: ",
        "spm_transport_type: internet\n  mac_address: \"02:00:00:00:00:01\"",
        "interface_name: \"VESK\"\naccount_id: 5\nuser_id: 77\nsite_id: 9\n"
        "device_name: \"lab-host\"\ndevice_connection_origin: DEVICE_CONNECTION_ORIGIN_CLIENT"}) {
    EXPECT_NE(lastMile.find(expected), std::string::npos) << expected << "\n" << lastMile;
  }
  EXPECT_EQ(requests[1].target, "/client_upload?type=Traceroute_measure_msg");
  const std::string measures =
      vesk::test::protoc_decode("proto.dataflow.measures.Measures",
                                "proto/dataflow/measures/measures.proto", requests[1].body);
  for (const std::string expected :
       {"common {\n  account_id: 5\n}", "interface: \"internet\"", "destination: \"10.1.0.2\"",
        "pop_id: 3\n", "site_id: 9\n", "device_name: \"lab-host\"", "user_id: 77\n",
        "ip: 167837698", "device_id: 42\n"}) {
    EXPECT_NE(measures.find(expected), std::string::npos) << expected << "\n" << measures;
  }
}

}  // namespace
}  // namespace vesk::dem
