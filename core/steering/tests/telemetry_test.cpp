#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HeapRecords.h"
#include "ScopeGuard.h"
#include "SteeringSegment.h"
#include "steering-telemetry.h"
#include "steering_test_util.h"

namespace {

using steering_test::TelemetrySink;
using vesk::test::LogCapture;

std::string only_event(const TelemetrySink& sink, int type) {
  auto events = sink.events();
  EXPECT_EQ(events.size(), 1u);
  if (events.size() != 1) return "";
  EXPECT_EQ(events[0].type, type);
  return events[0].text();
}

// protoc's text of a message as it appears nested one level deeper.
std::string indented(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out += "  " + text.substr(start, end - start + 1);
    start = end + 1;
  }
  return out;
}

steering_candidate candidate(const char* ip, const char* name, uint8_t retries) {
  steering_candidate c{};
  inet_pton(AF_INET, ip, c.ipv4);
  std::strcpy(c.name, name);
  std::strcpy(c.country_code, "DE");
  c.rtt = 23;
  c.pop_penalty = 4;
  c.pop_load_penalty = 6;
  c.final_penalty = 40;
  c.weighted_penalty = 0.25;
  c.pop_status = 1;
  c.probe_retry_count = retries;
  for (int i = 0; i < STEERING_MAX_PROBE_RETRIES; ++i) c.probe_rtt_per_retry[i] = 20 + i;
  return c;
}

TEST(SteeringReports, SegmentReportCarriesTheIdAndTheFallback) {
  struct Case {
    uint32_t id;
    const char* url;
    int code;
    int kind;
    std::string text;
  } cases[] = {
      {0, nullptr, 0, STEERING_REPORT_DEFAULT_FB,
       "segment_report {\n  id: 0\n  default_fb: true\n}\n"},
      {0, "", 0, STEERING_REPORT_OUTDATED_FB,
       "segment_report {\n  id: 0\n  outdated_fb: true\n}\n"},
      {0, nullptr, 0, STEERING_REPORT_HARDCODED_FB,
       "segment_report {\n  id: 0\n  hardcoded_fb: true\n}\n"},
      {7, "https://s.test/a.json", 74, STEERING_REPORT_INVALID_FILE,
       "segment_report {\n  id: 7\n  uuid: \"0b7e\"\n  url: \"https://s.test/a.json\"\n"
       "  server_error_code: 74\n  invalid_file: true\n}\n"},
      {7, nullptr, 0, STEERING_REPORT_EXTERNAL_FB,
       "segment_report {\n  id: 7\n  uuid: \"0b7e\"\n}\n"},
  };
  for (const Case& c : cases) {
    TelemetrySink sink;
    SteeringArgs args;
    args.segment_id = c.id;
    args.segment_uuid = "0b7e";  // a uuid goes out only with a segment id
    steering_telemetry_send_segment_report(&args, c.url, c.code, c.kind);
    EXPECT_EQ(only_event(sink, 23), c.text);
  }
  TelemetrySink sink;
  LogCapture log;
  steering_telemetry_send_segment_report(nullptr, nullptr, 0, 0);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(log.contains("Invalid params"));
}

TEST(SteeringReports, GeoinfoReportSetsOnlyWhatIsGiven) {
  struct Case {
    const char* url;
    int code;
    int timeout;
    int kind;
    std::string text;
  } cases[] = {
      {"https://g.test/pub/getMyLocation", 28, 5, STEERING_REPORT_NONE,
       "geoinfo_report {\n  url: \"https://g.test/pub/getMyLocation\"\n  server_error_code: 28\n"
       "  timeout_sec: 5\n}\n"},
      {nullptr, 0, 0, STEERING_REPORT_INVALID_FILE, "geoinfo_report {\n  invalid_file: true\n}\n"},
      {nullptr, 0, 0, STEERING_REPORT_EXTERNAL_FB, "geoinfo_report {\n  external_fb: true\n}\n"},
      {nullptr, 0, 0, STEERING_REPORT_OUTDATED_FB, "geoinfo_report {\n  outdated_fb: true\n}\n"},
      {nullptr, 0, 0, STEERING_REPORT_HARDCODED_FB, "geoinfo_report {\n  hardcoded_fb: true\n}\n"},
      {nullptr, 0, 0, STEERING_REPORT_DEFAULT_FB, "geoinfo_report {\n}\n"},
  };
  for (const Case& c : cases) {
    TelemetrySink sink;
    steering_telemetry_send_geoinfo_report(c.url, c.code, c.timeout, c.kind);
    EXPECT_EQ(only_event(sink, 23), c.text);
  }
}

TEST(SteeringReports, CountryLimitationsReportTakesTheCallersUrl) {
  TelemetrySink sink;
  Proto__ClientNotifications__ClientCountryLimitationsReport report;
  proto__client_notifications__client_country_limitations_report__init(&report);
  report.url = vesk::vesklib::pbs::heapCopyText("https://l.test/country_limitation.json");
  report.has_server_error_code = true;
  report.server_error_code = 404;
  report.has_hardcoded_fb = report.hardcoded_fb = true;
  steering_telemetry_send_country_limitations_report(&report);
  EXPECT_EQ(report.url, nullptr);
  EXPECT_EQ(only_event(sink, 23),
            "country_limitations_report {\n  url: \"https://l.test/country_limitation.json\"\n"
            "  server_error_code: 404\n  hardcoded_fb: true\n}\n");

  // Refused by telemetry: the url is released with the record, and cleared in the caller's.
  sink.refuse();
  report.url = vesk::vesklib::pbs::heapCopyText("https://l.test/other.json");
  steering_telemetry_send_country_limitations_report(&report);
  EXPECT_EQ(report.url, nullptr);
}

class CandidatesReport : public ::testing::Test {
 protected:
  void SetUp() override {
    args_.segment_id = 9;
    args_.candidates_per_location = 2;
    args_.country_prioritise_max_rtt = 80;
    args_.country_preferred_max_rtt_diff = 15;
    args_.distance_weight_0_to_100 = -3;
    args_.penalty_ms_to_distance_km = 100;
    args_.connected_pop_name = "fra1";
    args_.connected_pop_ip = "203.0.113.9";
    location_.bonus_rtt = 12;
  }
  SteeringArgs args_;
  GeoInfo client_{"DE", 50.11, 8.68};
  SteeringLocation location_;
};

TEST_F(CandidatesReport, CarriesArgumentsCandidatesAndTheirRetries) {
  steering_candidate list[] = {candidate("203.0.113.9", "fra1", 1),
                               candidate("203.0.113.10", "", 12),
                               candidate("198.51.100.4", "ams2", 0)};
  list[1].location = &location_;
  list[1].is_private = true;
  list[1].country_code[0] = '\0';
  list[2].probe_rtt_per_retry[0] = -1;
  TelemetrySink sink;
  steering_telemetry_send_candidates_report(&args_, &client_, 5, list, 3);
  const std::string text = only_event(sink, 23);
  const std::string expected = R"(steering_report {
  segment_id: 9
  geoinfo {
    country_code: "DE"
    latitude: 50.11
    longitude: 8.68
  }
  final_pops {
    address: "203.0.113.9"
    name: "fra1"
    country_code: "DE"
    rtt: 23
    pop_penalty: 4
    pop_load_penalty: 6
    location_bonus: 0
    final_penalty: 40
    weighted_penalty: 0.25
    pop_status: 1
    is_private: false
    probe_retry_count: 1
  }
  final_pops {
    address: "203.0.113.10"
    rtt: 23
    pop_penalty: 4
    pop_load_penalty: 6
    location_bonus: 12
    final_penalty: 40
    weighted_penalty: 0.25
    pop_status: 1
    is_private: true
    probe_retry_count: 12
    probe_rtt_per_retry: 20
    probe_rtt_per_retry: 21
    probe_rtt_per_retry: 22
    probe_rtt_per_retry: 23
    probe_rtt_per_retry: 24
    probe_rtt_per_retry: 25
    probe_rtt_per_retry: 26
    probe_rtt_per_retry: 27
  }
  final_pops {
    address: "198.51.100.4"
    name: "ams2"
    country_code: "DE"
    rtt: 23
    pop_penalty: 4
    pop_load_penalty: 6
    location_bonus: 0
    final_penalty: 40
    weighted_penalty: 0.25
    pop_status: 1
    is_private: false
  }
  steering_args {
    candidates_per_location: 2
    num_candidates: 5
    country_prioritise_max_rtt: 80
    country_preferred_max_rtt_diff: 15
    distance_weight_0_to_100: -3
    penalty_ms_to_distance_km: 100
    is_sa_pop_selection_flow: false
  }
  has_private_pops: true
}
)";
  // Outside the PoP selection the connected PoP is never sent.
  EXPECT_EQ(text, expected);
}

TEST_F(CandidatesReport, WithoutCandidatesAndInThePopSelection) {
  args_.is_sa_pop_selection_flow = true;
  TelemetrySink sink;
  steering_telemetry_send_candidates_report(&args_, &client_, 5, nullptr, 0);
  const std::string text = only_event(sink, 23);
  EXPECT_NE(text.find("geoinfo {"), std::string::npos) << text;
  EXPECT_NE(text.find("steering_args {"), std::string::npos) << text;
  EXPECT_NE(text.find("is_sa_pop_selection_flow: true"), std::string::npos) << text;
  EXPECT_NE(text.find("has_private_pops: false"), std::string::npos) << text;
  EXPECT_EQ(text.find("final_pops"), std::string::npos) << text;
  EXPECT_NE(text.find("connected_pop_name: \"fra1\"\n  connected_pop_ip: \"203.0.113.9\""),
            std::string::npos)
      << text;

  TelemetrySink quiet;
  steering_telemetry_send_candidates_report(&args_, nullptr, 5, nullptr, 0);
  EXPECT_TRUE(quiet.events().empty());
}

TEST_F(CandidatesReport, LegacyTelemetryKeepsACopyOfItsOwn) {
  steering_candidate list[] = {candidate("203.0.113.9", "fra1", 3)};
  TelemetrySink legacy(false);
  steering_telemetry_send_candidates_report(&args_, &client_, 1, list, 1);
  const std::string sent = only_event(legacy, 23);
  ASSERT_EQ(legacy.kept_reports().size(), 1u);
  // The same report, as an object of its own: both owners release theirs (the sanitizer runs
  // check that neither is released twice).
  EXPECT_EQ(sent, "steering_report {\n" + indented(legacy.kept_reports()[0]) + "}\n");
  EXPECT_NE(legacy.kept_reports()[0].find("probe_retry_count: 3"), std::string::npos);

  legacy.refuse();
  LogCapture log;
  steering_telemetry_send_candidates_report(&args_, &client_, 1, list, 1);
  EXPECT_TRUE(log.contains("Failed to send steering_report event"));
}

TEST_F(CandidatesReport, AllocationFailuresSendNothingAndLeakNothing) {
  steering_candidate list[] = {candidate("203.0.113.9", "fra1", 3),
                               candidate("203.0.113.10", "fra2", 2)};
  // Every allocation of the build in turn fails; the first count that succeeds sends.
  long needed = -1;
  for (long succeeding = 0; succeeding < 64 && needed < 0; ++succeeding) {
    TelemetrySink sink;
    LogCapture log;
    {
      vesk::vesklib::pbs::testing::failHeapAllocationsAfter(succeeding);
      ScopeGuard restore([] { vesk::vesklib::pbs::testing::failHeapAllocationsAfter(-1); });
      steering_telemetry_send_candidates_report(&args_, &client_, 2, list, 2);
    }
    if (!sink.events().empty()) {
      needed = succeeding;
    } else {
      EXPECT_TRUE(log.contains("failed")) << succeeding;
    }
  }
  EXPECT_GT(needed, 10);
}

TEST(SteeringEvents, EachEventWithItsGuard) {
  {
    TelemetrySink sink;
    steering_telemetry_send_manual_pop_event("203.0.113.9");
    EXPECT_EQ(only_event(sink, 24), "manual_pop: \"203.0.113.9\"\n");
    LogCapture log;
    steering_telemetry_send_manual_pop_event("");
    steering_telemetry_send_manual_pop_event(nullptr);
    EXPECT_TRUE(log.contains("No address to report"));
    EXPECT_EQ(sink.events().size(), 1u);
  }
  {
    TelemetrySink sink;
    GeoInfo old_geo("US", 40.713, -74.006);
    GeoInfo new_geo("DE", 52.52, 13.405);
    steering_telemetry_send_geo_info_update_event(&old_geo, &new_geo);
    EXPECT_EQ(only_event(sink, 25),
              "geoinfo_update {\n  geoinfo_old {\n    country_code: \"US\"\n    latitude: 40.713\n"
              "    longitude: -74.006\n  }\n  geoinfo_new {\n    country_code: \"DE\"\n"
              "    latitude: 52.52\n    longitude: 13.405\n  }\n}\n");
    GeoInfo invalid;
    steering_telemetry_send_geo_info_update_event(&invalid, &new_geo);
    EXPECT_EQ(sink.events().back().text().find("geoinfo_old"), std::string::npos);
    LogCapture log;
    steering_telemetry_send_geo_info_update_event(&old_geo, &invalid);
    EXPECT_TRUE(log.contains("No new geo info to report"));
    EXPECT_EQ(sink.events().size(), 2u);
  }
  {
    TelemetrySink sink;
    steering_telemetry_send_location_prohibited_event("CN", "US", "sjc1");
    EXPECT_EQ(only_event(sink, 26),
              "location_prohibited {\n  client_country_code: \"CN\"\n  pop_country_code: \"US\"\n"
              "  pop_name: \"sjc1\"\n}\n");
    LogCapture log;
    steering_telemetry_send_location_prohibited_event("CN", "", "sjc1");
    steering_telemetry_send_location_prohibited_event(nullptr, "US", "sjc1");
    EXPECT_TRUE(log.contains("Missing info for report"));
    EXPECT_EQ(sink.events().size(), 1u);
  }
  {
    TelemetrySink sink;
    steering_telemetry_send_segment_update_event(3, 7, "", "0b7e");
    EXPECT_EQ(only_event(sink, 27),
              "segment_update {\n  segment_id_old: 3\n  segment_id_new: 7\n"
              "  segment_uuid_new: \"0b7e\"\n}\n");
  }
  {
    TelemetrySink sink;
    steering_telemetry_send_china_probing_violation_event(4);
    EXPECT_EQ(only_event(sink, 28), "n_china_probe_violations: 4\n");
    LogCapture log;
    steering_telemetry_send_china_probing_violation_event(0);
    EXPECT_TRUE(log.contains("Got 0 violations to report, ignoring"));
    EXPECT_EQ(sink.events().size(), 1u);
  }
}

TEST(SteeringEvents, RefusedEventsAreReleasedBySender) {
  TelemetrySink sink;
  sink.refuse();
  SteeringArgs args;
  steering_telemetry_send_segment_report(&args, "https://s.test/x.json", 22, 0);
  steering_telemetry_send_manual_pop_event("203.0.113.9");
  GeoInfo geo("DE", 52.52, 13.405);
  steering_telemetry_send_geo_info_update_event(nullptr, &geo);
  steering_telemetry_send_location_prohibited_event("CN", "US", "sjc1");
  steering_telemetry_send_segment_update_event(3, 7, "a", "b");
  EXPECT_TRUE(sink.events().empty());
  // Without any telemetry installed nothing goes anywhere either.
  vesk_set_telemetry_hooks(nullptr);
  steering_telemetry_send_china_probing_violation_event(2);
}

}  // namespace
