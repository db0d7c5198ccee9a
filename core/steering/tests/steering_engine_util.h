// What the steering engine's tests share: settings of the test's own that record the order in
// which steering asks them, and the three inputs of a run (segment, geolocation, country
// limitations) written as fresh cache files into a work folder, so that a run reads them
// without any service.
#pragma once

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "ISteeringSettings.h"
#include "Steering.h"
#include "register-messages.h"
#include "test_support.h"
#include "utils/base/vesk_addr.h"

namespace steering_test {

class RecordingSettings final : public ISteeringSettings {
 public:
  explicit RecordingSettings(const std::string& work_folder) : work_folder_(work_folder) {
    device_.device_id = 0x1234567800000005ull;
  }

  formation_t formation() const override { return note("formation", formation_value); }
  const char* workFolder() const override { return note("workFolder", work_folder_.c_str()); }
  const char* caPath() const override {
    return note("caPath", ca_path.empty() ? nullptr : ca_path.c_str());
  }
  bool allowTcpConnection() const override { return note("allowTcpConnection", allow_tcp); }
  bool forceTcpConnection() const override { return note("forceTcpConnection", force_tcp); }
  void clientGeoinfoUserAgent(char* buffer, int size) const override {
    note("clientGeoinfoUserAgent", 0);
    snprintf(buffer, static_cast<size_t>(size), "vesk-sdp-client/1.2.3.4-linux");
  }
  uint32_t segmentId() const override { return note("segmentId", segment_id); }
  const char* segmentUuid() const override { return note("segmentUuid", segment_uuid.c_str()); }
  const char* segmentUrlOverride() const override {
    return note("segmentUrlOverride", segment_url.c_str());
  }
  const char* geoinfoUrl() const override { return note("geoinfoUrl", geoinfo_url.c_str()); }
  const char* countryLimitationsUrl() const override {
    return note("countryLimitationsUrl", limitations_url.c_str());
  }
  bool forceSegmentUpdate() const override { return note("forceSegmentUpdate", false); }
  uint32_t segmentUpdateIntervalMinutes() const override {
    return note("segmentUpdateIntervalMinutes", 60u);
  }
  uint32_t geoinfoUpdateIntervalMinutes(bool adaptive) const override {
    return note(
        adaptive ? "geoinfoUpdateIntervalMinutes(adaptive)" : "geoinfoUpdateIntervalMinutes", 60u);
  }
  uint32_t countryLimitationsUpdateIntervalMinutes() const override {
    return note("countryLimitationsUpdateIntervalMinutes", 60u);
  }
  uint32_t fixedRtt() const override { return note("fixedRtt", fixed_rtt); }
  uint32_t countryPrioritiseMaxRtt() const override { return note("countryPrioritiseMaxRtt", 30u); }
  uint32_t countryPreferredMaxRttDiff() const override {
    return note("countryPreferredMaxRttDiff", 20u);
  }
  uint32_t candidatesPerLocation() const override {
    return note("candidatesPerLocation", candidates_per_location);
  }
  uint32_t numCandidates() const override { return note("numCandidates", num_candidates); }
  uint32_t numCandidatesUsa() const override {
    return note("numCandidatesUsa", num_candidates_usa);
  }
  int8_t distanceWeight0To100() const override { return note("distanceWeight0To100", weight); }
  uint32_t penaltyMsToDistanceKm() const override { return note("penaltyMsToDistanceKm", 0u); }
  bool enableExternalGeoinfoServer() const override {
    return note("enableExternalGeoinfoServer", false);
  }
  bool checkPopGeoResponse() const override { return note("checkPopGeoResponse", check_geo); }
  uint8_t probeRetries() const override { return note("probeRetries", probe_retries); }
  uint8_t udpCandidatesBeforeTcpFallback() const override {
    return note("udpCandidatesBeforeTcpFallback", uint8_t{3});
  }
  int32_t reconnectDistanceKm() const override { return note("reconnectDistanceKm", 100); }
  const device_info* deviceInfo() const override { return note("deviceInfo", &device_); }
  int32_t networkType() const override { return note("networkType", 0); }
  bool testOnly() const override { return note("testOnly", test_only); }
  const char* reportPath() const override { return note("reportPath", report_path.c_str()); }
  nat64_args* nat64Args() const override { return note("nat64Args", &nat64); }
  const std::unordered_set<std::string>& dtlsPortSwapCountries() const override {
    return note("dtlsPortSwapCountries", port_swap);
  }
  bool isSaPopSelectionFlow() const override { return note("isSaPopSelectionFlow", standalone); }

  mutable std::vector<std::string> asked;
  formation_t formation_value = 0;
  std::string ca_path;
  bool allow_tcp = true;
  bool force_tcp = false;
  uint32_t segment_id = 0;
  std::string segment_uuid;
  std::string segment_url;
  std::string geoinfo_url;
  std::string limitations_url;
  uint32_t fixed_rtt = 0;
  uint32_t candidates_per_location = 1;
  uint32_t num_candidates = 8;
  uint32_t num_candidates_usa = 0;
  int8_t weight = 50;
  bool check_geo = false;
  uint8_t probe_retries = 1;
  bool test_only = false;
  std::string report_path;
  mutable nat64_args nat64{};
  std::unordered_set<std::string> port_swap;
  bool standalone = false;

 private:
  template <typename T>
  const T& note(const char* slot, const T& value) const {
    asked.push_back(slot);
    return value;
  }

  std::string work_folder_;
  device_info device_{};
};

// A segment location as its JSON has it.
struct Location {
  std::string name;
  std::string country;
  double lat;
  double lon;
  std::vector<std::vector<std::string>> targets;
  int bonus_rtt = 0;
  bool is_private = false;
  bool localization_cc = false;
};

inline std::string segment_json(const std::vector<Location>& locations) {
  nlohmann::json list = nlohmann::json::array();
  for (const Location& l : locations) {
    list.push_back({{"name", l.name},
                    {"country", l.country},
                    {"coordinates", {{"lat", l.lat}, {"long", l.lon}}},
                    {"targets", l.targets},
                    {"bonus_rtt", l.bonus_rtt},
                    {"is_private", l.is_private},
                    {"localization_cc", l.localization_cc}});
  }
  return nlohmann::json{{"locations", list}}.dump();
}

// The three cache files of a production run with segment id 0, fresh.
inline void write_inputs(const vesk::test::TempDir& folder, const std::vector<Location>& segment,
                         const std::string& country, double lat, double lon) {
  vesk::test::write_file(folder.file("segment.json"), segment_json(segment));
  vesk::test::write_file(folder.file("segment-backup.json"), segment_json(segment));
  char loc[64];
  snprintf(loc, sizeof(loc), "%.3f,%.3f", lat, lon);
  vesk::test::write_file(folder.file("geoinfo.json"),
                         nlohmann::json{{"country", country}, {"loc", loc}}.dump());
  vesk::test::write_file(folder.file("country-limitations.json"), R"([
    {"from": ["CN"], "action": "allow", "to": ["CN"]},
    {"from": ["*"], "action": "block", "to": ["CN", "IR"]}])");
}

// A NAT64 block with the well-known prefix.
inline nat64_args nat64_block(int32_t state, int32_t dual_stack_policy = 0) {
  nat64_args nat64{};
  nat64.state = state;
  nat64.dual_stack_policy = dual_stack_policy;
  auto* prefix = reinterpret_cast<sockaddr_in6*>(&nat64.prefix);
  prefix->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "64:ff9b::", &prefix->sin6_addr);
  return nat64;
}

// What one steering run handed back.
struct RunResult {
  int result = -1;
  std::unique_ptr<SteeringSegment> segment;
  GeoInfo geo;
  LocationRestrictions restrictions;
  bool probed_ok = false;
  uint32_t count = 0;
  vesk::malloc_ptr<steering_candidate> candidates;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(candidates.get()[i].name);
    return out;
  }
  const steering_candidate& operator[](uint32_t i) const { return candidates.get()[i]; }
};

inline RunResult run(Steering& steering) {
  RunResult r;
  r.result = steering.getRequiredInfoAndCandidates(&r.segment, &r.geo, &r.restrictions,
                                                   &r.probed_ok, &r.count, &r.candidates);
  return r;
}

}  // namespace steering_test
