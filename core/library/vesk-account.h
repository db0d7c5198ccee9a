// Account and user properties: the client's feature switches and tuning values, given in the
// configuration's "account_properties" and "user_properties" (a user value wins). Fields are
// named after their keys; "unset" is the all-ones pattern that consumers read as "not
// configured".
#pragma once

#include <cstdint>
#include <optional>

#include "vesk-config-fields.h"

constexpr int32_t VESK_UNSET = -1;
constexpr uint32_t VESK_UNSET_U32 = 0xFFFFFFFFu;
constexpr uint8_t VESK_UNSET_U8 = 0xFF;

struct VeskAccountProperties {
  bool vpn_client_network_info_ui_mac = false;           // "vpn_client_network_info_ui.mac"
  vesk_cstr vpn_client_network_info_wifi_threshold_dbm;  // a finite number below 0
  vesk_cstr vpn_client_network_info_wifi_hysteresis;     // a finite number of at least 0
  int32_t vpn_client_network_info_wifi_sample_seconds = VESK_UNSET;
  int32_t vpn_client_network_info_wifi_min_samples = VESK_UNSET;
  bool vpn_client_network_info_office_mode = true;
  bool vpn_client_show_balloon_signal = false;
  bool vpn_client_network_info_wifi_enabled = true;
  bool vpn_client_network_info_internet_enabled = true;
  int32_t vpn_client_enable_steering_linux = VESK_UNSET;
  vesk_cstr vpn_client_steering_url;
  vesk_cstr vpn_client_geoinfo_url;
  vesk_cstr vpn_client_country_limitations_url;
  uint32_t vpn_client_segment_update_interval_minutes = VESK_UNSET_U32;
  uint32_t vpn_client_geoinfo_update_interval_minutes = VESK_UNSET_U32;
  uint32_t vpn_client_geoinfo_update_interval_minutes_wifi = VESK_UNSET_U32;
  uint32_t vpn_client_geoinfo_update_interval_minutes_cell = VESK_UNSET_U32;
  uint32_t vpn_client_country_limitations_update_interval_minutes = VESK_UNSET_U32;
  uint32_t vpn_client_candidates_per_location = VESK_UNSET_U32;
  uint32_t vpn_client_n_candidates = VESK_UNSET_U32;
  uint32_t vpn_client_n_candidates_usa = 0;
  int32_t vpn_client_enable_external_geoinfo_server = VESK_UNSET;
  uint32_t vpn_client_steering_country_prioritise_max_rtt = VESK_UNSET_U32;
  uint32_t vpn_client_steering_country_preferred_max_rtt_diff = VESK_UNSET_U32;
  // 0 to 100; anything else keeps the unset value.
  uint8_t vpn_client_steering_distance_weight_0_to_100 = VESK_UNSET_U8;
  uint32_t vpn_client_steering_penalty_ms_to_distance_km = VESK_UNSET_U32;
  int32_t vpn_client_steering_check_pop_geo_response = VESK_UNSET;
  int32_t vpn_client_steering_probe_retries = 3;
  int32_t vpn_client_steering_udp_candidates_before_tcp_fallback = 0;
  int32_t vpn_client_steering_reconnect_distance_km = 200;
  bool vpn_client_capport_enabled = false;
  bool vpn_client_telemetry_failure_chains_enabled = false;
  uint32_t vpn_client_captive_portal_max_wait_minutes = VESK_UNSET_U32;
  bool vpn_client_sa_pop_selection_enabled = false;
  uint32_t vpn_client_sa_pop_selection_interval_mins = 0;
  bool vpn_client_enable_tdt_login = false;
  bool vpn_client_recovery_mode_on_blacklist_enabled = true;
  bool vpn_client_site_blacklist_enabled = true;
  bool vpn_client_restart_preflight_on_network_change = true;
  bool vpn_client_posture_config_change_report_only = true;
  std::optional<bool> vpn_client_early_reauth_browser;
  bool early_reauth_browser = false;  // the value of the property above when present
  // "vpn_client_early_reauth_before_expiry_sec", when selected, overrides the record's
  // early_reauth_before_expiry_sec (from "account_configuration").
  uint32_t vpn_client_device_posture_anti_malware_rtp_policy = 1;  // 0 to 2
  uint32_t vpn_client_dp_max_wait_on_running_collection_sec = 60;
  uint32_t vpn_client_tunnelless_posture_login_delay_sec = VESK_UNSET_U32;
  std::optional<bool> vpn_client_block_ipv6_permit_localhost;
  int32_t vpn_client_default_block_ipv6_for_always_on = VESK_UNSET;
  int32_t vpn_client_prefer_ipv4_dns_prefix_policy = VESK_UNSET;
  int32_t vpn_client_dem_service_enabled = VESK_UNSET;
  int32_t vpn_client_dem_hw_enabled = VESK_UNSET;
  uint32_t vpn_client_dem_hw_upload_interval_sec = 0;
  int32_t vpn_client_dem_pop_probe_enable = VESK_UNSET;
  int32_t vpn_client_dem_pop_probe_in_tunnel_enable = VESK_UNSET;
  int32_t vpn_client_dem_traceroute_enable = VESK_UNSET;
  bool vpn_client_dem_linux_enable = false;
  int32_t vpn_client_upgrade_snooze_max_delay_hours = VESK_UNSET;
  int32_t vpn_client_upgrade_snooze_option_interval_minutes = VESK_UNSET;
  int32_t vpn_client_upgrade_final_countdown_sec = VESK_UNSET;
  int32_t vpn_client_upgrade_short_snooze_sec = VESK_UNSET;
  int32_t vpn_client_upgrade_max_snooze_count = VESK_UNSET;
  bool vpn_client_diagnostics_collect_logs_enabled_mac = false;
  bool vpn_client_diagnostics_screen_enabled = false;
  uint32_t vpn_client_disable_feedback = 0;
  uint32_t vpn_client_disable_feedback_notifications = 0;
  bool vpn_client_enable_dummy_dns_for_pop_ip = false;  // true only for the value 1
  int32_t vpn_client_skip_cp_connectivity_error_enable = VESK_UNSET;
  int32_t vpn_client_dns_error_as_cp_enable = VESK_UNSET;
  int32_t vpn_client_enable_connection_cache = VESK_UNSET;
  int32_t vpn_client_enable_connection_cache_cp = VESK_UNSET;
  int32_t vpn_client_enable_connection_cache_geoinfo = VESK_UNSET;
  uint32_t vpn_client_connection_cache_validity_period = 604800;
  uint32_t vpn_client_upload_logs_request_timeout_in_seconds = VESK_UNSET_U32;
  uint32_t vpn_client_upload_logs_max_size_in_bytes = VESK_UNSET_U32;
  uint32_t vpn_client_upload_logs_max_retries = VESK_UNSET_U32;
  bool vpn_client_upload_logs_on_crash_enabled = false;
  uint32_t crash_upload_interval = 86400;
  bool vpn_client_anti_tamper_enable = false;
  bool vpn_client_enable_edit_manual_pop_selection = false;
  vesk_cstr vpn_client_dns_test_server_ips_mac;
  bool vpn_client_hide_no_private_access = false;
  bool vpn_client_managed_networks_gp_enabled = false;
  bool vpn_client_hide_connection_timer = false;
  int32_t vpn_client_keep_local_proxy_mac = VESK_UNSET;
  int32_t vpn_client_tunnel_api_ignore_private_ip = VESK_UNSET;
  bool vpn_client_ssl_want_write_retry_enable_tcp = false;
  bool vpn_client_ssl_want_write_retry_enable_udp = false;
  bool vpn_client_reconnect_on_distant_pop = false;
  // "vpn_client_posture_spawn_process" is written into the posture configuration's spawn flag.
};
