// Connect-time measurements as the manager reports them: the ClientTimeInformation tree the
// writer builds from real TimeMeasure objects (durations, names, nested measures), the event
// that carries it and keeps it alive, and the measures that are not reported.
#include <chrono>
#include <mutex>

#include "ConnectTimeHistory.h"
#include "TelemetryClientTimeWriter.h"
#include "collector_test_util.h"

namespace vesk_telemetry_test {

namespace {

using vesk::vesklib::TelemetryMgr;
using vesk::vesklib::TelemetryClientTimeWriter;
using namespace std::chrono_literals;

}  // namespace

// Elements in order, whole milliseconds rounded down, names only when asked, and the total.
TEST(ClientTimeWriter, RealMeasureBecomesTheTree) {
  MeasurePtr m = measure();
  m->mark(1);                     // CONNECT_TIME_ID_START: no duration, not reported
  m->addDuration(4, 1500us);      // NAT64_CHECK
  g_measure_now += 2900us;
  m->mark(8);                     // TUNNEL_HANDSHAKE, 2.9 ms after the start
  m->addDuration(1000, 3ms);      // an id without a name
  for (bool names : {false, true}) {
    SCOPED_TRACE(names);
    TelemetryClientTimeWriter writer(names);
    m->write(writer);
    ASSERT_NE(writer.root(), nullptr);
    const auto& info = writer.root()->message();
    ASSERT_EQ(info.n_list, 3u);
    EXPECT_EQ(info.list[0]->event_id, 4u);
    EXPECT_EQ(info.list[0]->duration_ms, 1u);
    EXPECT_EQ(info.list[1]->event_id, 8u);
    EXPECT_EQ(info.list[1]->duration_ms, 2u);
    EXPECT_EQ(info.list[2]->event_id, 1000u);
    EXPECT_EQ(info.total_duration_ms, 2u);
    EXPECT_STREQ(info.list[0]->event_name, names ? "CONNECT_TIME_ID_NAT64_CHECK" : "");
    EXPECT_STREQ(info.list[2]->event_name, "");  // unnamed ids stay unnamed
    EXPECT_EQ(info.list[0]->start_time_epoch_ms, 0u);
  }
}

// The writer's nesting, driven as a measure with sub-measures drives it: the element that holds
// a sub-measure carries its own list and total; a second event without endNested replaces the
// first; a foreign context is ignored.
TEST(ClientTimeWriter, NestedMeasuresAndReplacedElements) {
  TelemetryClientTimeWriter writer(true);
  auto root = writer.createRootContext();
  writer.writeEvent(*root, 3, "first", 5ms, {-1, nullptr});
  writer.writeEvent(*root, 5, "second", 7ms, {-1, nullptr});  // the first is never appended
  auto nested = root->createNested(0);
  EXPECT_EQ(nested->getLevel(), 1);
  writer.writeEvent(*nested, 9, "inner", 2ms, {-1, nullptr});
  writer.endNested(*nested, nullptr);
  writer.writeTotal(*nested, 2ms, std::nullopt);
  writer.endNested(*root, std::move(nested));
  writer.writeTotal(*root, 7ms, std::nullopt);

  // A context of another writer is not this writer's: nothing happens with it.
  vesk::vesklib::ConnectTimeWriterContext foreign(0);
  writer.writeEvent(foreign, 11, "foreign", 1ms, {-1, nullptr});
  writer.endNested(foreign, nullptr);
  const auto& info = writer.root()->message();
  ASSERT_EQ(info.n_list, 1u);
  EXPECT_EQ(info.list[0]->event_id, 5u);
  ASSERT_NE(info.list[0]->submodule, nullptr);
  ASSERT_EQ(info.list[0]->submodule->n_list, 1u);
  EXPECT_EQ(info.list[0]->submodule->list[0]->event_id, 9u);
  EXPECT_EQ(info.list[0]->submodule->total_duration_ms, 2u);
  EXPECT_EQ(info.total_duration_ms, 7u);
  // The packed tree reads back with protoc.
  const std::string text = vesk::test::protoc_decode("proto.client_time.ClientTimeInformation",
                                                     "client_time.proto", pack(&info));
  EXPECT_NE(text.find("event_name: \"inner\""), std::string::npos) << text;
}

// The report: a CLIENT_TIME_INFO event whose record points into the tree the event keeps
// alive; measures with sleep or user interaction are not reported.
TEST(ClientTimeWriter, ManagerReportsCleanMeasuresOnly) {
  std::mutex lock;
  TelemetryMgr mgr(&g_test_log, &lock);
  MeasurePtr m = measure();
  m->mark(1);
  m->addDuration(20, 12ms);
  std::vector<uint8_t> packed;
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_FALSE(mgr.sendClientTimeInfo(nullptr, true));
    EXPECT_TRUE(mgr.sendClientTimeInfo(m.get(), true));
  }
  m.reset();  // the event no longer needs the measure
  packed = mgr.storage().packData();
  ReportPtr report = unpack_report(packed);
  ASSERT_EQ(report->n_events, 1u);
  EXPECT_EQ(report->events[0]->event_type, 29);
  ASSERT_EQ(report->events[0]->n_extra_data, 1u);
  const auto* info = report->events[0]->extra_data[0]->client_time_info;
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, PROTO__CLIENT_TIME__CLIENT_TIME_CATEGORY__CATEG_CONNECT_TIME);
  ASSERT_EQ(info->n_list, 1u);
  EXPECT_EQ(info->list[0]->duration_ms, 12u);
  EXPECT_STREQ(info->list[0]->event_name, "CONNECT_TIME_ID_AUTH_DONE");

  vesk::test::LogCapture log;
  MeasurePtr slept = measure();
  slept->mark(1);
  slept->startSleep();
  g_measure_now += 1s;
  slept->endSleep();
  MeasurePtr waited = measure();
  waited->mark(1);
  waited->setUserInteraction();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_FALSE(mgr.sendClientTimeInfo(slept.get(), true));
  EXPECT_FALSE(mgr.sendClientTimeInfo(waited.get(), true));
  EXPECT_TRUE(log.contains("ignoring TimeMeasure as it includes sleep time"));
  EXPECT_TRUE(log.contains("ignoring TimeMeasure as it includes user interaction"));
  EXPECT_EQ(mgr.storage().eventCount(), 1u);
}

}  // namespace vesk_telemetry_test
