// The configuration the PoP delivers, parsed into one record: revisions, the always-on policy,
// split tunnel and DNS relay, DNS, support and branding, regional service URLs, anti-tamper
// seeds, and the account and user properties. Built once per received configuration, read
// directly by the library context and the daemon's configuration callback, then destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GPValueParser.h"
#include "vesk-account.h"
#include "vesk-config-fields.h"
#include "vesk-posture-config.h"

struct cJSON;

struct vesk_subnet_t {
  vesk_cstr ip_text;
  uint32_t ip = 0;  // network order
  vesk_cstr mask_text;
  uint32_t mask = 0;        // network order
  uint32_t prefix_len = 0;  // the number of one bits of the mask; contiguity is not checked
};

// Values of proto.SplitTunnelMode (enums.proto).
constexpr int32_t SPLIT_TUNNEL_MODE_UNSPECIFIED = 0;
constexpr int32_t SPLIT_TUNNEL_MODE_DEFAULT_TO_VESK = 1;
constexpr int32_t SPLIT_TUNNEL_MODE_DEFAULT_OUT = 2;

struct VeskSplitTunnelConfig {
  std::vector<vesk_subnet_t> include;
  std::vector<vesk_subnet_t> exclude;
  bool force_remote_conf = false;
  std::vector<std::string> dns_relay_suffixes;
  std::vector<std::string> exclude_rx_list;
  std::vector<std::string> exclude_fqdn;
  std::vector<std::string> include_rx_list;
  std::vector<std::string> include_fqdn;
  std::vector<std::string> exclude_fqdn_list;
  std::vector<std::string> include_fqdn_list;
  int32_t mode = SPLIT_TUNNEL_MODE_UNSPECIFIED;
  int32_t dns_relay_mode = SPLIT_TUNNEL_MODE_UNSPECIFIED;
  std::string coverage_string;
  // Null when the coverage is empty.
  const char* coverage() const {
    return coverage_string.empty() ? nullptr : coverage_string.c_str();
  }
};

struct vesk_anti_tamper_action_t {
  vesk_cstr mode;
};

struct vesk_always_on_config_t {
  int32_t enabled = 0;
  int32_t enabled_ios = 0;
  int32_t enabled_macos = 0;
  int32_t enabled_android = 0;
  int32_t enabled_linux = 0;
  vesk_cstr bypass_seed;
  int32_t connect_on_boot = 0;
  int32_t start_minimized = 0;
  int32_t allow_bypass = 0;
  int32_t has_policy = 0;
  int32_t user_bypass_blocked = 0;  // the negation of "allow_user_bypass"
  int32_t bypass_duration_sec = 0;
  int32_t allow_fail_open = 0;
  std::unique_ptr<vesk_anti_tamper_action_t> anti_tamper_action;
};

struct vesk_dns_server_t {
  std::string address_text;
  uint32_t ip = 0;  // network order
};

struct vesk_dns_config_t {
  std::vector<vesk_dns_server_t> servers;
  std::vector<std::string> domains;
};

struct vesk_domain_hosts_config_t {
  std::vector<std::string> domains;
};

struct vesk_support_config_t {
  int32_t support_type = 0;
  vesk_cstr contact_support_mgs;  // read only for support type 2
};

struct vesk_co_branding_config_t {
  vesk_cstr file_name;
  uint64_t modification_time = 0;
};

struct vesk_anti_tamper_config_t {
  vesk_cstr bypass_upgrade_seed;
  vesk_cstr bypass_uninstall_seed;
};

struct vesk_anti_tamper_exclusion_t {
  vesk_cstr text;  // the exclusion array as formatted JSON; null when absent
};

constexpr size_t VESK_MAX_ALT_DTLS_COUNTRIES = 10;
constexpr size_t VESK_SEGMENT_UUID_LEN = 200;
// The most elements a list section keeps.
constexpr int VESK_MAX_CONFIG_ARRAY = 500;

class VeskConfig : public VeskAccountProperties {
 public:
  // Throws std::runtime_error("received invalid configuration from server") when `text` is not
  // JSON. A non-empty `merge_text` is laid over the document first (test environments).
  VeskConfig(const std::string& text, const std::string& merge_text, GPValueParser parser);
  VeskConfig(const VeskConfig&) = delete;
  VeskConfig& operator=(const VeskConfig&) = delete;
  ~VeskConfig() = default;

  // The received text, or after a merge the merged document.
  std::string text;
  // A configuration update through the tunnel: only the always-on policy was sent, every other
  // value is the parser's default for an absent one and says nothing.
  bool always_on_update_only = false;
  std::string detected_network_config_json;  // empty when absent

  std::unique_ptr<VeskSplitTunnelConfig> split_tunnel;
  std::unique_ptr<vesk_always_on_config_t> always_on;
  std::unique_ptr<vesk_dns_config_t> dns;
  std::unique_ptr<vesk_domain_hosts_config_t> domain_joined_hosts;
  std::unique_ptr<vesk_support_config_t> support_config;
  std::unique_ptr<vesk_co_branding_config_t> co_branding;
  std::unique_ptr<vesk_anti_tamper_config_t> anti_tamper;
  std::unique_ptr<vesk_anti_tamper_exclusion_t> anti_tamper_exclusion;
  vesk_dev_posture_config_t dev_posture_config;

  uint64_t revision_account = 0;
  uint64_t revision_site = 0;
  vesk_cstr pac_file_url;
  vesk_cstr bypass_seed_uid;
  int32_t worker_thread_id = -1;  // -1: no worker id
  int32_t detect_office_connectivity_user_defined = 0;
  int32_t disable_vpn_clnt_resiliency = 0;
  int32_t enable_pqc = -1;
  int32_t disable_tcp_connection = -1;
  int32_t force_tcp_connection = -1;
  int32_t block_ipv6 = 0;  // 0 not set by the user, 1 not blocked, 2 blocked
  int32_t vpn_periodic_logs_interval_mins = 0;
  int32_t dev_posture_periodic_report_secs = 0;
  int32_t vpn_upgrade_mode = 1;
  int32_t vpn_upgrade_mode_ea = 0;
  int64_t pending_packets_queue_size = 0;
  int32_t telemetry_state = 0;
  vesk_cstr telemetry_url;
  bool vpn_lan_blocking_enabled = false;
  bool enable_user_awareness_agent = false;
  bool device_posture_cache_enabled = false;

  // From "account_configuration".
  uint32_t sdp_segment_id = 0;
  char sdp_segment_uuid[VESK_SEGMENT_UUID_LEN] = {};
  bool vpn_client_userFeedbackFromClientEnabled = true;
  bool vpn_client_show_connection_timer = true;
  bool client_status_notification_enabled = false;
  bool poor_wifi_notification_enabled = false;
  bool no_network_notification_enabled = false;
  std::vector<std::string> dns_reserved_address;
  int32_t early_reauth_before_expiry_sec = 0;
  int32_t fail_open_watchdog_timeout_sec = 0;

  bool has_detected_networks = false;
  uint32_t revision_tunnel = 0;
  vesk_cstr client_upgrade_service_url;
  vesk_cstr client_telemetry_service_url;
  vesk_cstr client_logs_upload_service_url;
  vesk_cstr client_feedback_service_url;
  bool alt_dtls_enabled = false;
  char alt_dtls_enabled_countries[VESK_MAX_ALT_DTLS_COUNTRIES][3] = {};
  bool vpn_upgrade_config_snooze_enabled = false;

  const GPValueParser& parser() const { return parser_; }

  // Sets every property to its default, then reads "account_properties" and
  // "user_properties".
  void parseAccountAndUserProps(const cJSON* document);
  void parsePropertiesJson(const cJSON* account, const cJSON* user);

 private:
  void readDocument(const cJSON* document);
  void readAccountConfiguration(const cJSON* account_configuration);

  GPValueParser parser_;
};

// Section parsers, shared with other readers of configuration-shaped JSON.
std::vector<std::string> parseStringArray(const cJSON* object, const char* name);
std::vector<std::string> vesk_parse_string_array(const cJSON* array);
std::vector<vesk_subnet_t> parseSubnetArray(const cJSON* array);
std::vector<vesk_dns_server_t> vesk_parse_ip_array(const cJSON* array);
int32_t parse_split_tunnel_mode(const cJSON* object, const char* name);
