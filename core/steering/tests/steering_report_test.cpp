#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HeapRecords.h"
#include "ScopeGuard.h"
#include "collector_test_util.h"
#include "steering-report.h"
#include "test_support.h"

namespace {

using vesk::test::LogCapture;
using vesk::test::TempDir;

std::vector<steering_candidate> candidates(int count) {
  std::vector<steering_candidate> list(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    steering_candidate& c = list[static_cast<size_t>(i)];
    c.ipv4[0] = 10;
    c.ipv4[1] = 2;
    c.ipv4[3] = static_cast<uint8_t>(i + 1);
    snprintf(c.name, sizeof(c.name), "pop-%d", i + 1);
    c.final_penalty = 0xFFFFFFFF;
  }
  return list;
}

TEST(SteeringReport, FileHoldsBothCandidateListsAndTheRefusedLocations) {
  TempDir dir;
  std::string path = dir.file("steering-report.json");
  steering_report report;
  steering_report_init(&report);
  steering_report_add_prohibited_location(&report, "Beijing");
  steering_report_add_prohibited_location(&report, "Tehran");
  std::vector<steering_candidate> list = candidates(10);
  steering_report_set_candidates_pre_probing(&report, list.data(), 10);
  // After probing: ranked, with penalties (4294967295 for those that did not answer).
  std::swap(list[0], list[9]);
  list[0].final_penalty = 17;
  steering_report_set_candidates_post_probing(&report, list.data(), 10);
  steering_report_write(&report, path.c_str());
  EXPECT_FALSE(report.collecting);

  nlohmann::json json = nlohmann::json::parse(vesk::test::read_file(path));
  ASSERT_EQ(json["candidates_pre_probing"].size(), 10u);
  ASSERT_EQ(json["candidates_post_probing"].size(), 10u);
  EXPECT_EQ(json["candidates_pre_probing"][0],
            (nlohmann::json{{"ip", "10.2.0.1"}, {"name", "pop-1"}, {"penalty", 4294967295u}}));
  EXPECT_EQ(json["candidates_post_probing"][0],
            (nlohmann::json{{"ip", "10.2.0.10"}, {"name", "pop-10"}, {"penalty", 17}}));
  EXPECT_EQ(json["prohibited_locations"], (nlohmann::json{"Beijing", "Tehran"}));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 3u);
}

TEST(SteeringReport, CollectionLimitsAndItsLifeCycle) {
  TempDir dir;
  steering_report report;
  LogCapture log;
  std::vector<steering_candidate> list = candidates(120);
  steering_report_set_candidates_pre_probing(&report, list.data(), 120);
  EXPECT_TRUE(log.contains("No report to collect"));
  EXPECT_TRUE(report.candidates_pre_probing.empty());

  steering_report_init(&report);
  steering_report_set_candidates_pre_probing(&report, list.data(), 120);
  for (int i = 0; i < 250; ++i) {
    steering_report_add_prohibited_location(&report, std::string(300, 'x').c_str());
  }
  EXPECT_EQ(report.candidates_pre_probing.size(), STEERING_REPORT_MAX_CANDIDATES);
  EXPECT_EQ(report.prohibited_locations.size(), STEERING_REPORT_MAX_PROHIBITED);
  EXPECT_EQ(report.prohibited_locations[0].size(), STEERING_REPORT_NAME_MAX);

  // A second start (the geolocation retry of one run) warns and begins afresh.
  log.clear();
  steering_report_init(&report);
  EXPECT_TRUE(log.contains("already collecting one"));
  EXPECT_TRUE(report.candidates_pre_probing.empty());

  // A path that cannot be written ends the collection all the same.
  log.clear();
  steering_report_write(&report, dir.file("missing/report.json").c_str());
  EXPECT_TRUE(log.contains("Failed writing steering report to path=<"));
  EXPECT_FALSE(report.collecting);
  steering_report_write(&report, dir.file("report.json").c_str());
  EXPECT_TRUE(log.contains("No report to collect"));
}

TEST(SteeringReport, ConnectResultDecodesAsTheCandidate) {
  steering_candidate c = candidates(3)[2];
  std::strcpy(c.country_code, "DE");
  c.rtt = 31;
  c.pop_penalty = 5;
  c.pop_load_penalty = 7;
  c.final_penalty = 43;
  c.weighted_penalty = 0.25;
  c.pop_status = 3;
  c.is_private = true;
  c.probe_retry_count = 3;
  c.probe_rtt_per_retry[0] = 40;
  c.probe_rtt_per_retry[1] = -1;
  c.probe_rtt_per_retry[2] = 31;
  c.location = reinterpret_cast<const SteeringLocation*>(&c);  // any non-null reference
  ConnectedSteeringCandidate connected = ConnectedSteeringCandidate::from(c, 2, 10);
  EXPECT_EQ(connected.candidate.location, nullptr);
  EXPECT_EQ(connected.candidate.target, nullptr);

  auto result = connected.buildConnectResultProto();
  ASSERT_TRUE(result);
  EXPECT_EQ(vesk_telemetry_test::decoded(result.get()),
            "candidate_index: 2\n"
            "total_candidates: 10\n"
            "candidate {\n"
            "  address: \"10.2.0.3\"\n"
            "  name: \"pop-3\"\n"
            "  country_code: \"DE\"\n"
            "  rtt: 31\n"
            "  pop_penalty: 5\n"
            "  pop_load_penalty: 7\n"
            "  final_penalty: 43\n"
            "  weighted_penalty: 0.25\n"
            "  pop_status: 3\n"
            "  is_private: true\n"
            "  probe_retry_count: 3\n"
            "  probe_rtt_per_retry: 40\n"
            "  probe_rtt_per_retry: 4294967295\n"
            "  probe_rtt_per_retry: 31\n"
            "}\n");

  // One attempt: the count, but no per-attempt list; no name or country when there is none.
  c.probe_retry_count = 1;
  c.name[0] = '\0';
  c.country_code[0] = '\0';
  auto single = ConnectedSteeringCandidate::from(c, 0, 1).buildConnectResultProto();
  ASSERT_TRUE(single);
  std::string text = vesk_telemetry_test::decoded(single.get());
  EXPECT_NE(text.find("probe_retry_count: 1\n"), std::string::npos);
  EXPECT_EQ(text.find("probe_rtt_per_retry"), std::string::npos);
  EXPECT_EQ(text.find("name:"), std::string::npos);
  EXPECT_EQ(text.find("country_code"), std::string::npos);

  // Running out of memory at any step gives no record and leaks nothing (the sanitizer runs
  // check the second part).
  for (long succeeding = 0; succeeding < 3; ++succeeding) {
    vesk::vesklib::pbs::testing::failHeapAllocationsAfter(succeeding);
    auto none = connected.buildConnectResultProto();
    vesk::vesklib::pbs::testing::failHeapAllocationsAfter(-1);
    EXPECT_FALSE(none) << succeeding;
  }
  // Without room for the per-attempt list the record goes out without it.
  vesk::vesklib::pbs::testing::failHeapAllocationsAfter(5);
  auto short_of_memory = connected.buildConnectResultProto();
  vesk::vesklib::pbs::testing::failHeapAllocationsAfter(-1);
  ASSERT_TRUE(short_of_memory);
  EXPECT_EQ(short_of_memory->candidate->n_probe_rtt_per_retry, 0u);
}

// The connect result the newest event carried, as protoc prints it; "" when it carried none.
std::string newest_connect_result(const vesk_telemetry_test::TelemetryLibrary& library) {
  vesk_telemetry_test::ReportPtr report = library.report();
  if (report == nullptr || report->n_events == 0) return "no event";
  const auto* event = report->events[report->n_events - 1];
  if (event->n_extra_data == 0 || event->extra_data[0]->steering_connect_result == nullptr) {
    return "";
  }
  return vesk_telemetry_test::decoded(event->extra_data[0]->steering_connect_result);
}

// The candidate steering connected to reaches the manager once, with the authenticated tunnel:
// the newest stash wins, a taken or dropped candidate is gone, and each context keeps its own.
TEST(SteeringReport, ConnectResultGoesToTheManagerOnAuthentication) {
  vesk_telemetry_test::TelemetryLibrary library(vesk_telemetry_test::Collector::Manager);
  ScopeGuard no_taker([] { vesk::vesklib::telemetrySetSteeringConnectResultTaker(nullptr); });
  VeskContext* context = library.context();
  auto authenticated = [&] {
    vesk_call_callback(context, &callbacks::on_tunnel_entered_auth_state,
                       static_cast<void*>(context));
    return newest_connect_result(library);
  };
  std::vector<steering_candidate> list = candidates(4);
  auto connected = [&](int index) {
    return ConnectedSteeringCandidate::from(list[static_cast<size_t>(index)], index, 4);
  };
  steering_stash_pending_connected_candidate(context, connected(3));
  steering_stash_pending_connected_candidate(context, connected(1));
  std::string result = authenticated();
  EXPECT_NE(result.find("candidate_index: 1\ntotal_candidates: 4\n"), std::string::npos) << result;
  EXPECT_NE(result.find("address: \"10.2.0.2\""), std::string::npos) << result;
  EXPECT_EQ(authenticated(), "");

  steering_stash_pending_connected_candidate(context, connected(2));
  steering_drop_pending_connected_candidate(context);
  EXPECT_EQ(authenticated(), "");

  // Another context's candidate is its own; taking without building still removes it.
  VeskContext other;
  steering_stash_pending_connected_candidate(&other, connected(0));
  steering_stash_pending_connected_candidate(context, connected(2));
  EXPECT_EQ(steering_take_connect_result(&other, false), nullptr);
  EXPECT_EQ(steering_take_connect_result(&other, true), nullptr);
  vesk::vesklib::pbs::SteeringConnectResultPtr own(steering_take_connect_result(context, true));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->candidate_index, 2u);
}

}  // namespace
