// Reading of the account and user properties into the configuration record.
#include <cjson/cJSON.h>

#include <string>

#include "utils/base/vesk_json.h"
#include "vesk-config.h"
#include "vesk-log-modules.h"

using config_field::member;

namespace {

using PropertyMap = GPValueParser::PropertyMap;

// A direct key: the account's value, replaced by a value of the right form in the user's.
template <typename T, typename Reader>
void read_direct(const cJSON* account, const cJSON* user, const char* key, T* field,
                 Reader reader) {
  T value{};
  if (reader(account, key, &value)) *field = value;
  if (reader(user, key, &value)) *field = value;
}

// A direct key for which the user object wins whenever it has the key at all.
template <typename T, typename Reader>
void read_direct_user_first(const cJSON* account, const cJSON* user, const char* key, T* field,
                            Reader reader) {
  const cJSON* source = member(user, key) != nullptr ? user : account;
  T value{};
  if (reader(source, key, &value)) *field = value;
}

void read_string(const cJSON* account, const cJSON* user, const char* key, vesk_cstr* field) {
  const cJSON* source = member(user, key) != nullptr ? user : account;
  config_field::get_str_dup(source, key, field);
}

void add_string_members(const cJSON* object, PropertyMap* map) {
  const cJSON* item = nullptr;
  if (!cJSON_IsObject(object)) return;
  cJSON_ArrayForEach(item, object) {
    if (cJSON_IsString(item) && item->string != nullptr) (*map)[item->string] = item->valuestring;
  }
}

}  // namespace

void VeskConfig::parseAccountAndUserProps(const cJSON* document) {
  static_cast<VeskAccountProperties&>(*this) = VeskAccountProperties{};
  const cJSON* account = member(document, "account_properties");
  const cJSON* user = member(document, "user_properties");
  parsePropertiesJson(cJSON_IsObject(account) ? account : nullptr,
                      cJSON_IsObject(user) ? user : nullptr);
}

void VeskConfig::parsePropertiesJson(const cJSON* account, const cJSON* user) {
  if (account == nullptr && user == nullptr) {
    VLOG_E(&ld_veskapi, "received NULL configuration");
    return;
  }
  PropertyMap map;
  add_string_members(account, &map);
  add_string_members(user, &map);

  const auto get_bool = config_field::get_bool;
  const auto get_int = config_field::get_int;
  const auto get_uint = config_field::get_uint;
  const auto select_bool = [&](const char* key, bool* field) {
    const std::optional<bool> value = parser_.getValueAsBool(key, map);
    if (value) *field = *value;
  };
  const auto select_int = [&](const char* key, int32_t* field) {
    const std::optional<int32_t> value = parser_.getValueAsNumeric<int32_t>(key, map);
    if (value) *field = *value;
  };
  const auto select_uint = [&](const char* key, uint32_t* field) {
    const std::optional<uint32_t> value = parser_.getValueAsNumeric<uint32_t>(key, map);
    if (value) *field = *value;
  };

  read_direct(account, user, "vpn_client_network_info_ui.mac", &vpn_client_network_info_ui_mac,
              get_bool);
  double number = 0;
  read_string(account, user, "vpn_client_network_info_wifi_threshold_dbm",
              &vpn_client_network_info_wifi_threshold_dbm);
  if (vpn_client_network_info_wifi_threshold_dbm &&
      !(parse_double(vpn_client_network_info_wifi_threshold_dbm.get(), &number) && number < 0)) {
    vpn_client_network_info_wifi_threshold_dbm.reset();
  }
  read_string(account, user, "vpn_client_network_info_wifi_hysteresis",
              &vpn_client_network_info_wifi_hysteresis);
  if (vpn_client_network_info_wifi_hysteresis &&
      !(parse_double(vpn_client_network_info_wifi_hysteresis.get(), &number) && number >= 0)) {
    vpn_client_network_info_wifi_hysteresis.reset();
  }
  select_int("vpn_client_network_info_wifi_sample_seconds",
             &vpn_client_network_info_wifi_sample_seconds);
  if (vpn_client_network_info_wifi_sample_seconds < 1) {
    vpn_client_network_info_wifi_sample_seconds = VESK_UNSET;
  }
  select_int("vpn_client_network_info_wifi_min_samples", &vpn_client_network_info_wifi_min_samples);
  if (vpn_client_network_info_wifi_min_samples < 1) {
    vpn_client_network_info_wifi_min_samples = VESK_UNSET;
  }
  select_bool("vpn_client_network_info_office_mode", &vpn_client_network_info_office_mode);
  select_bool("vpn_client_show_balloon_signal", &vpn_client_show_balloon_signal);
  read_direct(account, user, "vpn_client_network_info_wifi_enabled",
              &vpn_client_network_info_wifi_enabled, get_bool);
  read_direct(account, user, "vpn_client_network_info_internet_enabled",
              &vpn_client_network_info_internet_enabled, get_bool);
  read_direct_user_first(account, user, "vpn_client_enable_steering_linux",
                         &vpn_client_enable_steering_linux, get_int);
  read_string(account, user, "vpn_client_steering_url", &vpn_client_steering_url);
  read_string(account, user, "vpn_client_geoinfo_url", &vpn_client_geoinfo_url);
  read_string(account, user, "vpn_client_country_limitations_url",
              &vpn_client_country_limitations_url);
  const struct {
    const char* key;
    uint32_t* field;
  } steering_uints[] = {
      {"vpn_client_segment_update_interval_minutes", &vpn_client_segment_update_interval_minutes},
      {"vpn_client_geoinfo_update_interval_minutes", &vpn_client_geoinfo_update_interval_minutes},
      {"vpn_client_geoinfo_update_interval_minutes_wifi",
       &vpn_client_geoinfo_update_interval_minutes_wifi},
      {"vpn_client_geoinfo_update_interval_minutes_cell",
       &vpn_client_geoinfo_update_interval_minutes_cell},
      {"vpn_client_country_limitations_update_interval_minutes",
       &vpn_client_country_limitations_update_interval_minutes},
      {"vpn_client_candidates_per_location", &vpn_client_candidates_per_location},
      {"vpn_client_n_candidates", &vpn_client_n_candidates},
      {"vpn_client_n_candidates_usa", &vpn_client_n_candidates_usa},
  };
  for (const auto& key : steering_uints) read_direct(account, user, key.key, key.field, get_uint);
  read_direct(account, user, "vpn_client_enable_external_geoinfo_server",
              &vpn_client_enable_external_geoinfo_server, get_int);
  read_direct(account, user, "vpn_client_steering_country_prioritise_max_rtt",
              &vpn_client_steering_country_prioritise_max_rtt, get_uint);
  read_direct(account, user, "vpn_client_steering_country_preferred_max_rtt_diff",
              &vpn_client_steering_country_preferred_max_rtt_diff, get_uint);
  int32_t distance_weight = VESK_UNSET_U8;
  read_direct(account, user, "vpn_client_steering_distance_weight_0_to_100", &distance_weight,
              get_int);
  if (distance_weight >= 0 && distance_weight <= 100) {
    vpn_client_steering_distance_weight_0_to_100 = static_cast<uint8_t>(distance_weight);
  } else if (distance_weight != VESK_UNSET_U8) {
    // An 8-bit store would wrap 300 to 44 and 200 to a negative signed weight.
    VLOG_W(&ld_veskapi,
           "vpn_client_steering_distance_weight_0_to_100 value %d is outside 0-100, ignored",
           distance_weight);
  }
  read_direct(account, user, "vpn_client_steering_penalty_ms_to_distance_km",
              &vpn_client_steering_penalty_ms_to_distance_km, get_uint);
  read_direct(account, user, "vpn_client_steering_check_pop_geo_response",
              &vpn_client_steering_check_pop_geo_response, get_int);
  read_direct(account, user, "vpn_client_steering_probe_retries",
              &vpn_client_steering_probe_retries, get_int);
  read_direct(account, user, "vpn_client_steering_udp_candidates_before_tcp_fallback",
              &vpn_client_steering_udp_candidates_before_tcp_fallback, get_int);
  read_direct(account, user, "vpn_client_steering_reconnect_distance_km",
              &vpn_client_steering_reconnect_distance_km, get_int);
  read_direct(account, user, "vpn_client_capport_enabled", &vpn_client_capport_enabled, get_bool);
  read_direct(account, user, "vpn_client_telemetry_failure_chains_enabled",
              &vpn_client_telemetry_failure_chains_enabled, get_bool);
  select_uint("vpn_client_captive_portal_max_wait_minutes",
              &vpn_client_captive_portal_max_wait_minutes);
  select_bool("vpn_client_sa_pop_selection_enabled", &vpn_client_sa_pop_selection_enabled);
  select_uint("vpn_client_sa_pop_selection_interval_mins",
              &vpn_client_sa_pop_selection_interval_mins);
  select_bool("vpn_client_enable_tdt_login", &vpn_client_enable_tdt_login);
  select_bool("vpn_client_recovery_mode_on_blacklist_enabled",
              &vpn_client_recovery_mode_on_blacklist_enabled);
  select_bool("vpn_client_site_blacklist_enabled", &vpn_client_site_blacklist_enabled);
  select_bool("vpn_client_restart_preflight_on_network_change",
              &vpn_client_restart_preflight_on_network_change);
  select_bool("vpn_client_posture_config_change_report_only",
              &vpn_client_posture_config_change_report_only);
  vpn_client_early_reauth_browser = parser_.getValueAsBool("vpn_client_early_reauth_browser", map);
  if (vpn_client_early_reauth_browser) early_reauth_browser = *vpn_client_early_reauth_browser;
  select_int("vpn_client_early_reauth_before_expiry_sec", &early_reauth_before_expiry_sec);
  read_direct_user_first(account, user, "vpn_client_device_posture_anti_malware_rtp_policy",
                         &vpn_client_device_posture_anti_malware_rtp_policy, get_uint);
  if (vpn_client_device_posture_anti_malware_rtp_policy > 2) {
    VLOG_E(&ld_veskapi,
           "device posture anti malware rtp policy has undefined value: %u, will use default "
           "value",
           vpn_client_device_posture_anti_malware_rtp_policy);
    vpn_client_device_posture_anti_malware_rtp_policy = 1;
  }
  read_direct(account, user, "vpn_client_dp_max_wait_on_running_collection_sec",
              &vpn_client_dp_max_wait_on_running_collection_sec, get_uint);
  select_uint("vpn_client_tunnelless_posture_login_delay_sec",
              &vpn_client_tunnelless_posture_login_delay_sec);
  int32_t permit_localhost = 0;
  bool permit_localhost_set = false;
  if (get_int(account, "vpn_client_block_ipv6_permit_localhost", &permit_localhost)) {
    permit_localhost_set = true;
  }
  if (get_int(user, "vpn_client_block_ipv6_permit_localhost", &permit_localhost)) {
    permit_localhost_set = true;
  }
  if (permit_localhost_set) vpn_client_block_ipv6_permit_localhost = permit_localhost == 1;
  const struct {
    const char* key;
    int32_t* field;
  } direct_ints[] = {
      {"vpn_client_default_block_ipv6_for_always_on", &vpn_client_default_block_ipv6_for_always_on},
      {"vpn_client_prefer_ipv4_dns_prefix_policy", &vpn_client_prefer_ipv4_dns_prefix_policy},
      {"vpn_client_dem_service_enabled", &vpn_client_dem_service_enabled},
      {"vpn_client_dem_hw_enabled", &vpn_client_dem_hw_enabled},
  };
  for (const auto& key : direct_ints) read_direct(account, user, key.key, key.field, get_int);
  read_direct(account, user, "vpn_client_dem_hw_upload_interval_sec",
              &vpn_client_dem_hw_upload_interval_sec, get_uint);
  read_direct(account, user, "vpn_client_dem_pop_probe_enable", &vpn_client_dem_pop_probe_enable,
              get_int);
  read_direct(account, user, "vpn_client_dem_pop_probe_in_tunnel_enable",
              &vpn_client_dem_pop_probe_in_tunnel_enable, get_int);
  select_int("vpn_client_dem_traceroute_enable", &vpn_client_dem_traceroute_enable);
  read_direct(account, user, "vpn_client_dem_linux_enable", &vpn_client_dem_linux_enable, get_bool);
  select_int("vpn_client_upgrade_snooze_max_delay_hours",
             &vpn_client_upgrade_snooze_max_delay_hours);
  select_int("vpn_client_upgrade_snooze_option_interval_minutes",
             &vpn_client_upgrade_snooze_option_interval_minutes);
  select_int("vpn_client_upgrade_final_countdown_sec", &vpn_client_upgrade_final_countdown_sec);
  select_int("vpn_client_upgrade_short_snooze_sec", &vpn_client_upgrade_short_snooze_sec);
  select_int("vpn_client_upgrade_max_snooze_count", &vpn_client_upgrade_max_snooze_count);
  select_bool("vpn_client_diagnostics_collect_logs_enabled_mac",
              &vpn_client_diagnostics_collect_logs_enabled_mac);
  select_bool("vpn_client_diagnostics_screen_enabled", &vpn_client_diagnostics_screen_enabled);
  read_direct(account, user, "vpn_client_disable_feedback", &vpn_client_disable_feedback, get_uint);
  read_direct(account, user, "vpn_client_disable_feedback_notifications",
              &vpn_client_disable_feedback_notifications, get_uint);
  int32_t dummy_dns = 0;
  read_direct(account, user, "vpn_client_enable_dummy_dns_for_pop_ip", &dummy_dns, get_int);
  vpn_client_enable_dummy_dns_for_pop_ip = dummy_dns == 1;
  const struct {
    const char* key;
    int32_t* field;
  } cache_ints[] = {
      {"vpn_client_skip_cp_connectivity_error_enable",
       &vpn_client_skip_cp_connectivity_error_enable},
      {"vpn_client_dns_error_as_cp_enable", &vpn_client_dns_error_as_cp_enable},
      {"vpn_client_enable_connection_cache", &vpn_client_enable_connection_cache},
      {"vpn_client_enable_connection_cache_cp", &vpn_client_enable_connection_cache_cp},
      {"vpn_client_enable_connection_cache_geoinfo", &vpn_client_enable_connection_cache_geoinfo},
  };
  for (const auto& key : cache_ints) read_direct(account, user, key.key, key.field, get_int);
  const struct {
    const char* key;
    uint32_t* field;
  } upload_uints[] = {
      {"vpn_client_connection_cache_validity_period", &vpn_client_connection_cache_validity_period},
      {"vpn_client_upload_logs_request_timeout_in_seconds",
       &vpn_client_upload_logs_request_timeout_in_seconds},
      {"vpn_client_upload_logs_max_size_in_bytes", &vpn_client_upload_logs_max_size_in_bytes},
      {"vpn_client_upload_logs_max_retries", &vpn_client_upload_logs_max_retries},
  };
  for (const auto& key : upload_uints) read_direct(account, user, key.key, key.field, get_uint);
  select_bool("vpn_client_upload_logs_on_crash_enabled", &vpn_client_upload_logs_on_crash_enabled);
  select_uint("crash_upload_interval", &crash_upload_interval);
  select_bool("vpn_client_anti_tamper_enable", &vpn_client_anti_tamper_enable);
  read_direct(account, user, "vpn_client_enable_edit_manual_pop_selection",
              &vpn_client_enable_edit_manual_pop_selection, get_bool);
  read_string(account, user, "vpn_client_dns_test_server_ips_mac",
              &vpn_client_dns_test_server_ips_mac);
  read_direct(account, user, "vpn_client_hide_no_private_access",
              &vpn_client_hide_no_private_access, get_bool);
  select_bool("vpn_client_managed_networks_gp_enabled", &vpn_client_managed_networks_gp_enabled);
  read_direct(account, user, "vpn_client_hide_connection_timer", &vpn_client_hide_connection_timer,
              get_bool);
  read_direct(account, user, "vpn_client_keep_local_proxy_mac", &vpn_client_keep_local_proxy_mac,
              get_int);
  read_direct(account, user, "vpn_client_tunnel_api_ignore_private_ip",
              &vpn_client_tunnel_api_ignore_private_ip, get_int);
  read_direct(account, user, "vpn_client_ssl_want_write_retry_enable_tcp",
              &vpn_client_ssl_want_write_retry_enable_tcp, get_bool);
  read_direct(account, user, "vpn_client_ssl_want_write_retry_enable_udp",
              &vpn_client_ssl_want_write_retry_enable_udp, get_bool);
  read_direct(account, user, "vpn_client_reconnect_on_distant_pop",
              &vpn_client_reconnect_on_distant_pop, get_bool);
  select_bool("vpn_client_posture_spawn_process", &dev_posture_config.spawn_process);
}
