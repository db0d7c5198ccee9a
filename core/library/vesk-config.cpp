/*
 * Turns configuration JSON into one VeskConfig record. The constructor parses the text, lays an
 * optional second document over it and passes the tree to readDocument, which reads top-level
 * values, hands nested objects to the section parsers and calls readAccountConfiguration for the
 * account part. The tree is freed when the constructor ends, so whatever the record keeps has to
 * be copied out of it. A section parser that runs out of memory logs this and yields null or an
 * empty list, and reading goes on with the next section.
 */
#include "vesk-config.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "enums.pb-c.h"
#include "vesk-config-merge.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

using config_field::get_bool;
using config_field::get_int;
using config_field::get_int64;
using config_field::get_str_copy;
using config_field::get_str_dup;
using config_field::get_uint;
using config_field::get_uint64;
using config_field::member;

namespace {

// A member of the wrong type counts as absent, so callers need one null test for both cases.
// array_member does the same for arrays.
const cJSON* object_member(const cJSON* object, const char* name) {
  const cJSON* value = member(object, name);
  return cJSON_IsObject(value) ? value : nullptr;
}

const cJSON* array_member(const cJSON* object, const char* name) {
  const cJSON* value = member(object, name);
  return cJSON_IsArray(value) ? value : nullptr;
}

int32_t flag(bool value) { return value ? 1 : 0; }

uint32_t count_one_bits(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value)); }

// The action is returned even when "mode" is missing or empty; its mode is then null. A null
// result means that memory ran out.
std::unique_ptr<vesk_anti_tamper_action_t> vesk_parse_always_on_anti_tamper_action_json(
    const cJSON* object) {
  try {
    auto action = std::make_unique<vesk_anti_tamper_action_t>();
    get_str_dup(object, "mode", &action->mode);
    return action;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<vesk_always_on_config_t> vesk_parse_always_on_config_json(const cJSON* object) {
  try {
    auto config = std::make_unique<vesk_always_on_config_t>();
    bool value = false;
    // Each JSON name is tied to the field it fills, so a further on/off member needs just one more
    // row. A field is written only after a successful read; otherwise it keeps 0, and the shared
    // value variable is not looked at.
    const struct {
      const char* name;
      int32_t* field;
    } flags[] = {
        {"enabled", &config->enabled},
        {"enabled_ios", &config->enabled_ios},
        {"enabled_macos", &config->enabled_macos},
        {"enabled_android", &config->enabled_android},
        {"enabled_linux", &config->enabled_linux},
        {"start_minimized", &config->start_minimized},
        {"allow_bypass", &config->allow_bypass},
    };
    for (const auto& f : flags) {
      if (get_bool(object, f.name, &value)) *f.field = flag(value);
    }
    get_str_dup(object, "bypass_seed", &config->bypass_seed);
    // These two defaults are set before the policy is looked up, so they also hold without one:
    // user bypass is blocked and the duration is 900 seconds (15 minutes). They differ from the
    // zeros in the struct, which a record built elsewhere would carry.
    config->user_bypass_blocked = 1;
    config->bypass_duration_sec = 900;
    const cJSON* policy = object_member(object, "policy");
    if (policy != nullptr) {
      config->has_policy = 1;
      // Starts as false, so a policy that omits "allow_user_bypass" still yields
      // user_bypass_blocked = 1. Only an explicit true turns it to 0.
      bool allow_user_bypass = false;
      get_bool(policy, "allow_user_bypass", &allow_user_bypass);
      config->user_bypass_blocked = flag(!allow_user_bypass);
      get_int(policy, "bypass_duration_sec", &config->bypass_duration_sec);
      if (get_bool(policy, "allow_fail_open", &value)) config->allow_fail_open = flag(value);
      const cJSON* action = object_member(policy, "anti_tamper_action");
      if (action != nullptr) {
        config->anti_tamper_action = vesk_parse_always_on_anti_tamper_action_json(action);
      }
    }
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<vesk_dns_config_t> vesk_parse_dns_config_json(const cJSON* object) {
  try {
    auto config = std::make_unique<vesk_dns_config_t>();
    // Either array may be missing: the list parsers loop over nothing when given null, and the
    // record then holds empty lists.
    config->servers = vesk_parse_ip_array(array_member(object, "servers"));
    config->domains = vesk_parse_string_array(array_member(object, "domains"));
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<vesk_domain_hosts_config_t> vesk_parse_domain_hosts_config_json(
    const cJSON* object) {
  try {
    auto config = std::make_unique<vesk_domain_hosts_config_t>();
    config->domains = vesk_parse_string_array(array_member(object, "domains"));
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<vesk_support_config_t> vesk_parse_support_config_json(const cJSON* object) {
  try {
    auto config = std::make_unique<vesk_support_config_t>();
    get_int(object, "support_type", &config->support_type);
    // The type has to be read first, because it decides whether the contact text is looked at. For
    // any other type the text stays null even if the document carries one.
    if (config->support_type == 2) {
      get_str_dup(object, "contact_support_mgs", &config->contact_support_mgs);
    }
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<vesk_co_branding_config_t> vesk_parse_co_branding_config_json(
    const cJSON* branding) {
  const cJSON* images = array_member(branding, "images");
  const cJSON* image = nullptr;
  // The break leaves image on the first entry whose type is exactly "LOGO", and a loop that runs
  // to its end leaves it null. The test after the loop relies on this, and it also covers a
  // missing "images" array.
  cJSON_ArrayForEach(image, images) {
    const cJSON* type = member(image, "element_type");
    if (cJSON_IsString(type) && std::strcmp(type->valuestring, "LOGO") == 0) break;
  }
  if (image == nullptr) return nullptr;
  try {
    auto config = std::make_unique<vesk_co_branding_config_t>();
    get_str_dup(image, "file_name", &config->file_name);
    get_uint64(image, "modification_time", &config->modification_time);
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<vesk_anti_tamper_config_t> vesk_parse_anti_tamper_config_json(const cJSON* object) {
  try {
    auto config = std::make_unique<vesk_anti_tamper_config_t>();
    get_str_dup(object, "bypass_upgrade_seed", &config->bypass_upgrade_seed);
    get_str_dup(object, "bypass_uninstall_seed", &config->bypass_uninstall_seed);
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

// Takes the whole document, not a section, and keeps the array as printed JSON without
// interpreting its items. The record exists even without the array, so a reader must test text and
// not just the pointer.
std::unique_ptr<vesk_anti_tamper_exclusion_t> vesk_parse_anti_tamper_exclusion_config_json(
    const cJSON* document) {
  try {
    auto exclusion = std::make_unique<vesk_anti_tamper_exclusion_t>();
    const cJSON* array = array_member(document, "anti_tamper_exclusion");
    if (array != nullptr) exclusion->text = config_field::print(array);
    return exclusion;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

std::unique_ptr<VeskSplitTunnelConfig> parse_split_tunnel_config(const cJSON* object) {
  try {
    auto config = std::make_unique<VeskSplitTunnelConfig>();
    bool force = false;
    // A missing or unreadable flag is logged and treated as false.
    if (!get_bool(object, "force_remote_conf", &force)) {
      VLOG_W(&ld_veskapi, "missing or invalid force_remote_conf");
      force = false;
    }
    config->force_remote_conf = force;
    // Without the force flag the rest of the section is ignored: the lists stay empty and both
    // modes unspecified, whatever the document says.
    if (!force) return config;
    config->include = parseSubnetArray(array_member(object, "include"));
    config->exclude = parseSubnetArray(array_member(object, "exclude"));
    // relay may be null here. parseStringArray then logs and returns an empty list, and
    // parse_split_tunnel_mode returns unspecified, so no separate test is needed.
    const cJSON* relay = object_member(object, "dnsRelayConfig");
    config->dns_relay_suffixes = parseStringArray(relay, "suffix");
    config->dns_relay_mode = parse_split_tunnel_mode(relay, "dnsRelayConfig");
    config->exclude_fqdn = parseStringArray(object, "exclude_fqdn");
    config->exclude_rx_list = parseStringArray(object, "exclude_rx_list");
    config->include_fqdn = parseStringArray(object, "include_fqdn");
    config->include_rx_list = parseStringArray(object, "include_rx_list");
    config->include_fqdn_list = parseStringArray(object, "include_fqdn_list");
    config->exclude_fqdn_list = parseStringArray(object, "exclude_fqdn_list");
    const cJSON* coverage = member(object, "coverage");
    // Copied into a std::string because the cJSON text dies with the tree; coverage() later turns
    // an empty string into null.
    if (cJSON_IsString(coverage)) config->coverage_string = coverage->valuestring;
    config->mode = parse_split_tunnel_mode(object, "SplitTunnelConfig");
    return config;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    return nullptr;
  }
}

}  // namespace

// Logs a missing object or array under the given name, which suits lists that are expected to be
// there. Bad items are skipped with a warning, and running out of memory drops the whole list, so
// callers never get a part of it cut off by an allocation failure.
std::vector<std::string> parseStringArray(const cJSON* object, const char* name) {
  std::vector<std::string> out;
  if (!cJSON_IsObject(object)) {
    VLOG_W(&ld_veskapi, "missing or invalid json object for %s", name);
    return out;
  }
  const cJSON* array = array_member(object, name);
  if (array == nullptr) {
    VLOG_W(&ld_veskapi, "missing or invalid %s array", name);
    return out;
  }
  int size = cJSON_GetArraySize(array);
  if (size == 0) return out;
  // The limit counts array positions, not accepted strings: of 600 items only the first 500 are
  // looked at, and if 10 of those are bad the result has 490.
  if (size > VESK_MAX_CONFIG_ARRAY) {
    VLOG_W(&ld_veskapi, "%s array is too large (%d), using only %d elements", name, size,
           VESK_MAX_CONFIG_ARRAY);
    size = VESK_MAX_CONFIG_ARRAY;
  }
  try {
    out.reserve(static_cast<size_t>(size));
    const cJSON* item = array->child;
    for (int i = 0; i < size && item != nullptr; ++i, item = item->next) {
      if (cJSON_IsString(item) && item->valuestring[0] != '\0') {
        out.emplace_back(item->valuestring);
      } else {
        VLOG_W(&ld_veskapi, "ignoring bad string item in %s", name);
      }
    }
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    out.clear();
  }
  return out;
}

// The quiet counterpart of parseStringArray: it takes the array itself, accepts null, skips bad
// items without a warning and applies no size limit.
std::vector<std::string> vesk_parse_string_array(const cJSON* array) {
  std::vector<std::string> out;
  try {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
      if (cJSON_IsString(item) && item->valuestring[0] != '\0') out.emplace_back(item->valuestring);
    }
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    out.clear();
  }
  return out;
}

std::vector<vesk_subnet_t> parseSubnetArray(const cJSON* array) {
  std::vector<vesk_subnet_t> out;
  try {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
      const cJSON* ip = member(item, "ip");
      const cJSON* mask = member(item, "mask");
      if (!cJSON_IsString(ip) || !cJSON_IsString(mask)) continue;
      // Declared inside the loop so that each entry starts from empty fields and nothing carries
      // over from one that was skipped halfway.
      vesk_subnet_t subnet;
      if (inet_pton(AF_INET, ip->valuestring, &subnet.ip) != 1) {
        VLOG_W(&ld_veskapi, "ignoring bad IP %s", ip->valuestring);
        continue;
      }
      if (inet_pton(AF_INET, mask->valuestring, &subnet.mask) != 1) {
        VLOG_W(&ld_veskapi, "ignoring bad mask %s for IP %s", mask->valuestring, ip->valuestring);
        continue;
      }
      subnet.ip_text.reset(strdup(ip->valuestring));
      subnet.mask_text.reset(strdup(mask->valuestring));
      // strdup reports failure by returning null, not by throwing. Throwing here sends it to the
      // same handler as a failed vector growth, which clears the list.
      if (!subnet.ip_text || !subnet.mask_text) throw std::bad_alloc();
      subnet.prefix_len = count_one_bits(subnet.mask);
      out.push_back(std::move(subnet));
    }
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    out.clear();
  }
  return out;
}

std::vector<vesk_dns_server_t> vesk_parse_ip_array(const cJSON* array) {
  std::vector<vesk_dns_server_t> out;
  try {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
      if (!cJSON_IsString(item)) continue;
      vesk_dns_server_t server;
      // inet_pton returns 1 only for a valid address of the given family, so an IPv6 server text
      // is logged and skipped. On success it writes the address in network order.
      if (inet_pton(AF_INET, item->valuestring, &server.ip) != 1) {
        VLOG_W(&ld_veskapi, "ignoring bad IP %s", item->valuestring);
        continue;
      }
      server.address_text = item->valuestring;
      out.push_back(std::move(server));
    }
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    out.clear();
  }
  return out;
}

// The mode may come as a number, a decimal text or an enum name; the name parameter serves only
// the log lines. Thus 2 and "2" both give SPLIT_TUNNEL_MODE_DEFAULT_OUT, while 3 is logged and
// becomes unspecified. A value of another type, such as an object, becomes unspecified without a
// log line.
int32_t parse_split_tunnel_mode(const cJSON* object, const char* name) {
  const cJSON* mode = member(object, "mode");
  if (mode == nullptr) return SPLIT_TUNNEL_MODE_UNSPECIFIED;
  int32_t value = 0;
  // The integer reader goes first because it also accepts decimal texts. Were the name lookup
  // first, "1" would be searched for as an enum name.
  if (get_int(object, "mode", &value)) {
    if (value >= SPLIT_TUNNEL_MODE_UNSPECIFIED && value <= SPLIT_TUNNEL_MODE_DEFAULT_OUT) {
      return value;
    }
    VLOG_W(&ld_veskapi, "unrecognized %s.mode value %d, treating as unspecified", name, value);
    return SPLIT_TUNNEL_MODE_UNSPECIFIED;
  }
  if (cJSON_IsString(mode)) {
    int named = 0;
    if (proto_enum_value_from_name(mode->valuestring, &proto__split_tunnel_mode__descriptor,
                                   &named)) {
      return named;
    }
    VLOG_W(&ld_veskapi, "unrecognized %s.mode '%s', treating as unspecified", name,
           mode->valuestring);
  }
  return SPLIT_TUNNEL_MODE_UNSPECIFIED;
}

VeskConfig::VeskConfig(const std::string& config_text, const std::string& merge_text,
                       GPValueParser parser)
    : text(config_text), parser_(std::move(parser)) {
  vesk::cjson_ptr document(cJSON_Parse(text.c_str()));
  // The only input error that stops construction. An unusable merge text is logged and ignored
  // further down, and the received document is used as it is.
  if (!document) {
    VLOG_E(&ld_veskapi, "received invalid configuration from server");
    throw std::runtime_error("received invalid configuration from server");
  }
  if (!merge_text.empty()) {
    vesk::cjson_ptr custom(cJSON_Parse(merge_text.c_str()));
    if (custom) {
      mergeConfig(document.get(), custom.get());
      vesk_cstr merged = config_field::print(document.get());
      // text follows the merged tree so that it matches the values read from it. If printing
      // fails, text keeps the received document while the fields still come from the merged one.
      if (merged) text = merged.get();
    } else {
      VLOG_W(&ld_veskapi, "received invalid merge configuration JSON, ignoring");
    }
  }
  readDocument(document.get());
}

// Expects the always-on section to have been parsed already, since connect_on_boot is stored in
// that record. The argument is null when the document has no "account_configuration" object, hence
// the tests before the calls that are given the object as a whole.
void VeskConfig::readAccountConfiguration(const cJSON* account_configuration) {
  const cJSON* branding = object_member(account_configuration, "client_branding");
  if (branding != nullptr) co_branding = vesk_parse_co_branding_config_json(branding);
  const cJSON* segment = object_member(account_configuration, "sdp_segment");
  get_uint(segment, "id", &sdp_segment_id);
  // The buffer has 200 bytes, so an identifier of up to 199 characters fits with its terminator; a
  // longer one is not copied.
  get_str_copy(segment, "uuid", sdp_segment_uuid, sizeof(sdp_segment_uuid));
  const cJSON* detected = object_member(account_configuration, "detected_network_configuration");
  // "detected_network_configuration" takes precedence. Without it the first entry of
  // "trustedNetworksPredicates" is used and later entries are ignored; an empty array leaves
  // detected null and the text empty.
  if (detected == nullptr) {
    const cJSON* predicates = array_member(account_configuration, "trustedNetworksPredicates");
    detected = predicates != nullptr ? predicates->child : nullptr;
  }
  if (detected != nullptr) {
    vesk_cstr printed = config_field::print(detected);
    if (printed) detected_network_config_json = printed.get();
  }
  bool connect_on_boot = false;
  get_bool(account_configuration, "connectOnBootLinux", &connect_on_boot);
  // This switch is sent with the account settings but belongs to the always-on record, so it has
  // no effect when that section was absent.
  if (always_on) always_on->connect_on_boot = flag(connect_on_boot);
  if (account_configuration != nullptr) {
    parse_dev_posture_config(account_configuration, &dev_posture_config);
  }
  get_bool(account_configuration, "vpn_client_userFeedbackFromClientEnabled",
           &vpn_client_userFeedbackFromClientEnabled);
  get_bool(account_configuration, "vpn_client_show_connection_timer",
           &vpn_client_show_connection_timer);
  get_bool(account_configuration, "client_status_notification_enabled",
           &client_status_notification_enabled);
  get_bool(account_configuration, "poor_wifi_notification_enabled",
           &poor_wifi_notification_enabled);
  get_bool(account_configuration, "no_network_notification_enabled",
           &no_network_notification_enabled);
  if (account_configuration != nullptr) {
    dns_reserved_address = parseStringArray(account_configuration, "dns_reserved_address");
  }
  get_int(account_configuration, "early_reauth_before_expiry_sec", &early_reauth_before_expiry_sec);
  get_int(account_configuration, "fail_open_watchdog_timeout_sec", &fail_open_watchdog_timeout_sec);
}

// Numbers, switches and texts that cannot be read keep the initial value from the class:
// enable_pqc stays -1, which tells "not sent" from a sent 0, and vpn_upgrade_mode stays 1. A
// section pointer stays null when its object is missing, whereas an empty object yields a record
// with default values.
void VeskConfig::readDocument(const cJSON* document) {
  get_uint64(document, "revision_account", &revision_account);
  get_uint64(document, "revision_site", &revision_site);
  const cJSON* always_on_json = object_member(document, "always_on");
  if (always_on_json != nullptr) always_on = vesk_parse_always_on_config_json(always_on_json);
  const cJSON* split = object_member(document, "proto.SplitTunnelConfig");
  if (split != nullptr) split_tunnel = parse_split_tunnel_config(split);
  get_str_dup(document, "pac_file_url", &pac_file_url);
  get_str_dup(document, "bypass_seed_uid", &bypass_seed_uid);
  get_int(document, "worker_thread_id", &worker_thread_id);
  const cJSON* dns_json = object_member(document, "dns");
  if (dns_json != nullptr) dns = vesk_parse_dns_config_json(dns_json);
  const cJSON* hosts = object_member(document, "domain_joined_hosts");
  if (hosts != nullptr) domain_joined_hosts = vesk_parse_domain_hosts_config_json(hosts);
  const cJSON* support = object_member(document, "support_config");
  if (support != nullptr) support_config = vesk_parse_support_config_json(support);
  get_int(document, "detect_office_connectivity_user_defined",
          &detect_office_connectivity_user_defined);
  get_int(document, "disable_vpn_clnt_resiliency", &disable_vpn_clnt_resiliency);
  get_int(document, "enable_pqc", &enable_pqc);
  get_int(document, "disable_tcp_connection", &disable_tcp_connection);
  get_int(document, "force_tcp_connection", &force_tcp_connection);
  bool set_by_user = false;
  bool blocked = false;
  get_bool(document, "block_ipv6_set_by_user", &set_by_user);
  get_bool(document, "block_ipv6", &blocked);
  // Two booleans fold into three states: not set by the user gives 0 even if "block_ipv6" is true,
  // set with false gives 1, and set with true gives 2.
  block_ipv6 = set_by_user ? 1 + flag(blocked) : 0;
  get_int(document, "vpn_periodic_logs_interval_mins", &vpn_periodic_logs_interval_mins);
  get_int(document, "dev_posture_periodic_report_secs", &dev_posture_periodic_report_secs);
  get_int(document, "vpn_upgrade_mode", &vpn_upgrade_mode);
  get_int(document, "vpn_upgrade_mode_ea", &vpn_upgrade_mode_ea);
  get_int64(document, "pending_packets_queue_size", &pending_packets_queue_size);
  get_int(document, "telemetry_state", &telemetry_state);
  get_str_dup(document, "telemetry_url", &telemetry_url);
  get_bool(document, "vpn_lan_blocking_enabled", &vpn_lan_blocking_enabled);
  get_bool(document, "enable_user_awareness_agent", &enable_user_awareness_agent);
  get_bool(document, "device_posture_cache_enabled", &device_posture_cache_enabled);
  readAccountConfiguration(object_member(document, "account_configuration"));
  // Read after the account section, which fills the same dev_posture_config, so a bitmask at the
  // top level replaces whatever was there.
  get_uint64(document, "posture_products_bitmask", &dev_posture_config.posture_products_bitmask);
  // A missing or mistyped member arrives as null, for which cJSON reports size 0, so the result is
  // false.
  has_detected_networks = cJSON_GetArraySize(array_member(document, "detected_networks")) > 0;
  get_uint(document, "revision_tunnel", &revision_tunnel);
  const cJSON* regional = object_member(document, "regional_config");
  get_str_dup(regional, "client_upgrade_service_url", &client_upgrade_service_url);
  get_str_dup(regional, "client_telemetry_service_url", &client_telemetry_service_url);
  get_str_dup(regional, "client_logs_upload_service_url", &client_logs_upload_service_url);
  get_str_dup(regional, "client_feedback_service_url", &client_feedback_service_url);
  const cJSON* anti_tamper_json = object_member(document, "anti_tamper");
  if (anti_tamper_json != nullptr) {
    anti_tamper = vesk_parse_anti_tamper_config_json(anti_tamper_json);
  }
  if (cJSON_IsObject(document)) {
    anti_tamper_exclusion = vesk_parse_anti_tamper_exclusion_config_json(document);
  }
  get_bool(document, "alt_dtls_enabled", &alt_dtls_enabled);
  const cJSON* countries = array_member(document, "alt_dtls_enabled_countries");
  size_t slot = 0;
  const cJSON* country = nullptr;
  cJSON_ArrayForEach(country, countries) {
    if (slot == VESK_MAX_ALT_DTLS_COUNTRIES) break;
    // The length test must stay ahead of the copy: three bytes are moved, two letters and the
    // terminator, into a slot of exactly three.
    if (cJSON_IsString(country) && std::strlen(country->valuestring) == 2) {
      std::memcpy(alt_dtls_enabled_countries[slot], country->valuestring, 3);
    } else {
      VLOG_W(&ld_veskapi, "Country array format error");
    }
    // The slot advances for a bad entry too, so positions match the array: ["US","USA","DE"] fills
    // slots 0 and 2 and leaves slot 1 empty. A reader must not take the first empty slot as the
    // end. Entries after the tenth are ignored.
    ++slot;
  }
  parseAccountAndUserProps(document);
  get_bool(document, "vpn_upgrade_config_snooze_enabled", &vpn_upgrade_config_snooze_enabled);
}
