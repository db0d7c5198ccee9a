// The library's settings: one plain record of typed values, driven by one value table. The
// record starts from a built-in template, is overlaid from the per-account file and then the
// manual "settings.json" of the context's work folder, and is written back to the per-account
// file (only the values that differ from the template).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

struct VeskContext;
class VeskConfig;

enum settings_kind : int32_t {
  SETTINGS_KIND_BOOL = 0,
  SETTINGS_KIND_I32 = 1,
  SETTINGS_KIND_U8 = 2,
  SETTINGS_KIND_U32 = 3,
  SETTINGS_KIND_TEXT = 4,
};

// A captive-portal wait outside 1 to 15 minutes means "not configured".
constexpr uint32_t SETTINGS_CAPTIVE_PORTAL_NOT_CONFIGURED = 4294967295u;

struct VeskSettings {
  int32_t enable_preflight_connectivity_test;
  uint32_t segment_id;
  char segment_uuid[200];
  char steering_segment_url[2048];
  char steering_geoinfo_url[2048];
  char steering_country_limitations_url[2048];
  char steering_report_path[4096];
  bool steering_test_only;
  bool steering_sta_hardcoded;
  bool steering_update_segment;
  uint32_t steering_segment_update_interval_minutes;
  uint32_t steering_geoinfo_update_interval_minutes;
  uint32_t steering_geoinfo_update_interval_minutes_wifi;
  uint32_t steering_geoinfo_update_interval_minutes_cell;
  uint32_t steering_country_limitations_update_interval_minutes;
  uint32_t steering_candidates_per_location;
  uint32_t steering_n_candidates;
  uint32_t steering_n_candidates_usa;
  uint32_t steering_fixed_rtt;
  int32_t steering_enable_external_geoinfo_server;
  uint32_t steering_country_prioritise_max_rtt;
  uint32_t steering_country_preferred_max_rtt_diff;
  uint8_t steering_distance_weight_0_to_100;
  uint32_t steering_penalty_ms_to_distance_km;
  bool steering_check_pop_geo_response;
  uint8_t steering_probe_retries;
  uint8_t steering_udp_candidates_before_tcp_fallback;
  int32_t steering_reconnect_distance_km;
  bool reconnect_on_distant_pop;
  uint8_t keepalive_timeout_in_sec;
  uint8_t keepalive_total_tries;
  bool enable_dummy_dns_for_pop_ip;
  int32_t skip_cp_connectivity_error_enable;
  int32_t dns_error_as_cp_enable;
  int32_t enable_connection_cache;
  int32_t enable_connection_cache_gp;
  int32_t enable_connection_cache_cp;
  int32_t enable_connection_cache_cp_gp;
  int32_t enable_connection_cache_geoinfo;
  int32_t enable_connection_cache_geoinfo_gp;
  uint32_t connection_cache_validity_period;
  uint32_t connection_cache_validity_period_gp;
  uint32_t captive_portal_max_wait_minutes;
  uint32_t max_wait_on_running_collection_sec;
  char dns_test_server_ips_mac[1024];
  bool ssl_want_write_retry_enable_tcp;
  bool ssl_want_write_retry_enable_udp;
  bool posture_spawn_process;
  bool sa_pop_selection_enabled;
  uint32_t sa_pop_selection_interval_mins;
  bool enable_tdt_login;
  bool posture_config_change_report_only;
  bool early_reauth_browser_enabled;
  uint32_t early_reauth_before_expiry_sec;

  static int read(VeskSettings* settings, const VeskContext* context);
  // Reads one file of the folder into the record: the per-account file, or "settings.json"
  // for account id 0.
  static void getByAccountId(VeskSettings* settings, const char* work_folder, uint32_t account_id);
  static void fromJson(VeskSettings* settings, const std::string& text, const std::string& path);
  static nlohmann::json toJson(const VeskSettings* settings);
  static int save(const VeskSettings* settings, const VeskContext* context);
  static void log(const VeskSettings* settings, int level);
  // From a configuration the PoP delivered (vesk-settings-config.cpp).
  static bool updateByConfig(VeskSettings* settings, const VeskConfig* config);
  static int updateAndSave(VeskContext* context, const VeskConfig* config);
};

struct settings_field {
  const char* name;
  size_t offset;
  size_t length;  // texts only
  settings_kind kind;
};

// The value table, in record order.
extern const settings_field kSettingsFields[];
extern const size_t kSettingsFieldCount;
extern const VeskSettings kSettingsTemplate;

void settings_copy_defaults(VeskSettings* settings);
bool captive_portal_wait_minutes_is_valid(uint32_t minutes);

int settings_refresh_enable_tdt_login(VeskSettings* settings, const VeskContext* context);
int settings_refresh_captive_portal_max_wait_minutes(VeskSettings* settings,
                                                     const VeskContext* context);
int settings_store_enable_tdt_login(VeskContext* context, bool enabled);
int settings_store_captive_portal_max_wait_minutes(VeskContext* context, uint32_t minutes);

// "<work folder>/<account>-settings.json" (or "settings.json" for account 0); empty when the
// path would exceed 1023 characters.
std::string settings_file_path(const char* work_folder, uint32_t account_id);

// The "settings.json" status page.
void jsonPrintSettings(VeskContext* context, nlohmann::ordered_json& out);
