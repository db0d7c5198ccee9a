// One answer of the tunnelless configuration API as a plain record that readers copy whole:
// site membership, account, gateways, PoP group, which out-of-tunnel reports are due and how
// often, the account-wide switches ("GPs") and the regional service URLs; beside it the
// optional VDI split-tunnel exclusion list. Also the readers of the answer's JSON values, the
// parsers of its three optional sections and the equality tests. Logs on "tnlss".
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "utils/base/vesk_addr.h"

constexpr size_t TUNNELLESS_ACCOUNT_NAME_MAX = 128;
constexpr size_t TUNNELLESS_REGIONAL_URL_SIZE = 256;  // 255 characters and the terminator
constexpr size_t TUNNELLESS_SPLIT_ENTRIES_MAX = 500;
constexpr uint64_t TUNNELLESS_DEFAULT_COLLECT_PERIOD = 600;
constexpr uint32_t TUNNELLESS_LOGIN_DELAY_NOT_SET = 0xFFFFFFFF;

struct tunnelless_gprops_t {
  bool ua_prt_hybrid_enabled;
  bool office_mode_notification_enabled;
  uint32_t anti_malware_rtp_policy;  // 1 or 2
  bool posture_spawn_process;
  bool collect_event_logs;
  uint32_t dp_max_wait_on_running_collection_sec;
  uint32_t tunnelless_posture_login_delay_sec;  // TUNNELLESS_LOGIN_DELAY_NOT_SET when absent
  bool dem_linux_enable;
};

struct tunnelless_regional_config_t {
  char upgrade_service_url[TUNNELLESS_REGIONAL_URL_SIZE];
  char telemetry_service_url[TUNNELLESS_REGIONAL_URL_SIZE];
  char logs_upload_service_url[TUNNELLESS_REGIONAL_URL_SIZE];
  char feedback_service_url[TUNNELLESS_REGIONAL_URL_SIZE];
};

struct tunnelless_config_t {
  uint32_t gw_ip;  // network order
  uint64_t account_id;
  char account_name[TUNNELLESS_ACCOUNT_NAME_MAX + 1];
  bool is_internal;
  bool enable_ua_agent;
  bool is_vpn;
  uint32_t vpn_upgrade_mode;  // 0, 1 or 2
  bool show_self_service_portal;
  bool enable_device_posture_check;
  bool enable_certificate_check;
  uint64_t device_posture_collect_period;  // seconds
  bool valid_report_ids;
  bool enable_tunnelless_office_mode;
  bool global_disable_office_mode;  // the answer's "enable_office_mode" negated
  uint32_t pop_group;               // a formation index; 24 when unknown
  bool api_address_private;         // set by a fetch in detect-private-address mode
  tunnelless_gprops_t gprops;
  tunnelless_regional_config_t regional;
  uint32_t gw_alt_ip;  // network order
  bool device_posture_cache_enabled;
  bool vpn_upgrade_mode_valid;
};

// The VDI exclusion list: entries (malloc'd, released with free_addr_list) and their count.
struct tunnelless_split_tunnel_config_t {
  split_tunnel_exclude_t* excludes;
  int32_t count;
};

// The GPs as a parse starts them.
tunnelless_gprops_t tunnelless_default_gprops();

bool tunnelless_config_equal(const tunnelless_config_t& a, const tunnelless_config_t& b);
bool tunnelless_split_tunnel_config_equal(const tunnelless_split_tunnel_config_t& a,
                                          const tunnelless_split_tunnel_config_t& b);
// Empties the list, releasing what it owned.
void tunnelless_split_tunnel_config_clear(tunnelless_split_tunnel_config_t* split);

namespace vesk::network {

// Value readers: false, with the target unchanged, when the key is absent or its value has
// another form. A boolean is a JSON boolean or one of "1", "true", "True", "0", "false",
// "False"; the 32-bit integer a JSON integer or a decimal text that fits; the 64-bit unsigned
// a non-negative JSON integer or a decimal text; an IPv4 address a dotted text (stored in
// network order) or a JSON number stored as it is; a text a JSON string only.
bool tunnelless_read_bool(const nlohmann::json& object, const char* key, bool* out);
bool tunnelless_read_int32(const nlohmann::json& object, const char* key, int32_t* out);
bool tunnelless_read_uint64(const nlohmann::json& object, const char* key, uint64_t* out);
bool tunnelless_read_ipv4(const nlohmann::json& object, const char* key, uint32_t* out);
bool tunnelless_read_text(const nlohmann::json& object, const char* key, std::string* out);

// Section parsers over the whole answer object. None fails: a missing or malformed section
// leaves the defaults.
void _tunnelless_parse_regional_config(const nlohmann::json& answer,
                                       tunnelless_regional_config_t* regional);
void _tunnelless_parse_gprops_config(const nlohmann::json& answer, tunnelless_gprops_t* gprops);
// Replaces the list (the previous one is released first).
void _tunnelless_parse_vdi_split_tunnel_config(const nlohmann::json& answer,
                                               tunnelless_split_tunnel_config_t* split);

}  // namespace vesk::network
