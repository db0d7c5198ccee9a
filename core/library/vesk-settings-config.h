// Updating the settings from a configuration the PoP delivered. The values come in through
// settings_config_values, which the configuration record fills (one line per value): the
// store depends only on the values it takes, not on the configuration record's layout.
#pragma once

#include <cstdint>

#include "vesk-settings.h"

constexpr uint32_t SETTINGS_CONFIG_UNSET = 0xFFFFFFFFu;

struct settings_config_values {
  uint32_t segment_id;
  const char* segment_uuid;  // null or text
  const char* steering_url;
  const char* geoinfo_url;
  const char* country_limitations_url;
  // SETTINGS_CONFIG_UNSET where the configuration carries no value
  uint32_t segment_update_interval_minutes;
  uint32_t geoinfo_update_interval_minutes;
  uint32_t geoinfo_update_interval_minutes_wifi;
  uint32_t geoinfo_update_interval_minutes_cell;
  uint32_t country_limitations_update_interval_minutes;
  uint32_t candidates_per_location;
  uint32_t n_candidates;
  uint32_t n_candidates_usa;               // 0 = default
  int32_t enable_external_geoinfo_server;  // -1 = default
  uint32_t country_prioritise_max_rtt;
  uint32_t country_preferred_max_rtt_diff;
  uint8_t distance_weight_0_to_100;  // 255 = default
  uint32_t penalty_ms_to_distance_km;
  int32_t check_pop_geo_response;              // non-zero = true
  int32_t probe_retries;                       // low 8 bits
  int32_t udp_candidates_before_tcp_fallback;  // low 8 bits
  int32_t reconnect_distance_km;
  bool reconnect_on_distant_pop;
  bool enable_dummy_dns_for_pop_ip;
  int32_t skip_cp_connectivity_error_enable;  // -1 = default, as the next four
  int32_t dns_error_as_cp_enable;
  int32_t enable_connection_cache;
  int32_t enable_connection_cache_cp;
  int32_t enable_connection_cache_geoinfo;
  uint32_t connection_cache_validity_period;
  uint32_t captive_portal_max_wait_minutes;
  uint32_t dp_max_wait_on_running_collection_sec;
  const char* dns_test_server_ips_mac;
  bool ssl_want_write_retry_enable_tcp;
  bool ssl_want_write_retry_enable_udp;
  bool posture_spawn_process;
  bool sa_pop_selection_enabled;
  uint32_t sa_pop_selection_interval_mins;  // 0 = default
  bool enable_tdt_login;
  bool posture_config_change_report_only;
  int32_t early_reauth_before_expiry_sec;  // below 1 = 60
};

// The values a configuration that names none of them carries.
settings_config_values settings_config_values_unset();

// Told when the segment id changes (old id, new id, old uuid, new uuid).
using settings_segment_event_fn = void (*)(uint32_t, uint32_t, const char*, const char*);

// The values of one configuration record.
settings_config_values settings_config_values_from(const VeskConfig& config);

// Steering's telemetry installs its segment-update sender here; without one no event is sent.
void settings_set_segment_event_sender(settings_segment_event_fn sender);

// Answers whether any field changed.
bool settings_update_by_config(VeskSettings* settings, const settings_config_values* config,
                               settings_segment_event_fn on_segment_change);
// Updates the context's settings and saves them when something changed or the per-account
// file is missing.
int settings_update_and_save(VeskContext* context, const settings_config_values* config,
                             settings_segment_event_fn on_segment_change);
