// The configuration action and the telemetry publisher through their tasks on virtual time:
// which runs fetch which document, what reaches the module's callback and the telemetry sink,
// and the resets that make the next run fetch the probing configuration again.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientCommTelemetry.h"
#include "GetConfigAction.h"
#include "Task.h"
#include "TelemetryPublisher.h"
#include "virtual_actions.h"

namespace vesk::dem {

namespace {

using test::VirtualGetConfig;
using test::VirtualPublisher;

using namespace std::chrono_literals;
using test::VirtualClock;
namespace telemetry = ::proto::dem_endpoint_telemetry;

// A configuration source with a scripted office information; counts its fetches.
class ScriptedSource final : public ICommConfig {
 public:
  boost::asio::awaitable<CommResult<bool>> getDemConfig(OfficeInfo& info) override {
    ++officeFetches;
    if (!officeOk) {
      co_return CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_CONFIG_FETCH_FAILED,
                                 "office down"};
    }
    info = office;
    co_return CommResult<bool>{true, std::nullopt, ""};
  }
  boost::asio::awaitable<CommResult<bool>> getSpmConfig(
      proto::SyntheticProbingConfig& config) override {
    ++spmFetches;
    if (!spmOk) {
      co_return CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_CONFIG_PARSE_FAILED,
                                 "bad config"};
    }
    config.set_enabled(true);
    config.set_report_interval(300);
    co_return CommResult<bool>{true, std::nullopt, ""};
  }
  void reset() override { ++resets; }
  void setTunnelApiIgnorePrivateIp(bool ignore) override { ignorePrivateIp = ignore; }

  OfficeInfo office;
  bool officeOk = true;
  bool spmOk = true;
  int officeFetches = 0;
  int spmFetches = 0;
  int resets = 0;
  bool ignorePrivateIp = false;
};

class GetConfigTest : public test::VirtualTimeTest {
 protected:
  GetConfigTest() {
    source->office.revision = 5;
    source->office.site_id = 7;
  }
  // Starts the task and serves virtual time to the end of `seconds`.
  void runFor(std::int64_t seconds) {
    const std::int64_t until = VirtualClock::seconds() + seconds;
    ASSERT_TRUE(runUntil([&] { return VirtualClock::seconds() >= until; }));
  }
  void stop() {
    task.requestStop();
    ASSERT_TRUE(runUntil([&] { return action.isStopped(); }, 0s));
  }
  std::vector<std::string> eventTypes() const {
    std::vector<std::string> types;
    for (const auto& message : sent) {
      types.push_back(telemetry::DemEventType_Name(message.event().event_type()) + "/" +
                      telemetry::DemEventResult_Name(message.event().result()));
    }
    return types;
  }

  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  test::RecordedTelemetry recorded;
  std::vector<ClientCommTelemetry::Message>& sent = recorded.sent;
  std::vector<Config> delivered;
  VirtualGetConfig action{ctx, source, 60,
                          [this](const Config& config) { delivered.push_back(config); },
                          recorded.sink};
  Task task{action};
};

TEST_F(GetConfigTest, FetchesTheProbingConfigurationOnlyWhenItMayHaveChanged) {
  task.start();
  runFor(1);  // the first run, at once
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].hasOfficeInfo);
  EXPECT_TRUE(delivered[0].hasSpmConfig);
  EXPECT_EQ(delivered[0].officeInfo.revision, 5u);
  EXPECT_EQ(delivered[0].spmConfig.report_interval(), 300u);
  EXPECT_EQ(eventTypes(),
            std::vector<std::string>{"DEM_EVENT_TYPE_SPM_CONFIG/DEM_EVENT_RESULT_SUCCESS"});

  runFor(60);  // same revision and site: the office information only
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_TRUE(delivered[1].hasOfficeInfo);
  EXPECT_FALSE(delivered[1].hasSpmConfig);
  EXPECT_EQ(source->officeFetches, 2);
  EXPECT_EQ(source->spmFetches, 1);
  EXPECT_EQ(sent.size(), 1u);

  source->office.site_id = 8;  // a site change fetches again
  runFor(60);
  EXPECT_EQ(source->spmFetches, 2);
  source->office.revision = 6;  // so does a revision change
  runFor(60);
  EXPECT_EQ(source->spmFetches, 3);
  runFor(60);
  EXPECT_EQ(source->spmFetches, 3);
  action.resetRevision();  // as on a tunnel-state change
  runFor(60);
  EXPECT_EQ(source->spmFetches, 4);
  EXPECT_EQ(source->officeFetches, 6);

  // A changed interval applies after the wait in progress.
  action.setInterval(120);
  runFor(60);
  EXPECT_EQ(source->officeFetches, 7);
  runFor(60);
  EXPECT_EQ(source->officeFetches, 7);
  runFor(60);
  EXPECT_EQ(source->officeFetches, 8);

  // A stop resets the source and forgets the revision: the next start fetches both.
  stop();
  EXPECT_EQ(source->resets, 1);
  EXPECT_EQ(logs.sink().count("Stopping GetConfigAction"), 1u);
  task.start();
  runFor(1);
  EXPECT_EQ(source->spmFetches, 5);
  stop();
}

TEST_F(GetConfigTest, FailuresAreReportedAndFetchedAgain) {
  source->officeOk = false;
  task.start();
  runFor(1);
  EXPECT_TRUE(delivered.empty());  // nothing delivered, nothing logged by setValue
  EXPECT_EQ(eventTypes(),
            std::vector<std::string>{"DEM_EVENT_TYPE_DEM_CONFIG/DEM_EVENT_RESULT_FAILURE"});
  EXPECT_EQ(sent[0].event().error_msg(), "office down");
  EXPECT_EQ(source->spmFetches, 0);

  source->officeOk = true;
  source->spmOk = false;
  runFor(60);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].hasOfficeInfo);
  EXPECT_FALSE(delivered[0].hasSpmConfig);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].event().event_type(), telemetry::DEM_EVENT_TYPE_SPM_CONFIG);
  EXPECT_EQ(sent[1].event().failure_reason(), telemetry::DEM_FAILURE_REASON_CONFIG_PARSE_FAILED);

  source->spmOk = true;  // nothing changed, but the failed fetch was not remembered
  runFor(60);
  EXPECT_EQ(source->spmFetches, 2);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_TRUE(delivered[1].hasSpmConfig);
  EXPECT_EQ(logs.sink().count("SetValue: " + fmt::format("{}", delivered[1].officeInfo) + " " +
                              delivered[1].spmConfig.DebugString()),
            1u);
  stop();
}

TEST_F(GetConfigTest, NeverFetchedIsNotARevision) {
  // "-1" reads as all bits set and there is no site id: still fetched on the first run.
  source->office.revision = ~0ULL;
  source->office.site_id.reset();
  task.start();
  runFor(1);
  EXPECT_EQ(source->spmFetches, 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].hasSpmConfig);
  stop();
}

TEST_F(GetConfigTest, WithoutTelemetryAndWithAPrivateIpSwitch) {
  recorded.sink.reset();  // the sink is gone: no event, nothing else changes
  action.setTunnelApiIgnorePrivateIp(true);
  EXPECT_TRUE(source->ignorePrivateIp);
  task.start();
  runFor(1);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(sent.empty());
  stop();
}

TEST(ProbingConfigText, ShowsEnabledIntervalAndDestinations) {
  proto::SyntheticProbingConfig config;
  EXPECT_EQ(probingConfigText(config), "enabled: false, report_interval_secs: 0 destinations:\n");
  config.set_enabled(true);
  config.set_report_interval(300);
  auto* ping = config.add_destinations();
  ping->set_host("a.example");
  ping->set_monitor_type(proto::icmp);
  ping->set_transport(proto::tunnel);
  ping->set_interval_user(30);
  auto* tcp = config.add_destinations();
  tcp->set_host("b.example");
  tcp->set_monitor_type(proto::tcp);
  tcp->set_interval_user(60);
  tcp->set_dst_port_ho(443);
  config.add_predefined_destinations()->set_host("hidden.example");
  EXPECT_EQ(
      probingConfigText(config),
      fmt::format("enabled: true, report_interval_secs: 300 destinations:\n"
                  "host: a.example, monitor_type: {} transport_type: {} interval_secs: 30 "
                  "port: 0\n"
                  "host: b.example, monitor_type: {} transport_type: {} interval_secs: 60 "
                  "port: 443",
                  int(proto::icmp), int(proto::tunnel), int(proto::tcp), int(proto::internet)));
}

using TelemetryPublisherTest = test::VirtualTimeTest;

TEST_F(TelemetryPublisherTest, SendsPeriodicSnapshots) {
  std::vector<std::int64_t> at;
  bool accept = true;
  ClientCommTelemetry sink(
      [&](const ClientCommTelemetry::Message& message) {
        EXPECT_EQ(message.trigger(), telemetry::DEM_TELEMETRY_TRIGGER_PERIODIC);
        at.push_back(VirtualClock::seconds());
        return accept;
      },
      [] {
        return StateSnapshot{0, false, true};
      });
  VirtualPublisher publisher(ctx, sink, 600);
  Task task(publisher);
  task.start();
  ASSERT_TRUE(runUntil([] { return VirtualClock::seconds() >= 1300; }, 2000s));
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 600, 1200}));
  accept = false;
  ASSERT_TRUE(runUntil([] { return VirtualClock::seconds() >= 1801; }, 2000s));
  EXPECT_EQ(logs.sink().count("Failed sending periodic telemetry"), 2u);  // sink and publisher
  task.requestStop();
  ASSERT_TRUE(runUntil([&] { return publisher.isStopped(); }, 0s));
  EXPECT_EQ(logs.sink().count("Stopping TelemetryPublisher"), 1u);
}

}  // namespace
}  // namespace vesk::dem
