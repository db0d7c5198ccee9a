#include "vesk-steering-adapters.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "VeskContext.h"
#include "posture-messages.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-worker-pipe.h"

namespace {

const log_desc* const ld = &ld_steering;

const char* text_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// proto.client_conn_type: 1 Wi-Fi, 2 cellular.
constexpr int32_t kNetworkWifi = 1;
constexpr int32_t kNetworkCellular = 2;

// No field set: the bytes up to the end of the last field are all zero. The padding at the
// record's end is left out, since a copy need not carry it.
bool device_info_unset(const device_info& info) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
  const size_t end = offsetof(device_info, os_info) + sizeof info.os_info;
  return std::all_of(bytes, bytes + end, [](unsigned char b) { return b == 0; });
}

}  // namespace

const char* steering_os_name(int32_t os_type) { return posture_os_type_name(os_type); }

uint32_t context_geoinfo_update_interval_minutes(const VeskContext* context, bool adaptive,
                                                 int32_t network_type) {
  const VeskSettings& s = context->settings;
  if (!adaptive) return s.steering_geoinfo_update_interval_minutes;
  VLOG_D(ld, "Using adaptive geoinfo update interval for network type: %d", network_type);
  if (network_type == kNetworkCellular) return s.steering_geoinfo_update_interval_minutes_cell;
  if (network_type == kNetworkWifi) return s.steering_geoinfo_update_interval_minutes_wifi;
  return s.steering_geoinfo_update_interval_minutes;
}

bool context_connection_cache_geoinfo_enabled(const VeskContext* context) {
  int32_t enabled = context->settings.enable_connection_cache_geoinfo;
  if (enabled == -1) enabled = context->settings.enable_connection_cache_geoinfo_gp;
  return enabled == 1;
}

bool VeskContexSteeringSettings::fetchDeviceInfo() const {
  if (fetched_) return device_ok_;
  fetched_ = true;
  device_ = context_->deviceInfo();
  if (!device_info_unset(device_)) {
    device_ok_ = true;
    return true;
  }
  device_ = device_info{};
  const int rc = vesk_call_callback_result(context_, &callbacks::get_device_info, -ERR_INTERNAL,
                                           static_cast<void*>(context_), &device_);
  device_ok_ = rc == 0;
  if (device_ok_) {
    context_->setDeviceInfo(device_);
  } else {
    VLOG_W(ld, "error getting device info! (%d)", rc);
  }
  return device_ok_;
}

formation_t VeskContexSteeringSettings::formation() const { return context_->formation; }

const char* VeskContexSteeringSettings::workFolder() const {
  return text_or_null(context_->work_folder_path);
}

const char* VeskContexSteeringSettings::caPath() const { return text_or_null(context_->ca_path); }

bool VeskContexSteeringSettings::allowTcpConnection() const {
  return context_->args.disable_tcp_connection == 0;
}

bool VeskContexSteeringSettings::forceTcpConnection() const {
  return context_->args.force_tcp_connection != 0;
}

void VeskContexSteeringSettings::clientGeoinfoUserAgent(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0 || !fetchDeviceInfo()) return;
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::snprintf(buffer, static_cast<size_t>(size), "vesk-sdp-client/%s-%s",
                device_.client_version_name, steering_os_name(device_.os_type));
}

uint32_t VeskContexSteeringSettings::segmentId() const { return context_->settings.segment_id; }

const char* VeskContexSteeringSettings::segmentUuid() const {
  return context_->settings.segment_uuid;
}

const char* VeskContexSteeringSettings::segmentUrlOverride() const {
  return context_->settings.steering_segment_url;
}

const char* VeskContexSteeringSettings::geoinfoUrl() const {
  return context_->settings.steering_geoinfo_url;
}

const char* VeskContexSteeringSettings::countryLimitationsUrl() const {
  return context_->settings.steering_country_limitations_url;
}

bool VeskContexSteeringSettings::forceSegmentUpdate() const {
  return context_->settings.steering_update_segment;
}

uint32_t VeskContexSteeringSettings::segmentUpdateIntervalMinutes() const {
  return context_->settings.steering_segment_update_interval_minutes;
}

uint32_t VeskContexSteeringSettings::geoinfoUpdateIntervalMinutes(bool adaptive) const {
  return context_geoinfo_update_interval_minutes(context_, adaptive,
                                                 adaptive ? networkType() : 0);
}

uint32_t VeskContexSteeringSettings::countryLimitationsUpdateIntervalMinutes() const {
  return context_->settings.steering_country_limitations_update_interval_minutes;
}

uint32_t VeskContexSteeringSettings::fixedRtt() const {
  return context_->settings.steering_fixed_rtt;
}

uint32_t VeskContexSteeringSettings::countryPrioritiseMaxRtt() const {
  return context_->settings.steering_country_prioritise_max_rtt;
}

uint32_t VeskContexSteeringSettings::countryPreferredMaxRttDiff() const {
  return context_->settings.steering_country_preferred_max_rtt_diff;
}

uint32_t VeskContexSteeringSettings::candidatesPerLocation() const {
  return context_->settings.steering_candidates_per_location;
}

uint32_t VeskContexSteeringSettings::numCandidates() const {
  return context_->settings.steering_n_candidates;
}

uint32_t VeskContexSteeringSettings::numCandidatesUsa() const {
  return context_->settings.steering_n_candidates_usa;
}

int8_t VeskContexSteeringSettings::distanceWeight0To100() const {
  // Steering keeps the weight signed in 8 bits: 128-255 would turn into negative weights.
  const uint8_t weight = context_->settings.steering_distance_weight_0_to_100;
  return static_cast<int8_t>(weight <= 100 ? weight
                                           : kSettingsTemplate.steering_distance_weight_0_to_100);
}

uint32_t VeskContexSteeringSettings::penaltyMsToDistanceKm() const {
  return context_->settings.steering_penalty_ms_to_distance_km;
}

bool VeskContexSteeringSettings::enableExternalGeoinfoServer() const {
  return context_->settings.steering_enable_external_geoinfo_server != 0;
}

bool VeskContexSteeringSettings::checkPopGeoResponse() const {
  return context_->settings.steering_check_pop_geo_response;
}

uint8_t VeskContexSteeringSettings::probeRetries() const {
  return context_->settings.steering_probe_retries;
}

uint8_t VeskContexSteeringSettings::udpCandidatesBeforeTcpFallback() const {
  return context_->settings.steering_udp_candidates_before_tcp_fallback;
}

int32_t VeskContexSteeringSettings::reconnectDistanceKm() const {
  return context_->settings.steering_reconnect_distance_km;
}

const device_info* VeskContexSteeringSettings::deviceInfo() const {
  fetchDeviceInfo();
  return &device_;
}

int32_t VeskContexSteeringSettings::networkType() const {
  fetchDeviceInfo();
  return device_.conn_type;
}

bool VeskContexSteeringSettings::testOnly() const {
  return context_->settings.steering_test_only;
}

const char* VeskContexSteeringSettings::reportPath() const {
  return context_->settings.steering_report_path;
}

nat64_args* VeskContexSteeringSettings::nat64Args() const { return &context_->network.nat64; }

const std::unordered_set<std::string>& VeskContexSteeringSettings::dtlsPortSwapCountries() const {
  return port_swap_countries_;
}

void VeskContextSteeringCallbacks::beginPhase(const char* name) {
  if (context_ == nullptr) return;
  vesk_call_callback(context_, &callbacks::on_steering_phase, context_->user_data, name,
                     static_cast<const char*>(nullptr));
}

void VeskContextSteeringCallbacks::endPhase() {
  if (context_ == nullptr) return;
  vesk_call_callback(context_, &callbacks::on_steering_progress, context_->user_data, 0, 0);
}

bool VeskContextSteeringCallbacks::sleep(uint32_t seconds) {
  return vesk_sleep_with_reason(context_, static_cast<int>(seconds), VESK_SLEEP_REASON_STEERING) ==
         0;
}
