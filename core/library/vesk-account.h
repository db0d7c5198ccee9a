// Account and user properties: the client's feature switches and tuning values, given in the
// configuration's "account_properties" and "user_properties" (a user value wins). Fields are
// named after their keys; "unset" is the all-ones pattern that consumers read as "not
// configured". How each is read, its range and its default are one row of the property table
// in vesk-account.cpp; the configuration sets every field to its default before reading.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk-config-fields.h"

constexpr int32_t VESK_UNSET = -1;
constexpr uint32_t VESK_UNSET_U32 = 0xFFFFFFFFu;
constexpr uint8_t VESK_UNSET_U8 = 0xFF;

struct VeskAccountProperties {
  bool vpn_client_network_info_ui_mac{};                 // "vpn_client_network_info_ui.mac"
  vesk_cstr vpn_client_network_info_wifi_threshold_dbm;  // a finite number below 0
  vesk_cstr vpn_client_network_info_wifi_hysteresis;     // a finite number of at least 0
  int32_t vpn_client_network_info_wifi_sample_seconds{};
  int32_t vpn_client_network_info_wifi_min_samples{};
  bool vpn_client_network_info_office_mode{};
  bool vpn_client_show_balloon_signal{};
  bool vpn_client_network_info_wifi_enabled{};
  bool vpn_client_network_info_internet_enabled{};
  int32_t vpn_client_enable_steering_linux{};
  vesk_cstr vpn_client_steering_url;
  vesk_cstr vpn_client_geoinfo_url;
  vesk_cstr vpn_client_country_limitations_url;
  uint32_t vpn_client_segment_update_interval_minutes{};
  uint32_t vpn_client_geoinfo_update_interval_minutes{};
  uint32_t vpn_client_geoinfo_update_interval_minutes_wifi{};
  uint32_t vpn_client_geoinfo_update_interval_minutes_cell{};
  uint32_t vpn_client_country_limitations_update_interval_minutes{};
  uint32_t vpn_client_candidates_per_location{};
  uint32_t vpn_client_n_candidates{};
  uint32_t vpn_client_n_candidates_usa{};
  int32_t vpn_client_enable_external_geoinfo_server{};
  uint32_t vpn_client_steering_country_prioritise_max_rtt{};
  uint32_t vpn_client_steering_country_preferred_max_rtt_diff{};
  // 0 to 100; anything else keeps the unset value.
  uint8_t vpn_client_steering_distance_weight_0_to_100{};
  uint32_t vpn_client_steering_penalty_ms_to_distance_km{};
  int32_t vpn_client_steering_check_pop_geo_response{};
  int32_t vpn_client_steering_probe_retries{};
  int32_t vpn_client_steering_udp_candidates_before_tcp_fallback{};
  int32_t vpn_client_steering_reconnect_distance_km{};
  bool vpn_client_capport_enabled{};
  bool vpn_client_telemetry_failure_chains_enabled{};
  uint32_t vpn_client_captive_portal_max_wait_minutes{};
  bool vpn_client_sa_pop_selection_enabled{};
  uint32_t vpn_client_sa_pop_selection_interval_mins{};
  bool vpn_client_enable_tdt_login{};
  bool vpn_client_recovery_mode_on_blacklist_enabled{};
  bool vpn_client_site_blacklist_enabled{};
  bool vpn_client_restart_preflight_on_network_change{};
  bool vpn_client_posture_config_change_report_only{};
  std::optional<bool> vpn_client_early_reauth_browser;
  bool early_reauth_browser{};  // the value of the property above when present
  // "vpn_client_early_reauth_before_expiry_sec", when selected, overrides the record's
  // early_reauth_before_expiry_sec (from "account_configuration").
  uint32_t vpn_client_device_posture_anti_malware_rtp_policy{};  // 0 to 2
  uint32_t vpn_client_dp_max_wait_on_running_collection_sec{};
  uint32_t vpn_client_tunnelless_posture_login_delay_sec{};
  std::optional<bool> vpn_client_block_ipv6_permit_localhost;
  int32_t vpn_client_default_block_ipv6_for_always_on{};
  int32_t vpn_client_prefer_ipv4_dns_prefix_policy{};
  int32_t vpn_client_dem_service_enabled{};
  int32_t vpn_client_dem_hw_enabled{};
  uint32_t vpn_client_dem_hw_upload_interval_sec{};
  int32_t vpn_client_dem_pop_probe_enable{};
  int32_t vpn_client_dem_pop_probe_in_tunnel_enable{};
  int32_t vpn_client_dem_traceroute_enable{};
  bool vpn_client_dem_linux_enable{};
  int32_t vpn_client_upgrade_snooze_max_delay_hours{};
  int32_t vpn_client_upgrade_snooze_option_interval_minutes{};
  int32_t vpn_client_upgrade_final_countdown_sec{};
  int32_t vpn_client_upgrade_short_snooze_sec{};
  int32_t vpn_client_upgrade_max_snooze_count{};
  bool vpn_client_diagnostics_collect_logs_enabled_mac{};
  bool vpn_client_diagnostics_screen_enabled{};
  uint32_t vpn_client_disable_feedback{};
  uint32_t vpn_client_disable_feedback_notifications{};
  bool vpn_client_enable_dummy_dns_for_pop_ip{};  // true only for the value 1
  int32_t vpn_client_skip_cp_connectivity_error_enable{};
  int32_t vpn_client_dns_error_as_cp_enable{};
  int32_t vpn_client_enable_connection_cache{};
  int32_t vpn_client_enable_connection_cache_cp{};
  int32_t vpn_client_enable_connection_cache_geoinfo{};
  uint32_t vpn_client_connection_cache_validity_period{};
  uint32_t vpn_client_upload_logs_request_timeout_in_seconds{};
  uint32_t vpn_client_upload_logs_max_size_in_bytes{};
  uint32_t vpn_client_upload_logs_max_retries{};
  bool vpn_client_upload_logs_on_crash_enabled{};
  uint32_t crash_upload_interval{};
  bool vpn_client_anti_tamper_enable{};
  bool vpn_client_enable_edit_manual_pop_selection{};
  vesk_cstr vpn_client_dns_test_server_ips_mac;
  bool vpn_client_hide_no_private_access{};
  bool vpn_client_managed_networks_gp_enabled{};
  bool vpn_client_hide_connection_timer{};
  int32_t vpn_client_keep_local_proxy_mac{};
  int32_t vpn_client_tunnel_api_ignore_private_ip{};
  bool vpn_client_ssl_want_write_retry_enable_tcp{};
  bool vpn_client_ssl_want_write_retry_enable_udp{};
  bool vpn_client_reconnect_on_distant_pop{};
  // "vpn_client_posture_spawn_process" is written into the posture configuration's spawn flag.
};
