// The legacy collector with the manager switched off: the bounded queue, the version text, the
// discovery ring, calls without a context or before initialisation, and its "telemetry" thread
// uploading to a local HTTPS service (signature, retry of a refused report, shutdown, the
// disabled state ending the thread).
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>

#include "ClientVersionText.h"
#include "collector_test_util.h"
#include "https_server.h"
#include "telemetry-build-config.h"
#include "vesk-curl.h"

namespace vesk_telemetry_test {

namespace {

using vesk::test::HttpRequest;
using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
namespace testing_hooks = vesk::vesklib::testing;

std::atomic<uint32_t> g_clock{1700000000};
uint32_t legacy_clock() { return g_clock.load(); }

// The module's wall clock under the test's hand for the test's length.
struct LegacyClock {
  LegacyClock() { testing_hooks::legacyTelemetrySetClock(legacy_clock); }
  ~LegacyClock() { testing_hooks::legacyTelemetrySetClock(nullptr); }
};

Proto__ClientNotifications__ClientEventExtraData* network_extra(const char* id) {
  vesk::vesklib::pbs::ExtraDataPtr extra = vesk::vesklib::pbs::telemetryNewExtraData(&g_test_log);
  extra->network_id = heap_text(id);
  return extra.release();
}

}  // namespace

// 512 events fit; the next one pushes out the oldest, whose records are released (the
// sanitizer run sees any leak), while the state still follows every event.
TEST(LegacyTelemetry, FullQueueDropsTheOldest) {
  TelemetryLibrary library(Collector::Legacy);
  for (uint32_t i = 0; i + 1 < TELEMETRY_QUEUE_SIZE; ++i) {
    auto* errors = heap_record(proto__client_notifications__client_errors__init);
    errors->has_general_error = 1;
    errors->has_legacy_errors = 1;
    errors->legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_UNKNOWN;
    telemetry_handle_event_with_extra_data(3, 6, i, errors, network_extra("n"));
  }
  ReportPtr report = library.report();
  ASSERT_EQ(report->n_events, TELEMETRY_QUEUE_SIZE);
  EXPECT_EQ(report->events[0]->event_type, 13);  // PROCESS_STARTED is the oldest
  EXPECT_EQ(report->events[1]->event_arg, 0u);
  telemetry_handle_event(4, 9, 777, nullptr);
  report = library.report();
  ASSERT_EQ(report->n_events, TELEMETRY_QUEUE_SIZE);
  EXPECT_EQ(report->events[0]->event_arg, 0u);  // PROCESS_STARTED gave way
  EXPECT_EQ(report->events[TELEMETRY_QUEUE_SIZE - 1]->event_arg, 777u);
  EXPECT_EQ(report->current_state, 4);
  ASSERT_NE(report->client_error, nullptr);
  EXPECT_EQ(report->client_error->legacy_errors, 12);
}

// Only the first device information counts; "4.2.1" gives 4, 2, 1 and 0; an empty version
// leaves all five version fields unset.
TEST(LegacyTelemetry, DeviceInformationAndVersion) {
  {
    TelemetryLibrary library(Collector::Legacy);
    device_info info{};
    info.device_id = 77;
    std::strcpy(info.client_version_name, "4.2.1");
    std::strcpy(info.device_type, "Linux");
    EXPECT_EQ(telemetry_set_device_info(nullptr, &info), 0);
    device_info second = info;
    std::strcpy(second.client_version_name, "9.9.9.9");
    telemetry_set_device_info(nullptr, &second);
    ReportPtr report = library.report();
    EXPECT_EQ(report->device_id, 77u);
    EXPECT_STREQ(report->client_build_num_str, "4.2.1");
    EXPECT_EQ(report->client_build_number_major, 4u);
    EXPECT_EQ(report->client_build_number_minor, 2u);
    EXPECT_EQ(report->client_build_number_patch, 1u);
    EXPECT_TRUE(report->has_client_build_number_build);
    EXPECT_EQ(report->client_build_number_build, 0u);
    EXPECT_STREQ(report->os_type, "Linux");
  }
  TelemetryLibrary library(Collector::Legacy);
  EXPECT_EQ(library.report()->device_id, 100u);  // until the device says otherwise
  device_info empty{};
  empty.device_id = 78;
  telemetry_set_device_info(nullptr, &empty);
  ReportPtr report = library.report();
  EXPECT_EQ(report->client_build_num_str, nullptr);
  EXPECT_FALSE(report->has_client_build_number_major);
  EXPECT_FALSE(report->has_client_build_number_build);
}

// The version text as the legacy split reads it.
TEST(LegacyTelemetry, VersionTextSplit) {
  struct Case {
    const char* text;
    uint32_t numbers[4];
  };
  const Case cases[] = {
      {"4.2.1", {4, 2, 1, 0}},          {"1.2.3.4.5", {1, 2, 3, 4}},
      {"1..2", {1, 2, 0, 0}},           {"a.7", {0, 7, 0, 0}},
      {" 3x.4", {3, 4, 0, 0}},          {"", {0, 0, 0, 0}},
      {"11111111111111111111.2", {static_cast<uint32_t>(1111111111111111111ll), 0, 0, 0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    uint32_t out[4];
    vesk::vesklib::parseClientVersionLegacy(test.text, out);
    EXPECT_EQ(std::memcmp(out, test.numbers, sizeof(out)), 0)
        << out[0] << "." << out[1] << "." << out[2] << "." << out[3];
  }
}

// Discovery results: at most ten candidates in host byte order, none for a null list.
TEST(LegacyTelemetry, DiscoveryResultsFromTheRing) {
  TelemetryLibrary library(Collector::Legacy);
  library.context();
  sortedPops pops{};
  pops.count = 12;
  for (auto& entry : pops.pops) {
    auto& addr = reinterpret_cast<sockaddr_in&>(entry.address);
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
    entry.rtt_ms = 30;
    entry.country_code[0] = 'D';
    entry.country_code[1] = 'E';
  }
  telemetry_on_dns_pop_discovery(1, true, &pops);
  telemetry_on_dns_pop_discovery(0, false, nullptr);
  ReportPtr report = library.report();
  ASSERT_EQ(report->n_events, 3u);
  const auto* full = report->events[1]->extra_data[0]->dns_pop_discovery_result;
  ASSERT_EQ(full->n_final_pops, 10u);
  EXPECT_EQ(full->final_pops[0]->address, 0xc0000201u);
  EXPECT_EQ(full->final_pops[0]->cc1, static_cast<uint32_t>('D'));
  EXPECT_TRUE(full->behind_edgebox);
  EXPECT_EQ(report->events[2]->extra_data[0]->dns_pop_discovery_result->n_final_pops, 0u);
}

// Before initialisation every call says so and does nothing (each test runs in a process of
// its own under ctest; a run of the whole program initialised the module before).
TEST(LegacyTelemetry, CallsBeforeInitialisationDoNothing) {
  vesk::test::LogCapture log;
  if (telemetry_on_client_event_with_extra_data(35, nullptr, nullptr)) {
    GTEST_SKIP() << "an earlier test of this process initialised the module";
  }
  telemetry_on_connected(nullptr);
  EXPECT_TRUE(log.contains("telemetry_on_connected: telemetry is not initialized"));
  EXPECT_TRUE(log.contains(
      "telemetry_on_client_event_with_extra_data: telemetry is not initialized"));
}

// Without a bound context the connecting hook changes nothing and the module stays usable;
// disabled, events with records are refused and the records stay with the caller.
TEST(LegacyTelemetry, WithoutContextAndDisabled) {
  TelemetryLibrary library(Collector::Legacy);
  vesk::test::LogCapture log;
  telemetry_on_connecting(1, 0, nullptr);
  EXPECT_TRUE(log.contains("telemetry_on_connecting: s_ctx is null"));
  telemetry_on_connected(nullptr);
  EXPECT_EQ(library.report()->n_events, 2u);

  library.context(1);  // telemetry disabled
  Proto__ClientNotifications__ClientEventExtraData* mine = network_extra("mine");
  EXPECT_FALSE(telemetry_on_client_event_with_extra_data(35, nullptr, mine));
  EXPECT_STREQ(mine->network_id, "mine");
  vesk::vesklib::pbs::telemetryFreeExtraData(&g_test_log, mine);
  EXPECT_TRUE(log.contains("Telemetry is disabled, ignoring event 35"));
}

class LegacyUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    vesk_curl_set_ca_file(server.ca_file().c_str());
    telemetry_set_upload_interval(0, 1800);
  }
  void TearDown() override {
    telemetry_set_upload_interval(60, 1800);
    vesk_curl_set_ca_file(nullptr);
  }
  size_t uploads() const { return server.requests().size(); }

  LegacyClock clock;
  HttpsServer server;
};

// The thread sends the packed report as the manager does, signed the same way; a refused
// report is offered again after its wait, and shutdown sends nothing more.
TEST_F(LegacyUpload, UploadsSignedRetriesRefusedReportsAndStopsAtShutdown) {
  int answered = 0;
  server.route("/pub/update", [&answered](const HttpRequest&) {
    HttpResponse response;
    response.status = answered++ == 0 ? 500 : 200;
    return response;
  });
  {
    TelemetryLibrary library(Collector::Legacy);
    // The module's own steering report goes out with the next upload.
    auto* steering = heap_record(proto__client_notifications__client_steering_report__init);
    steering->connected_pop_name = heap_text("fra1");
    EXPECT_FALSE(telemetry_set_steering_report(nullptr));
    EXPECT_TRUE(telemetry_set_steering_report(steering));
    const std::string base = server.url("");
    library.context(3, base.c_str());
    ++g_clock;  // an interval of 0 needs one second since the module's epoch
    ASSERT_TRUE(vesk::test::eventually([&] { return uploads() == 1; }));
    const HttpRequest first = server.requests()[0];
    EXPECT_EQ(first.path, "/pub/update");
    EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
    const std::string authorization = "Authorization: " + first.header("Authorization");
    const std::string seconds = authorization.substr(22, authorization.find('_') - 22);
    EXPECT_EQ(authorization, vesk::vesklib::telemetryAuthorizationLine(
                                 static_cast<uint32_t>(std::stoul(seconds))));
    const std::string text = vesk::test::protoc_decode(
        "proto.client_notifications.ClientNotifications", "client_notifications.proto", first.body);
    EXPECT_NE(text.find("event_type: PROCESS_STARTED"), std::string::npos) << text;
    EXPECT_NE(text.find("connected_pop_name: \"fra1\""), std::string::npos) << text;
    EXPECT_EQ(library.report()->steering_report, nullptr);  // released once packed

    // Refused: offered again once its wait passed, the same bytes.
    const uint64_t attempts = testing_hooks::legacyTelemetryUploadAttempts();
    g_clock += 11;
    ASSERT_TRUE(vesk::test::eventually([&] { return uploads() == 2; }));
    EXPECT_EQ(server.requests()[1].body, first.body);
    EXPECT_GT(testing_hooks::legacyTelemetryUploadAttempts(), attempts);
    telemetry_on_connected(nullptr);
  }
  // The event recorded before shutdown is dropped with the queue, not sent.
  EXPECT_EQ(uploads(), 2u);
}

// A report the service refuses for good (400) is dropped after its offers and said so; the
// next report carries only what was recorded after it.
TEST_F(LegacyUpload, AReportRefusedForGoodIsDroppedAndTheNextGoesOut) {
  std::atomic<int> status{400};
  answer_uploads_with(server, &status);
  vesk::test::LogCapture log;
  TelemetryLibrary library(Collector::Legacy);
  const std::string base = server.url("");
  library.context(3, base.c_str());
  // Three offers, each once its wait has passed on the module's clock; the clock moves on only
  // after the thread took the answer (and its time).
  const auto answered = [&log] {
    size_t n = 0;
    for (const std::string& line : log.lines()) {
      n += line.find("error:the service answered 400") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  for (const uint32_t wait : {1u, 11u, 21u}) {
    const size_t before = answered();
    g_clock += wait;
    ASSERT_TRUE(vesk::test::eventually([&] { return answered() == before + 1; }));
  }
  ASSERT_TRUE(vesk::test::eventually(
      [&] { return log.contains("the service refused the report 3 times, dropped its "); }));
  EXPECT_EQ(server.requests()[2].body, server.requests()[0].body);
  status = 200;
  telemetry_on_connected(nullptr);
  // The clock keeps moving until the thread has taken its time after the drop.
  ASSERT_TRUE(vesk::test::eventually([&] {
    ++g_clock;
    return uploads() >= 4;
  }));
  const std::string text =
      vesk::test::protoc_decode("proto.client_notifications.ClientNotifications",
                                "client_notifications.proto", server.requests()[3].body);
  EXPECT_EQ(text.find("PROCESS_STARTED"), std::string::npos) << text;
  EXPECT_NE(text.find("event_type: CONNECT_SUCCEED"), std::string::npos) << text;
}

// Telemetry state 1 ends the thread for good: later contexts find it still counted as running.
TEST_F(LegacyUpload, DisabledStateEndsTheThread) {
  server.route("/pub/update", HttpResponse{});
  TelemetryLibrary library(Collector::Legacy);
  vesk::test::LogCapture log;
  const std::string base = server.url("");
  VeskContext* ctx = library.context(3, base.c_str());
  vesk_call_callback(ctx, &callbacks::on_telemetry_state_update, 1);
  ASSERT_TRUE(vesk::test::eventually([&] {
    return log.contains("telemetry_proc has been disabled (probably from conf update), finish telemetry");
  }));
  library.context(3, base.c_str());
  EXPECT_TRUE(log.contains("telemetry thread already running"));
  ++g_clock;
  telemetry_on_connected(nullptr);
  EXPECT_EQ(uploads(), 0u);
}

}  // namespace vesk_telemetry_test
