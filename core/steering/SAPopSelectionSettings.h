// What steering reads of its configuration during the periodic PoP selection: a private copy of
// the account's library settings over the built-in template and the built-in geolocation and
// country-limitation addresses, its own NAT64 block, no CA path, and a few values taken from the
// library context when the worker is made. Built on the client thread, then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "ISteeringSettings.h"
#include "register-messages.h"
#include "vesk-settings.h"

class SAPopSelectionSettings final : public ISteeringSettings {
 public:
  // Throws std::runtime_error when the NAT64 block cannot be made. The device record is copied
  // (null: an empty one).
  SAPopSelectionSettings(const device_info* device, std::string work_folder,
                         const std::string& client_version, formation_t formation);

  // The account's settings file over what is there (the defaults and the built-in addresses);
  // a missing file keeps them.
  void loadAccountSettings(uint32_t account_id);
  void setAllowTcp(bool allow) { allow_tcp_ = allow; }
  void setForceTcp(bool force) { force_tcp_ = force; }
  const VeskSettings& settings() const { return settings_; }

  formation_t formation() const override { return formation_; }
  const char* workFolder() const override { return work_folder_.c_str(); }
  const char* caPath() const override { return nullptr; }
  bool allowTcpConnection() const override { return allow_tcp_; }
  bool forceTcpConnection() const override { return force_tcp_; }
  void clientGeoinfoUserAgent(char* buffer, int size) const override;
  uint32_t segmentId() const override { return settings_.segment_id; }
  const char* segmentUuid() const override { return settings_.segment_uuid; }
  const char* segmentUrlOverride() const override { return settings_.steering_segment_url; }
  const char* geoinfoUrl() const override { return settings_.steering_geoinfo_url; }
  const char* countryLimitationsUrl() const override {
    return settings_.steering_country_limitations_url;
  }
  bool forceSegmentUpdate() const override { return settings_.steering_update_segment; }
  uint32_t segmentUpdateIntervalMinutes() const override {
    return settings_.steering_segment_update_interval_minutes;
  }
  // The same whatever the network: the selection does not know the network type.
  uint32_t geoinfoUpdateIntervalMinutes(bool) const override {
    return settings_.steering_geoinfo_update_interval_minutes;
  }
  uint32_t countryLimitationsUpdateIntervalMinutes() const override {
    return settings_.steering_country_limitations_update_interval_minutes;
  }
  uint32_t fixedRtt() const override { return settings_.steering_fixed_rtt; }
  uint32_t countryPrioritiseMaxRtt() const override {
    return settings_.steering_country_prioritise_max_rtt;
  }
  uint32_t countryPreferredMaxRttDiff() const override {
    return settings_.steering_country_preferred_max_rtt_diff;
  }
  uint32_t candidatesPerLocation() const override {
    return settings_.steering_candidates_per_location;
  }
  uint32_t numCandidates() const override { return settings_.steering_n_candidates; }
  uint32_t numCandidatesUsa() const override { return settings_.steering_n_candidates_usa; }
  int8_t distanceWeight0To100() const override {
    return static_cast<int8_t>(settings_.steering_distance_weight_0_to_100);
  }
  uint32_t penaltyMsToDistanceKm() const override {
    return settings_.steering_penalty_ms_to_distance_km;
  }
  bool enableExternalGeoinfoServer() const override {
    return settings_.steering_enable_external_geoinfo_server != 0;
  }
  bool checkPopGeoResponse() const override { return settings_.steering_check_pop_geo_response; }
  uint8_t probeRetries() const override { return settings_.steering_probe_retries; }
  uint8_t udpCandidatesBeforeTcpFallback() const override {
    return settings_.steering_udp_candidates_before_tcp_fallback;
  }
  int32_t reconnectDistanceKm() const override { return settings_.steering_reconnect_distance_km; }
  const device_info* deviceInfo() const override { return &device_; }
  int32_t networkType() const override { return 0; }
  bool testOnly() const override { return settings_.steering_test_only; }
  const char* reportPath() const override { return settings_.steering_report_path; }
  nat64_args* nat64Args() const override { return nat64_.get(); }
  const std::unordered_set<std::string>& dtlsPortSwapCountries() const override {
    return port_swap_countries_;
  }
  bool isSaPopSelectionFlow() const override { return true; }

 private:
  std::string work_folder_;
  formation_t formation_;
  device_info device_{};
  std::string user_agent_;
  bool allow_tcp_ = true;
  bool force_tcp_ = false;
  VeskSettings settings_{};
  std::unique_ptr<nat64_args> nat64_;
  std::unordered_set<std::string> port_swap_countries_;
};
