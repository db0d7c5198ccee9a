// The connect-time history: the page "history.json" fetched with curl from the local HTTP
// server after real measures went through telemetrySendClientTimeInfo, and the writer's rules
// for what a record holds.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ConnectTimeHistory.h"
#include "collector_test_util.h"
#include "http_bridge.h"

namespace vesk_telemetry_test {

namespace {

using vesk::vesklib::ConnectTimeHistory;
using vesk::vesklib::ConnectTimeRecord;
using vesk::vesklib::ConnectTimeWriter;
using namespace std::chrono_literals;

nlohmann::ordered_json fetch(const vesk::test::LoopbackBridge& bridge) {
  std::string body;
  EXPECT_EQ(vesk::test::run_command(
                "curl -s --max-time 5 '" + bridge.url("/vesklib/connect-time/history.json") + "'",
                &body),
            0);
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

nlohmann::ordered_json page(const ConnectTimeHistory& history) {
  nlohmann::ordered_json out;
  history.toJson(out);
  return out;
}

}  // namespace

TEST(ConnectTimeHistory, PageServedByTheLocalServerKeepsTheLastTwenty) {
  TelemetryLibrary library(Collector::Manager);
  vesk::test::LoopbackBridge bridge;
  ASSERT_NE(bridge.port(), 0);
  EXPECT_EQ(fetch(bridge),
            nlohmann::ordered_json::parse(
                R"({"total_connects":0,"returned":0,"capacity":20,"records":[]})"));

  for (int connect = 1; connect <= 25; ++connect) {
    MeasurePtr m = measure();
    m->mark(1);
    g_measure_now += std::chrono::milliseconds(connect);
    m->mark(3);                 // measured from the start
    m->addDuration(4, 1999999ns);
    if (connect == 24) {        // slept: not reported, still in the history
      m->startSleep();
      g_measure_now += 2s;
      m->endSleep();
    }
    if (connect == 25) m->setUserInteraction();
    // The manager reports clean measures only; the history records every one.
    EXPECT_EQ(telemetrySendClientTimeInfo(m.get(), true), connect < 24) << connect;
  }
  EXPECT_EQ(library.report()->n_events, 1u + 23u);  // PROCESS_STARTED and 23 reports
  const nlohmann::ordered_json got = fetch(bridge);
  EXPECT_EQ(got["total_connects"], 25);
  EXPECT_EQ(got["returned"], 20);
  EXPECT_EQ(got["capacity"], 20);
  ASSERT_EQ(got["records"].size(), 20u);
  EXPECT_EQ(got["records"][0]["connect"], 6);
  const nlohmann::ordered_json& last = got["records"][19];
  EXPECT_EQ(last["connect"], 25);
  EXPECT_EQ(last["user_interaction"], true);
  EXPECT_EQ(got["records"][18]["sleep_duration_ms"], 2000);
  EXPECT_EQ(last["total_duration_ms"], 25);
  const nlohmann::ordered_json& from_start = last["phases"][0];
  EXPECT_EQ(from_start["event_id"], 3);
  EXPECT_EQ(from_start["name"], "CONNECT_TIME_ID_CONNECTING_START");
  EXPECT_EQ(from_start["duration_ms"], 25);
  EXPECT_EQ(from_start["direct"], false);
  EXPECT_EQ(from_start["from_event_id"], 1);
  EXPECT_EQ(from_start["from_name"], "CONNECT_TIME_ID_START");
  const nlohmann::ordered_json& own = last["phases"][1];
  EXPECT_EQ(own["duration_ms"], 1);
  EXPECT_EQ(own["direct"], true);
  EXPECT_FALSE(own.contains("from_event_id"));
  EXPECT_FALSE(own.contains("phases"));
  // The keys in the page's order.
  std::string keys;
  for (const auto& item : last.items()) keys += item.key() + " ";
  EXPECT_EQ(keys,
            "connect time timestamp_ms total_duration_ms sleep_duration_ms user_interaction "
            "phases ");
}

TEST(ConnectTimeHistory, RecordRules) {
  ConnectTimeHistory history;
  // Only a first mark: nothing to record.
  MeasurePtr m = measure();
  m->mark(1);
  history.recordConnect(*m);
  EXPECT_EQ(page(history)["total_connects"], 0);

  ConnectTimeRecord record;
  record.timestamp_ms = 1700000000123ull;
  history.add(record);
  EXPECT_EQ(page(history)["records"][0]["time"], "2023-11-14 22:13:20.123 UTC");

  // Nested events become the children of the event they hang off; hanging off a first mark
  // (no pending event) they are dropped.
  ConnectTimeWriter writer;
  auto root = writer.createRootContext();
  auto lost = root->createNested(0);
  writer.writeEvent(*lost, 9, "lost", 1ms, {-1, nullptr});
  writer.endNested(*lost, nullptr);
  writer.writeEvent(*root, 1, "start", std::nullopt, {0, nullptr});
  writer.endNested(*root, std::move(lost));
  writer.writeEvent(*root, 8, "handshake", 4ms, {-1, nullptr});
  auto kept = root->createNested(1);
  writer.writeEvent(*kept, 9, "inner", 2ms, {-1, nullptr});
  writer.endNested(*kept, nullptr);
  writer.writeTotal(*kept, 2ms, std::nullopt);  // nested levels keep their events
  writer.endNested(*root, std::move(kept));
  writer.writeTotal(*root, 4ms, std::nullopt);
  ASSERT_EQ(writer.events().size(), 1u);
  EXPECT_EQ(writer.events()[0].name, "handshake");
  ASSERT_EQ(writer.events()[0].children.size(), 1u);
  EXPECT_EQ(writer.events()[0].children[0].name, "inner");
  EXPECT_EQ(writer.totalMs(), 4u);
}

}  // namespace vesk_telemetry_test
