#include "tunnelless-config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt_utils.h"
#include "vesk-log-modules.h"

namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

bool all_digits(const std::string& text, size_t from) {
  if (text.size() <= from) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

const char* text_of(bool value) { return value ? "true" : "false"; }

// Copies text cut to the field (capacity bytes with the terminator).
void copy_cut(const std::string& text, char* field, size_t capacity) {
  size_t n = strnlen(text.c_str(), capacity - 1);
  std::memcpy(field, text.c_str(), n);
  field[n] = '\0';
}

// One of the answer's optional sections: an object, or null (its absence logged at debug, any
// other form as a warning).
const json* find_section(const json& answer, const char* key, const char* missing,
                         const char* found) {
  const json* section = member(answer, key);
  if (section == nullptr) {
    VLOG_D(&ld_tnlss, "%s", missing);
    return nullptr;
  }
  if (!section->is_object()) {
    VLOG_W(&ld_tnlss, "\"%s\" section is not an Object", key);
    return nullptr;
  }
  VLOG_D(&ld_tnlss, "%s", found);
  return section;
}

// GPs take the boolean forms and the integers 0 and 1.
bool read_gp_bool(const json& section, const char* key, bool* out) {
  if (vesk::network::tunnelless_read_bool(section, key, out)) return true;
  const json* value = member(section, key);
  if (value == nullptr || !value->is_number_integer()) return false;
  if (value->is_number_unsigned() && value->get<uint64_t>() <= 1) {
    *out = value->get<uint64_t>() == 1;
    return true;
  }
  if (!value->is_number_unsigned() && value->get<int64_t>() >= 0 && value->get<int64_t>() <= 1) {
    *out = value->get<int64_t>() == 1;
    return true;
  }
  return false;
}

void parse_bool_gp(const json& section, const char* key, bool* field) {
  if (read_gp_bool(section, key, field)) {
    VLOG_I(&ld_tnlss, "Found \"%s\" GP: %s", key, text_of(*field));
  } else {
    VLOG_D(&ld_tnlss, "Not found \"%s\" GP, using default value: %s", key, text_of(*field));
  }
}

void parse_rtp_policy(const json& section, tunnelless_gprops_t* gprops) {
  const char* key = "vpn_client_device_posture_anti_malware_rtp_policy";
  int32_t policy = 1;  // a missing key reads as the default
  vesk::network::tunnelless_read_int32(section, key, &policy);
  if (policy == 0) {
    VLOG_D(&ld_tnlss, "Not found \"%s\" GP, using legacy value", key);
  } else if (policy == 1 || policy == 2) {
    gprops->anti_malware_rtp_policy = static_cast<uint32_t>(policy);
    VLOG(&ld_tnlss, policy != 1 ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, "Found \"%s\" GP: %d", key,
         policy);
  } else {
    VLOG_W(&ld_tnlss, "Found \"%s\" GP with undefined value: %u, using default value", key,
           static_cast<unsigned>(policy));
  }
}

bool parse_subnet(const std::string& text, split_tunnel_exclude_t* entry) {
  auto parsed = vesk::rt::parseCidr(text);
  if (!parsed || parsed->first == 0) {
    VLOG_W(&ld_tnlss, "ignoring bad subnet entry '%s'", text.c_str());
    return false;
  }
  if (parsed->second == 0) {
    VLOG_W(&ld_tnlss, "ignoring subnet entry with invalid prefix '%s'", text.c_str());
    return false;
  }
  uint32_t mask = vesk::rt::prefixToNetmask(parsed->second);
  char mask_text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &mask, mask_text, sizeof(mask_text));
  *entry = {};
  entry->address = strdup(text.substr(0, text.find('/')).c_str());
  entry->netmask = strdup(mask_text);
  if (entry->address == nullptr || entry->netmask == nullptr) {
    free(entry->address);
    free(entry->netmask);
    throw std::bad_alloc();
  }
  entry->subnet.address = parsed->first;
  entry->subnet.prefix = parsed->second;
  entry->netmask_bits = mask;
  entry->prefix = parsed->second;
  VLOG_D(&ld_tnlss, "Found excluded range: %s / %d", entry->address, entry->prefix);
  return true;
}

// A non-empty array member, or null (each other case logged at debug with its own line).
const json* find_array(const json& object, const char* key, const char* missing,
                       const char* not_array, const char* empty) {
  const json* value = member(object, key);
  const char* why = value == nullptr     ? missing
                    : !value->is_array() ? not_array
                    : value->empty()     ? empty
                                         : nullptr;
  if (why == nullptr) return value;
  VLOG_D(&ld_tnlss, "%s", why);
  return nullptr;
}

// The range texts of the "host_conf" entries, in order.
std::vector<std::string> collect_ranges(const json& hosts) {
  std::vector<std::string> ranges;
  for (const json& host : hosts) {
    const json* excluded =
        find_array(host, "excluded_ranges", "No excluded_ranges configuration section",
                   "excluded_ranges is not an array", "Array of excluded_ranges is empty");
    if (excluded == nullptr) continue;
    for (const json& range : *excluded) {
      if (range.is_string()) {
        ranges.push_back(range.get<std::string>());
      } else {
        VLOG_D(&ld_tnlss, "excluded_ranges subnet is missing or not a string");
      }
    }
  }
  return ranges;
}

}  // namespace

tunnelless_gprops_t tunnelless_default_gprops() {
  tunnelless_gprops_t gprops{};
  gprops.ua_prt_hybrid_enabled = true;
  gprops.anti_malware_rtp_policy = 1;
  gprops.collect_event_logs = true;
  gprops.tunnelless_posture_login_delay_sec = TUNNELLESS_LOGIN_DELAY_NOT_SET;
  return gprops;
}

namespace vesk::network {

bool tunnelless_read_bool(const json& object, const char* key, bool* out) {
  const json* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_boolean()) {
    *out = value->get<bool>();
    return true;
  }
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text == "1" || text == "true" || text == "True") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "False") {
    *out = false;
    return true;
  }
  return false;
}

bool tunnelless_read_int32(const json& object, const char* key, int32_t* out) {
  const json* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) {
    uint64_t number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(INT32_MAX)) return false;
    *out = static_cast<int32_t>(number);
    return true;
  }
  if (value->is_number_integer()) {
    int64_t number = value->get<int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) return false;
    *out = static_cast<int32_t>(number);
    return true;
  }
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (!all_digits(text, !text.empty() && text[0] == '-' ? 1 : 0)) return false;
  errno = 0;
  long long number = strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || number < INT32_MIN || number > INT32_MAX) return false;
  *out = static_cast<int32_t>(number);
  return true;
}

bool tunnelless_read_uint64(const json& object, const char* key, uint64_t* out) {
  const json* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) {
    *out = value->get<uint64_t>();
    return true;
  }
  if (value->is_number_integer()) {
    int64_t number = value->get<int64_t>();
    if (number < 0) return false;
    *out = static_cast<uint64_t>(number);
    return true;
  }
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (!all_digits(text, 0)) return false;
  errno = 0;
  unsigned long long number = strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *out = number;
  return true;
}

bool tunnelless_read_ipv4(const json& object, const char* key, uint32_t* out) {
  const json* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_string()) {
    in_addr address{};
    if (inet_pton(AF_INET, value->get_ref<const std::string&>().c_str(), &address) != 1) {
      return false;
    }
    *out = address.s_addr;
    return true;
  }
  if (value->is_number_unsigned() && value->get<uint64_t>() <= UINT32_MAX) {
    *out = static_cast<uint32_t>(value->get<uint64_t>());
    return true;
  }
  return false;
}

bool tunnelless_read_text(const json& object, const char* key, std::string* out) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  *out = value->get<std::string>();
  return true;
}

void _tunnelless_parse_regional_config(const json& answer, tunnelless_regional_config_t* regional) {
  *regional = {};
  const json* section =
      find_section(answer, "regional_config", "Missing regional configuration section",
                   "Found regional_config configuration section");
  if (section == nullptr) return;
  const struct {
    const char* key;
    char* field;
  } urls[] = {
      {"client_upgrade_service_url", regional->upgrade_service_url},
      {"client_telemetry_service_url", regional->telemetry_service_url},
      {"client_logs_upload_service_url", regional->logs_upload_service_url},
      {"client_feedback_service_url", regional->feedback_service_url},
  };
  for (const auto& url : urls) {
    std::string text;
    if (!tunnelless_read_text(*section, url.key, &text)) {
      VLOG_D(&ld_tnlss, "Not found \"%s\" regional config, using default value: %s", url.key,
             url.field);
      continue;
    }
    copy_cut(text, url.field, TUNNELLESS_REGIONAL_URL_SIZE);
    if (text.size() >= TUNNELLESS_REGIONAL_URL_SIZE) {
      VLOG_W(&ld_tnlss, "\"%s\" regional config URL is too long and has been truncated to: %s",
             url.key, url.field);
    }
  }
}

void _tunnelless_parse_gprops_config(const json& answer, tunnelless_gprops_t* gprops) {
  *gprops = tunnelless_default_gprops();
  const json* section =
      find_section(answer, "account_configuration", "Missing account configuration GPs section",
                   "Found account configuration GPs section");
  if (section == nullptr) return;
  parse_bool_gp(*section, "vpn_client_ua_prt_hybrid_enabled", &gprops->ua_prt_hybrid_enabled);
  parse_bool_gp(*section, "vpn_client_office_mode_notification_enabled",
                &gprops->office_mode_notification_enabled);
  parse_bool_gp(*section, "vpn_client_dem_linux_enable", &gprops->dem_linux_enable);
  parse_bool_gp(*section, "vpn_client_posture_spawn_process", &gprops->posture_spawn_process);
  parse_rtp_policy(*section, gprops);

  int32_t max_wait = 0;
  if (tunnelless_read_int32(*section, "vpn_client_dp_max_wait_on_running_collection_sec",
                            &max_wait) &&
      max_wait >= 0) {
    gprops->dp_max_wait_on_running_collection_sec = static_cast<uint32_t>(max_wait);
  }
  uint64_t delay = 0;
  if (tunnelless_read_uint64(*section, "vpn_client_tunnelless_posture_login_delay_sec", &delay) &&
      delay <= UINT32_MAX) {
    gprops->tunnelless_posture_login_delay_sec = static_cast<uint32_t>(delay);
  }
  const char* logs_key = "collect_event_logs";
  if (read_gp_bool(*section, logs_key, &gprops->collect_event_logs)) {
    VLOG_D(&ld_tnlss, "Found \"%s\" Config: %s", logs_key, text_of(gprops->collect_event_logs));
  } else {
    VLOG_V(&ld_tnlss, "Not found \"%s\" config, using default value: %s", logs_key,
           text_of(gprops->collect_event_logs));
  }
}

void _tunnelless_parse_vdi_split_tunnel_config(const json& answer,
                                               tunnelless_split_tunnel_config_t* split) {
  tunnelless_split_tunnel_config_clear(split);
  const json* section =
      find_section(answer, "vdi_split_conf", "Missing vdi split tunnel configuration section",
                   "Found vdi split tunnel configuration section");
  if (section == nullptr) return;
  const json* hosts = find_array(*section, "host_conf", "No host_conf configuration section",
                                 "host_conf is not an array", "Array of host_conf is empty");
  if (hosts == nullptr) return;
  std::vector<std::string> ranges = collect_ranges(*hosts);
  if (ranges.empty()) return;
  if (ranges.size() > TUNNELLESS_SPLIT_ENTRIES_MAX) {
    VLOG_W(&ld_tnlss, "subnet array is too large (%zu), using only %d elements", ranges.size(),
           static_cast<int>(TUNNELLESS_SPLIT_ENTRIES_MAX));
  }
  size_t capacity =
      ranges.size() < TUNNELLESS_SPLIT_ENTRIES_MAX ? ranges.size() : TUNNELLESS_SPLIT_ENTRIES_MAX;
  auto* entries =
      static_cast<split_tunnel_exclude_t*>(calloc(capacity, sizeof(split_tunnel_exclude_t)));
  if (entries == nullptr) {
    VLOG_E(&ld_tnlss, "memory allocation error");
    return;
  }
  int32_t count = 0;
  try {
    for (const std::string& range : ranges) {
      if (static_cast<size_t>(count) == capacity) break;
      if (parse_subnet(range, &entries[count])) ++count;
    }
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_tnlss, "memory allocation error");
    free_addr_list(entries, count);
    return;
  }
  split->excludes = entries;
  split->count = count;
}

}  // namespace vesk::network

void tunnelless_split_tunnel_config_clear(tunnelless_split_tunnel_config_t* split) {
  free_addr_list(split->excludes, split->count);
  split->excludes = nullptr;
  split->count = 0;
}

bool tunnelless_config_equal(const tunnelless_config_t& a, const tunnelless_config_t& b) {
  const tunnelless_gprops_t& ga = a.gprops;
  const tunnelless_gprops_t& gb = b.gprops;
  const tunnelless_regional_config_t& ra = a.regional;
  const tunnelless_regional_config_t& rb = b.regional;
  return a.gw_ip == b.gw_ip && a.account_id == b.account_id &&
         strcmp(a.account_name, b.account_name) == 0 && a.is_internal == b.is_internal &&
         a.enable_ua_agent == b.enable_ua_agent && a.is_vpn == b.is_vpn &&
         a.vpn_upgrade_mode == b.vpn_upgrade_mode &&
         a.vpn_upgrade_mode_valid == b.vpn_upgrade_mode_valid &&
         a.show_self_service_portal == b.show_self_service_portal &&
         a.enable_device_posture_check == b.enable_device_posture_check &&
         a.enable_certificate_check == b.enable_certificate_check &&
         a.device_posture_collect_period == b.device_posture_collect_period &&
         a.device_posture_cache_enabled == b.device_posture_cache_enabled &&
         a.pop_group == b.pop_group &&
         a.enable_tunnelless_office_mode == b.enable_tunnelless_office_mode &&
         a.global_disable_office_mode == b.global_disable_office_mode &&
         strcmp(ra.upgrade_service_url, rb.upgrade_service_url) == 0 &&
         strcmp(ra.telemetry_service_url, rb.telemetry_service_url) == 0 &&
         strcmp(ra.logs_upload_service_url, rb.logs_upload_service_url) == 0 &&
         strcmp(ra.feedback_service_url, rb.feedback_service_url) == 0 &&
         ga.ua_prt_hybrid_enabled == gb.ua_prt_hybrid_enabled &&
         ga.office_mode_notification_enabled == gb.office_mode_notification_enabled &&
         ga.anti_malware_rtp_policy == gb.anti_malware_rtp_policy &&
         ga.posture_spawn_process == gb.posture_spawn_process &&
         ga.collect_event_logs == gb.collect_event_logs &&
         ga.dp_max_wait_on_running_collection_sec == gb.dp_max_wait_on_running_collection_sec &&
         ga.tunnelless_posture_login_delay_sec == gb.tunnelless_posture_login_delay_sec &&
         ga.dem_linux_enable == gb.dem_linux_enable && a.gw_alt_ip == b.gw_alt_ip;
}

bool tunnelless_split_tunnel_config_equal(const tunnelless_split_tunnel_config_t& a,
                                          const tunnelless_split_tunnel_config_t& b) {
  if (a.count != b.count) return false;
  for (int32_t i = 0; i < a.count; ++i) {
    const char* aa = a.excludes[i].address;
    const char* ba = b.excludes[i].address;
    const char* am = a.excludes[i].netmask;
    const char* bm = b.excludes[i].netmask;
    if (strcmp(aa != nullptr ? aa : "", ba != nullptr ? ba : "") != 0 ||
        strcmp(am != nullptr ? am : "", bm != nullptr ? bm : "") != 0) {
      return false;
    }
  }
  return true;
}
