// The configuration action over the real in-tunnel source: a started task fetches from the HTTPS
// stand-in in a lab namespace, its name resolved by dnsmasq, on the action's exact schedule (the
// test clock stands still while an exchange is in flight). Every run fetches the office
// information, the probing configuration follows only on a revision change, a failure or a new
// start, and the outcomes reach the telemetry sink as the client daemon would get them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClientCommTelemetry.h"
#include "GetConfigAction.h"
#include "Task.h"
#include "VeskdCommConfig.h"
#include "https_server.h"
#include "tunnel_api_lab.h"
#include "virtual_actions.h"
#include "virtual_time.h"

namespace vesk::dem::test {

// The action on the test clock, counting its runs: while one is in flight the clock stands still.
// Named outside any anonymous namespace: the framework's coroutine frames hold it.
struct TunnelGetConfig final : GetConfigAction {
  using GetConfigAction::GetConfigAction;
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "GetConfigAction";

  boost::asio::awaitable<std::optional<Config>> workImpl() {
    ++inRun;
    std::optional<Config> config = co_await GetConfigAction::workImpl();
    --inRun;
    ++runs;
    co_return config;
  }

  int inRun = 0;  // the loop thread's only
  int runs = 0;
};

namespace {

using namespace std::chrono_literals;
using vesk::test::http_answer;
namespace telemetry = ::proto::dem_endpoint_telemetry;

vesk::test::HttpResponse officeInfo(const std::string& revision) {
  return http_answer(200, fmt::format(R"({{"acc": 7, "revision_dem": "{}", "gw_ip": "10.0.0.1",
                                           "enable_dem_in_office_mode": true, "user_id": "42",
                                           "site_id": "9"}})",
                                      revision));
}

vesk::test::HttpResponse demConfiguration(int reportInterval) {
  return http_answer(200, fmt::format(R"({{"proto.SyntheticProbingConfig": {{"enabled": true,
      "report_interval": {}, "destinations": [{{"host": "probe.test", "monitor_type": "ping",
      "transport": "tunnel", "interval_user": 60}}]}}}})",
                                      reportInterval));
}

// One event as the client daemon would read it.
std::string eventText(const ClientCommTelemetry::Message& message) {
  const telemetry::DemEventTelemetry& event = message.event();
  std::string text = telemetry::DemEventType_Name(event.event_type()) + " " +
                     telemetry::DemEventResult_Name(event.result());
  if (event.has_failure_reason()) {
    text += " " + telemetry::DemFailureReason_Name(event.failure_reason());
  }
  if (event.has_error_msg()) text += ": " + event.error_msg();
  return text;
}

class ConfigThroughTheTunnel : public VirtualTimeTest {
 protected:
  // The action over the real source for `host`, its deliveries and its telemetry.
  struct Fetching {
    Fetching(DualContext& ctx, const std::string& host, std::uint16_t port)
        : action(
              ctx, std::make_shared<VeskdCommConfig>(false, TunnelApiHost{host, port}), 60,
              [this](Config config) {
                delivered.push_back(std::move(config));
                deliveredAt.push_back(VirtualClock::seconds());
              },
              recorded.sink) {}

    std::vector<std::string> events() const {
      std::vector<std::string> texts;
      for (const auto& message : recorded.sent) texts.push_back(eventText(message));
      return texts;
    }

    RecordedTelemetry recorded;
    std::vector<Config> delivered;
    std::vector<std::int64_t> deliveredAt;
    TunnelGetConfig action;
    Task task{action};
  };

  // Serves the context until the action has completed `runs` runs; the runs themselves are
  // served in real time.
  bool serveRuns(Fetching& fetching, int runs) {
    return runVirtual(
        ctx.ioContext(), [&] { return fetching.action.runs >= runs; }, 120s,
        [&] { return fetching.action.inRun > 0; });
  }
  void stop(Fetching& fetching) {
    fetching.task.requestStop();
    ASSERT_TRUE(runVirtual(
        ctx.ioContext(), [&] { return fetching.action.isStopped(); }, 0s));
  }
  // The targets the stand-in was asked for since `from`.
  std::vector<std::string> targets(std::size_t from = 0) {
    std::vector<std::string> asked;
    const auto requests = lab.server().requests();
    for (std::size_t i = from; i < requests.size(); ++i) asked.push_back(requests[i].target);
    return asked;
  }

  TunnelApiLab lab{"dgca"};
};

TEST_F(ConfigThroughTheTunnel, FetchesOnEveryRunAndTheConfigurationOnAChange) {
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  lab.server().route("/office_info", officeInfo("12"));
  lab.server().route("/dem_configuration.json", demConfiguration(300));
  const std::vector<std::string> both = {"/office_info", "/dem_configuration.json"};
  const std::vector<std::string> officeOnly = {"/office_info"};
  const std::string spmSuccess = "DEM_EVENT_TYPE_SPM_CONFIG DEM_EVENT_RESULT_SUCCESS";

  lab.runClient([&] {
    Fetching fetching(ctx, "api.test", lab.port());
    auto& delivered = fetching.delivered;
    fetching.task.start();

    // The first run fetches both; the success of the probing configuration is an event, that of
    // the office information is not.
    ASSERT_TRUE(serveRuns(fetching, 1));
    EXPECT_EQ(targets(), both);
    ASSERT_EQ(delivered.size(), 1u) << ::testing::PrintToString(fetching.events());
    EXPECT_TRUE(delivered[0].hasOfficeInfo);
    EXPECT_TRUE(delivered[0].hasSpmConfig);
    EXPECT_EQ(delivered[0].officeInfo.revision, 12u);
    EXPECT_EQ(delivered[0].officeInfo.site_id, 9u);
    EXPECT_EQ(delivered[0].spmConfig.report_interval(), 300u);
    ASSERT_EQ(delivered[0].spmConfig.destinations_size(), 1);
    EXPECT_EQ(delivered[0].spmConfig.destinations(0).host(), "probe.test");
    EXPECT_EQ(fetching.events(), std::vector<std::string>{spmSuccess});

    // The same revision: the office information only.
    std::size_t seen = targets().size();
    ASSERT_TRUE(serveRuns(fetching, 2));
    EXPECT_EQ(targets(seen), officeOnly);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[1].hasOfficeInfo);
    EXPECT_FALSE(delivered[1].hasSpmConfig);

    // A new revision brings the new configuration.
    lab.server().route("/office_info", officeInfo("13"));
    lab.server().route("/dem_configuration.json", demConfiguration(600));
    seen = targets().size();
    ASSERT_TRUE(serveRuns(fetching, 3));
    EXPECT_EQ(targets(seen), both);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_TRUE(delivered[2].hasSpmConfig);
    EXPECT_EQ(delivered[2].officeInfo.revision, 13u);
    EXPECT_EQ(delivered[2].spmConfig.report_interval(), 600u);

    // A refused configuration: the office information still arrives, the failure is an event,
    // and the next run asks again although the revision stays.
    lab.server().route("/office_info", officeInfo("14"));
    lab.server().route("/dem_configuration.json", http_answer(404));
    ASSERT_TRUE(serveRuns(fetching, 4));
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_TRUE(delivered[3].hasOfficeInfo);
    EXPECT_FALSE(delivered[3].hasSpmConfig);
    lab.server().route("/dem_configuration.json", demConfiguration(600));
    seen = targets().size();
    ASSERT_TRUE(serveRuns(fetching, 5));
    EXPECT_EQ(targets(seen), both);
    ASSERT_EQ(delivered.size(), 5u);
    EXPECT_TRUE(delivered[4].hasSpmConfig);

    // A refused office information: nothing delivered, no configuration asked for.
    lab.server().route("/office_info", http_answer(404));
    seen = targets().size();
    ASSERT_TRUE(serveRuns(fetching, 6));
    EXPECT_EQ(targets(seen), officeOnly);
    EXPECT_EQ(delivered.size(), 5u);

    const std::string spmRefused =
        "DEM_EVENT_TYPE_SPM_CONFIG DEM_EVENT_RESULT_FAILURE "
        "DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX: "
        "veskd get config(/dem_configuration.json): Client error HTTP status 404";
    const std::string officeRefused =
        "DEM_EVENT_TYPE_DEM_CONFIG DEM_EVENT_RESULT_FAILURE "
        "DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX: "
        "veskd get config(/office_info): Client error HTTP status 404";
    EXPECT_EQ(fetching.events(), (std::vector<std::string>{spmSuccess, spmSuccess, spmRefused,
                                                           spmSuccess, officeRefused}));
    // One run a minute, exactly, with the exchanges in between.
    EXPECT_EQ(fetching.deliveredAt, (std::vector<std::int64_t>{0, 60, 120, 180, 240}));

    // A stop forgets the revision: after the next start both are fetched again.
    stop(fetching);
    lab.server().route("/office_info", officeInfo("14"));
    seen = targets().size();
    fetching.task.start();
    ASSERT_TRUE(serveRuns(fetching, 7));
    EXPECT_EQ(targets(seen), both);
    ASSERT_EQ(delivered.size(), 6u);
    EXPECT_TRUE(delivered[5].hasSpmConfig);
    stop(fetching);
  });
}

// A name that resolves to a public address is never connected: the refusal reaches the sink as
// a failed office information, and nothing is delivered.
TEST_F(ConfigThroughTheTunnel, APublicAddressIsRefusedAndReported) {
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  lab.server().route("/office_info", officeInfo("12"));

  lab.runClient([&] {
    Fetching fetching(ctx, "public.test", lab.port());
    fetching.task.start();
    ASSERT_TRUE(serveRuns(fetching, 2));
    stop(fetching);
    EXPECT_TRUE(fetching.delivered.empty());
    const std::string refused =
        "DEM_EVENT_TYPE_DEM_CONFIG DEM_EVENT_RESULT_FAILURE DEM_FAILURE_REASON_PUBLIC_IP: "
        "skip get configuration - not a private IP";
    EXPECT_EQ(fetching.events(), (std::vector<std::string>{refused, refused}));
  });
  EXPECT_EQ(lab.server().connections(), 0);
}

}  // namespace
}  // namespace vesk::dem::test
