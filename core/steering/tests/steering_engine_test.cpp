// Steering runs end to end on files and PoP stand-ins: settings and arguments, candidate
// building from a segment, the probe passes against status responders in the network lab,
// ranking, the geolocation correction and the steering report.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Steering.h"
#include "status_pop_lab.h"
#include "steering-candidates.h"
#include "steering_engine_util.h"
#include "steering_test_util.h"
#include "vesk-errors.h"

namespace {

using steering_test::Location;
using steering_test::nat64_block;
using steering_test::RecordingSettings;
using steering_test::run;
using steering_test::RunResult;
using vesk::lab::kStatusPrimaryPort;
using vesk::lab::kStatusSecondaryPort;
using vesk::lab::StatusPop;
using vesk::lab::StatusPopLab;
using vesk::test::DnsQuery;
using vesk::test::LogCapture;
using vesk::test::TempDir;

RunResult run_in(StatusPopLab& lab, Steering& steering) {
  RunResult r;
  lab.client().run([&] { r = run(steering); });
  return r;
}

TEST(SteeringSettings, ReadOnceInOrderAndLogged) {
  TempDir dir;
  RecordingSettings settings(dir.path());
  settings.allow_tcp = false;
  settings.force_tcp = true;
  settings.segment_uuid = std::string(300, 'u');
  Steering steering(&settings);
  const std::vector<std::string> order = {"isSaPopSelectionFlow",
                                          "formation",
                                          "deviceInfo",
                                          "clientGeoinfoUserAgent",
                                          "networkType",
                                          "workFolder",
                                          "caPath",
                                          "allowTcpConnection",
                                          "segmentId",
                                          "segmentUuid",
                                          "segmentUrlOverride",
                                          "geoinfoUrl",
                                          "countryLimitationsUrl",
                                          "forceSegmentUpdate",
                                          "segmentUpdateIntervalMinutes",
                                          "geoinfoUpdateIntervalMinutes(adaptive)",
                                          "countryLimitationsUpdateIntervalMinutes",
                                          "candidatesPerLocation",
                                          "numCandidates",
                                          "numCandidatesUsa",
                                          "udpCandidatesBeforeTcpFallback",
                                          "enableExternalGeoinfoServer",
                                          "countryPrioritiseMaxRtt",
                                          "countryPreferredMaxRttDiff",
                                          "distanceWeight0To100",
                                          "penaltyMsToDistanceKm",
                                          "checkPopGeoResponse",
                                          "probeRetries",
                                          "fixedRtt",
                                          "reconnectDistanceKm",
                                          "testOnly",
                                          "reportPath",
                                          "nat64Args",
                                          "dtlsPortSwapCountries"};
  // TCP is not allowed, so whether it is forced is never asked.
  EXPECT_EQ(settings.asked, order);
  EXPECT_FALSE(steering.forceTcp());
  EXPECT_EQ(steering.args().segment_uuid, std::string(199, 'u'));
  EXPECT_EQ(steering.args().client_geoinfo_user_agent, "vesk-sdp-client/1.2.3.4-linux");

  steering.setAccountAndUser(77, std::nullopt);
  steering.setConnectPort(8443);
  LogCapture log;
  steering.log(LOG_LEVEL_INFO);
  // The message part of every line of the block.
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    size_t at = line.rfind("] ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 2));
  }
  auto row = [](const char* label, const std::string& value) {
    char text[400];
    snprintf(text, sizeof(text), "%-49s: %s", label, value.c_str());
    return std::string(text);
  };
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "=============== steering arguments ===============");
  EXPECT_EQ(lines.back(), "==================================================");
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has(row("segment_uuid", std::string(199, 'u'))));
  EXPECT_TRUE(has(row("user_id", "4294967295")));
  EXPECT_TRUE(has(row("account_id", "77")));
  EXPECT_TRUE(has(row("force_tcp_connection", "FALSE")));
  EXPECT_TRUE(has(row("allow_tcp_connection", "FALSE")));
  EXPECT_TRUE(has(row("primary_server_port_no", "8443")));
  EXPECT_TRUE(has(row("secondary_server_port_no", "443")));
  EXPECT_FALSE(has(row("num candidates for USA", "0")));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("formation") == 0; }),
            0);

  // A null stop request falls back to one that never stops.
  AtomicStopFlag stop;
  stop.set();
  steering.setStopRequest(&stop);
  EXPECT_TRUE(steering.stopRequest()->isStopRequested());
  steering.setStopRequest(nullptr);
  EXPECT_FALSE(steering.stopRequest()->isStopRequested());
}

class RuntimeArgs final : public ISteeringRuntimeArgs {
 public:
  RuntimeArgs(uint16_t primary, uint16_t secondary) : primary_(primary), secondary_(secondary) {}
  uint32_t accountId() const override { return 5; }
  uint64_t userId() const override { return 0; }  // absent
  uint16_t primaryPort() const override { return primary_; }
  uint16_t secondaryPort() const override { return secondary_; }
  steering_local_address localAddress() const override { return {}; }

 private:
  uint16_t primary_;
  uint16_t secondary_;
};

TEST(SteeringSettings, PortRules) {
  TempDir dir;
  RecordingSettings settings(dir.path());
  struct Case {
    uint16_t primary, secondary, want_primary, want_secondary;
  } runtime[] = {
      {0, 0, 443, 1337}, {8443, 0, 8443, 443}, {443, 0, 443, 1337}, {8443, 9000, 8443, 9000}};
  for (const Case& c : runtime) {
    RuntimeArgs args(c.primary, c.secondary);
    Steering steering(&settings, &args);
    EXPECT_EQ(ntohs(steering.primaryPort()), c.want_primary) << c.primary;
    EXPECT_EQ(ntohs(steering.secondaryPort()), c.want_secondary) << c.primary;
    EXPECT_EQ(steering.args().user_id, 0xFFFFFFFFu);
  }
  struct Connect {
    uint16_t port, want_primary, want_secondary;
  } connect[] = {{0, 443, 1337}, {443, 443, 1337}, {8443, 8443, 443}};
  for (const Connect& c : connect) {
    Steering steering(&settings);
    steering.setConnectPort(c.port);
    EXPECT_EQ(ntohs(steering.primaryPort()), c.want_primary) << c.port;
    EXPECT_EQ(ntohs(steering.secondaryPort()), c.want_secondary) << c.port;
  }
}

std::unique_ptr<SteeringSegment> segment_of(const std::vector<Location>& locations) {
  std::unique_ptr<SteeringSegment> segment;
  EXPECT_EQ(
      SteeringSegment::fromJsonString(steering_test::segment_json(locations).c_str(), &segment), 0);
  return segment;
}

std::vector<std::string> built(const SteeringSegment& segment, const steering_build_args& args,
                               uint32_t max_count) {
  std::vector<steering_candidate> list(max_count);
  uint32_t count = 0;
  EXPECT_EQ(steering_build_candidates(segment, args, max_count, list.data(), &count), 0);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, list[i].ipv4, text, sizeof(text));
    out.push_back(list[i].location->name + "=" + text);
  }
  return out;
}

TEST(SteeringCandidates, BuiltFromTheSegment) {
  std::unique_ptr<SteeringSegment> segment = segment_of({
      {"near", "DE", 52.5, 13.4, {{"10.0.1.1"}, {"10.0.1.2", "10.0.1.3"}, {"10.0.1.4"}}},
      {"far-private", "DE", 48.1, 11.6, {{"10.0.2.1"}}, 0, true},
      {"paris", "FR", 48.9, 2.4, {{"10.0.3.1"}}},
      {"tehran", "IR", 35.7, 51.4, {{"10.0.4.1"}}},
      {"local-fr", "FR", 48.8, 2.3, {{"10.0.5.1"}}, 0, false, true},
  });
  ASSERT_TRUE(segment);
  GeoInfo berlin("DE", 52.52, 13.405);
  country_limitation_list list;
  const char text[] = R"([{"from":["CN"],"action":"allow","to":["CN"]},
                          {"from":["*"],"action":"block","to":["CN","IR"]}])";
  ASSERT_EQ(country_limitations_load_from_string(text, sizeof(text) - 1, &list), 0);
  LocationRestrictions restrictions;
  ASSERT_EQ(country_limitations_to_location_restrictions("DE", list, &restrictions), 0);

  steering_report report;
  steering_report_init(&report);
  steering_build_args args;
  args.geo = &berlin;
  args.restrictions = &restrictions;
  args.seed1 = 7;
  args.seed2 = 1;
  args.candidates_per_location = 2;
  args.report = &report;
  // Same country first (private first), then by distance; the prohibited and the localised
  // foreign locations give none. User 7 picks targets (7+0) mod 3 and (7+1) mod 3, the device
  // the second address of a target that has two.
  EXPECT_EQ(built(*segment, args, 8),
            (std::vector<std::string>{"far-private=10.0.2.1", "near=10.0.1.3", "near=10.0.1.4",
                                      "paris=10.0.3.1"}));
  EXPECT_EQ(report.prohibited_locations, (std::vector<std::string>{"tehran"}));
  EXPECT_EQ(built(*segment, args, 2).size(), 2u);

  // Without a location: the fixed list, whatever the limitations say.
  GeoInfo unknown;
  args.geo = &unknown;
  std::unique_ptr<SteeringSegment> named = segment_of({
      {"test-production-west", "IR", 0, 0, {{"10.9.0.1"}}},
      {"elsewhere", "DE", 0, 0, {{"10.9.0.2"}}},
      {"test-production-east", "US", 0, 0, {{"10.9.0.3"}}, 0, false, true},
  });
  EXPECT_EQ(built(*named, args, 8), (std::vector<std::string>{"test-production-east=10.9.0.3",
                                                              "test-production-west=10.9.0.1"}));
  args.candidates_per_location = 0;
  std::vector<steering_candidate> none(4);
  uint32_t count = 1;
  EXPECT_EQ(steering_build_candidates(*segment, args, 4, none.data(), &count), ERR_UNKNOWN);
  EXPECT_EQ(count, 0u);
}

// PoPs of the lab as segment locations: one target each.
Location at(const StatusPopLab& lab, size_t index, const std::string& name,
            const std::string& country, double lat, double lon, bool is_private = false) {
  return Location{name, country, lat, lon, {{lab.address(index)}}, 0, is_private};
}

TEST(SteeringRun, RanksTheLabsPopsAndWritesTheReport) {
  StatusPopLab lab("rank", {{"ber", "DE", 5, 0, 1, 0, 0, "DE"},
                            {"muc", "DE", 40, 0, 1, 0, 0, "DE"},
                            {"par", "FR", 5, 0, 1, 0, 0, "DE"},
                            {"ham", "DE", 0, 0, 1, 0, 0, "DE", {}}});
  VESK_NEED_LAB(lab);
  TempDir dir;
  steering_test::write_inputs(dir,
                              {at(lab, 0, "berlin", "DE", 52.5, 13.4),
                               at(lab, 1, "munich", "DE", 48.1, 11.6),
                               at(lab, 2, "paris", "FR", 48.9, 2.4),
                               at(lab, 3, "hamburg", "DE", 53.6, 10.0),
                               {"tehran", "IR", 35.7, 51.4, {{"10.77.9.2"}}}},
                              "DE", 52.52, 13.405);
  RecordingSettings settings(dir.path());
  settings.report_path = dir.file("report.json");
  settings.check_geo = true;
  steering_test::TelemetrySink telemetry;
  Steering steering(&settings);
  steering.setConnectPort(0);
  RunResult r = run_in(lab, steering);
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(r.probed_ok);
  ASSERT_EQ(r.count, 4u);
  // Berlin is nearest and quick, so it keeps its country's priority; Munich's 80 ms are
  // neither below 30 nor within 20 of Paris's, so the weighted penalties put Paris first;
  // Hamburg is silent.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"ber", "par", "muc", ""}));
  EXPECT_EQ(r[0].probe_status, STEERING_PROBE_OK);
  EXPECT_EQ(r[3].probe_status, STEERING_PROBE_ERROR);
  EXPECT_STREQ(r[3].location->name.c_str(), "hamburg");
  EXPECT_GE(r[2].rtt, 80u - vesk::lab::kWireDelaySlackMs);
  EXPECT_STREQ(r.geo.country_code, "DE");

  nlohmann::json report = nlohmann::json::parse(vesk::test::read_file(settings.report_path));
  EXPECT_EQ(report["candidates_pre_probing"].size(), 4u);
  EXPECT_EQ(report["candidates_post_probing"][0]["name"], "ber");
  EXPECT_EQ(report["candidates_post_probing"][3]["penalty"], 4294967295u);
  EXPECT_EQ(report["prohibited_locations"], (nlohmann::json{"tehran"}));

  // The candidates report went to telemetry with the ranked list.
  bool reported = false;
  for (const std::string& text : telemetry.texts()) {
    if (text.find("final_pops") != std::string::npos && text.find("\"ber\"") != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

TEST(SteeringRun, SecondaryPortOnlySwapsThePortsAndNat64IsRemembered) {
  StatusPopLab lab("swap", {{"ber", "DE", 0, 0, 1, 0, 0, "!!", {kStatusSecondaryPort}, true}});
  VESK_NEED_LAB(lab);
  TempDir dir;
  steering_test::write_inputs(dir, {at(lab, 0, "berlin", "DE", 52.5, 13.4)}, "DE", 52.52, 13.4);
  RecordingSettings settings(dir.path());
  {
    Steering steering(&settings);
    steering.setConnectPort(0);
    LogCapture log;
    RunResult r = run_in(lab, steering);
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(r.probed_ok);
    EXPECT_TRUE(log.contains("Probing succeeded with secondary port"));
    EXPECT_EQ(ntohs(steering.primaryPort()), kStatusSecondaryPort);
    EXPECT_EQ(ntohs(steering.secondaryPort()), kStatusPrimaryPort);
    EXPECT_EQ(lab.questions(0, kStatusPrimaryPort), 1u);
  }
  // In a country of the swap list the secondary port is asked first.
  settings.port_swap = {"DE"};
  {
    Steering steering(&settings);
    steering.setConnectPort(0);
    RunResult r = run_in(lab, steering);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(lab.questions(0, kStatusPrimaryPort), 1u);  // not asked this time
  }
  // Silent over IPv4 on both ports but answering at its NAT64 address: a third pass there.
  settings.port_swap.clear();
  lab.set_script(0, [&lab](const DnsQuery& query, uint16_t) -> std::optional<std::string> {
    if (query.source_address.find(':') == std::string::npos) return std::nullopt;
    return lab.status_text(0);
  });
  settings.nat64 = nat64_block(2, 3);  // dual stack, converted on request
  Steering steering(&settings);
  steering.setConnectPort(0);
  LogCapture log;
  RunResult r = run_in(lab, steering);
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(r.probed_ok);
  EXPECT_TRUE(settings.nat64.last_success_ipv6);
  EXPECT_TRUE(log.contains("Setting last_success_connection to IPv6"));
}

TEST(SteeringRun, EveryPopDisagreeingCorrectsTheLocationOnce) {
  StatusPopLab lab("cc", {{"par", "FR", 0, 0, 1, 0, 0, "FR"}, {"lyo", "FR", 0, 0, 1, 0, 0, "fr"}});
  VESK_NEED_LAB(lab);
  TempDir dir;
  steering_test::write_inputs(
      dir, {at(lab, 0, "paris", "FR", 48.9, 2.4), at(lab, 1, "lyon", "FR", 45.8, 4.8)}, "DE", 52.52,
      13.405);
  // The location service, reached from the client's namespace; it answers 404 at first.
  vesk::test::HttpsServerOptions where;
  where.netns = lab.client().netns();
  vesk::test::HttpsServer geo_service(where);
  steering_test::start_https(geo_service);
  RecordingSettings settings(dir.path());
  settings.check_geo = true;
  settings.geoinfo_url = geo_service.url("/geo");
  Steering steering(&settings);
  steering.setConnectPort(0);
  LogCapture log;
  RunResult r = run_in(lab, steering);
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(
      log.contains("All 2 POPs disagree with client CC 'DE', updating geoinfo and retrying"));
  EXPECT_TRUE(log.contains("Found 2 locations with CC 'FR', choosing first: 'paris'"));
  EXPECT_TRUE(steering.geoinfoUpdatedFromPops());
  // The second run started from the corrected location, which the PoPs agree with.
  EXPECT_STREQ(r.geo.country_code, "FR");
  EXPECT_EQ(lab.questions(0, kStatusPrimaryPort), 2u);
  nlohmann::json saved = nlohmann::json::parse(vesk::test::read_file(dir.file("geoinfo.json")));
  EXPECT_EQ(saved["country"], "FR");
  EXPECT_EQ(r.names(), (std::vector<std::string>{"par", "lyo"}));

  // A location service that keeps saying DE: the second disagreement is ignored.
  geo_service.route("/geo", steering_test::answer(200, R"({"country":"DE","loc":"52.52,13.40"})"));
  steering_test::write_inputs(
      dir, {at(lab, 0, "paris", "FR", 48.9, 2.4), at(lab, 1, "lyon", "FR", 45.8, 4.8)}, "DE", 52.52,
      13.405);
  Steering again(&settings);
  again.setConnectPort(0);
  log.clear();
  RunResult second = run_in(lab, again);
  ASSERT_EQ(second.result, 0);
  EXPECT_TRUE(
      log.contains("All 2 POPs disagree with client CC 'DE' on retry, ignoring and continuing"));
  EXPECT_EQ(lab.questions(0, kStatusPrimaryPort), 4u);
}

TEST(SteeringRun, FailuresLeaveNoArray) {
  TempDir dir;
  RecordingSettings settings(dir.path());
  // No candidates per location: the build fails, and so does the run.
  steering_test::write_inputs(dir, {{"x", "DE", 52.5, 13.4, {{"10.77.1.2"}}}}, "DE", 52.5, 13.4);
  settings.candidates_per_location = 0;
  {
    Steering steering(&settings);
    RunResult r = run(steering);
    EXPECT_EQ(r.result, ERR_UNKNOWN);
    EXPECT_FALSE(r.candidates);
  }
  // Test-only mode stops before connecting, after probing (here: nobody answers on loopback).
  settings.candidates_per_location = 1;
  settings.test_only = true;
  steering_test::write_inputs(dir, {{"x", "DE", 52.5, 13.4, {{"127.0.0.9"}}}}, "DE", 52.5, 13.4);
  Steering steering(&settings);
  steering.setConnectPort(0);
  LogCapture log;
  RunResult r = run(steering);
  EXPECT_EQ(r.result, ERR_INTERNAL);
  EXPECT_FALSE(r.candidates);
  EXPECT_TRUE(log.contains("Client was set to test steering only, aborting"));
  EXPECT_TRUE(log.contains("Failed to probe candidates"));
}

}  // namespace
