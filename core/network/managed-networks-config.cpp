#include "managed-networks-config.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace {

using nlohmann::json;

// A failure of the new form's reader, logged once where it is caught.
struct check_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A JSON number, or a string that begins with decimal digits, as 64 bits.
uint64_t read_number(const json& value, const char* key) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text[0] < '0' || text[0] > '9') {
      throw check_error(std::string("value of ") + key + " is not a number");
    }
    errno = 0;
    unsigned long long n = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) throw check_error(std::string("value of ") + key + " is out of range");
    return n;
  }
  throw check_error(std::string("value of ") + key + " is not a number");
}

const json& member(const json& object, const char* key) {
  if (!object.is_object()) throw check_error("not an object");
  auto it = object.find(key);
  if (it == object.end()) throw check_error(std::string("missing key ") + key);
  return *it;
}

std::string member_text(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) throw check_error(std::string(key) + " is not a string");
  return value.get<std::string>();
}

DetectNetworksCheck parse_check(const json& element) {
  DetectNetworksCheck check;
  check.id = read_number(member(element, "id"), "id");
  if (element.contains("dns")) {
    const json& dns = element["dns"];
    check.kind = DETECT_NETWORKS_CHECK_DNS;
    check.text = member_text(dns, "host_name");
    check.address = static_cast<uint32_t>(read_number(member(dns, "expected_ip"), "expected_ip"));
  } else if (element.contains("https_url")) {
    const json& url = element["https_url"];
    if (!url.is_string()) throw check_error("https_url is not a string");
    check.kind = DETECT_NETWORKS_CHECK_HTTPS;
    check.text = url.get<std::string>();
  } else if (element.contains("ping")) {
    const json& ping = element["ping"];
    if (!ping.is_object()) throw check_error("ping is not an object");
    check.kind = DETECT_NETWORKS_CHECK_PING;
    if (ping.contains("by_ip")) {
      check.address = static_cast<uint32_t>(read_number(ping["by_ip"], "by_ip"));
    } else if (ping.contains("by_host")) {
      check.text = member_text(ping, "by_host");
    } else {
      throw check_error("ping has neither by_ip nor by_host");
    }
  } else {
    throw check_error("check of no known kind");
  }
  return check;
}

// The legacy form reads its keys without regard to letter case.
const json* find_nocase(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strcasecmp(it.key().c_str(), key) == 0) return &it.value();
  }
  return nullptr;
}

bool selects_legacy(const json& doc) {
  if (doc.is_null()) return true;
  if (doc.is_array()) return doc.empty();
  if (!doc.is_object()) return false;
  return doc.empty() || doc.contains("dns") || doc.contains("ping") || doc.contains("https_url");
}

// The integer part of a legacy number, kept to 32 bits.
uint32_t legacy_number(const json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Outside the 64-bit range the conversion would be undefined; no address lies there.
    if (!(d > -9.0e18 && d < 9.0e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(d));
  }
  return static_cast<uint32_t>(value.get<int64_t>());
}

}  // namespace

bool detect_networks_config_equal(const DetectNetworksConfig* a, const DetectNetworksConfig* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->legacy != b->legacy) return false;
  if (!a->legacy) return a->revision == b->revision && a->checks.size() == b->checks.size();
  return a->checks == b->checks;
}

int detect_networks_parse(DetectNetworksConfig* config, std::string_view text,
                          uint64_t current_revision, bool current_is_new_form) {
  json doc;
  if (!text.empty()) {
    try {
      doc = json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      VLOG_E(&ld_trstnw, "Failed to parse Detected Networks config JSON: exception %s, input %.*s",
             e.what(), static_cast<int>(text.size()), text.data());
      return ERR_ARG;
    }
  }
  if (doc.is_object() && doc.contains("revision")) {
    config->legacy = false;
    try {
      config->revision = read_number(doc["revision"], "revision");
      if (current_is_new_form && config->revision == current_revision) {
        return DETECT_NETWORKS_UNCHANGED_REVISION;
      }
      const json& always_on = member(doc, "use_for_always_on");
      if (!always_on.is_boolean()) throw check_error("use_for_always_on is not a boolean");
      config->use_for_always_on = always_on.get<bool>();
      const json& checks = member(doc, "detected_network_check");
      if (!checks.is_array()) throw check_error("detected_network_check is not an array");
      config->checks.clear();
      config->checks.reserve(checks.size());
      for (const json& element : checks) config->checks.push_back(parse_check(element));
    } catch (const std::exception& e) {
      VLOG_E(&ld_trstnw, "Failed to parse Detected Networks Check config: %s", e.what());
      return ERR_ARG;
    }
    return ERR_OK;
  }
  if (selects_legacy(doc)) return detect_networks_parse_legacy(config, text);
  return ERR_ARG;
}

int detect_networks_parse_legacy(DetectNetworksConfig* config, std::string_view text) {
  if (text.empty()) {
    VLOG_D(&ld_trstnw, "Empty configuration was received.");
    return ERR_OK;
  }
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    VLOG_E(&ld_trstnw, "Failed to parse Trusted Networks configuration string as a JSON.");
    return ERR_ARG;
  }
  const json* urls = find_nocase(doc, "https_url");
  const json* dns = find_nocase(doc, "dns");
  const json* ping = find_nocase(doc, "ping");
  const json* by_host = ping != nullptr ? find_nocase(*ping, "by_host") : nullptr;
  const json* by_ip = ping != nullptr ? find_nocase(*ping, "by_ip") : nullptr;
  const char* fault = nullptr;
  if (urls != nullptr && !urls->is_array()) {
    fault = "`https_urls` is not an array";
  } else if (dns != nullptr && !dns->is_array()) {
    fault = "`dns` is not an array";
  } else if (ping != nullptr && !ping->is_object()) {
    fault = "`ping` is not an object";
  } else if (by_host != nullptr && !by_host->is_array()) {
    fault = "`by_host` is not an array";
  } else if (by_ip != nullptr && !by_ip->is_array()) {
    fault = "`by_ip` is not an array";
  }
  if (fault != nullptr) {
    VLOG_E(&ld_trstnw, "Failed to parse Trusted Networks configuration: %s", fault);
    return ERR_ARG;
  }
  auto size = [](const json* list) { return list != nullptr ? list->size() : 0; };
  config->checks.reserve(size(urls) + size(dns) + size(by_host) + size(by_ip));
  bool shape_ok = true;
  if (urls != nullptr) {
    for (const json& url : *urls) {
      if (!url.is_string()) {
        shape_ok = false;
        break;
      }
      config->checks.push_back({0, DETECT_NETWORKS_CHECK_HTTPS, url.get<std::string>(), 0});
    }
  }
  if (shape_ok && dns != nullptr) {
    for (const json& entry : *dns) {
      const json* host = find_nocase(entry, "host_name");
      const json* expected = find_nocase(entry, "expected_ip");
      if (host == nullptr || !host->is_string() || expected == nullptr || !expected->is_number()) {
        shape_ok = false;
        break;
      }
      config->checks.push_back(
          {0, DETECT_NETWORKS_CHECK_DNS, host->get<std::string>(), legacy_number(*expected)});
    }
  }
  if (shape_ok && by_host != nullptr) {
    for (const json& host : *by_host) {
      if (!host.is_string()) {
        shape_ok = false;
        break;
      }
      config->checks.push_back({0, DETECT_NETWORKS_CHECK_PING, host.get<std::string>(), 0});
    }
  }
  if (shape_ok && by_ip != nullptr) {
    for (const json& address : *by_ip) {
      if (!address.is_number()) {
        shape_ok = false;
        break;
      }
      config->checks.push_back({0, DETECT_NETWORKS_CHECK_PING, "", legacy_number(address)});
    }
  }
  if (!shape_ok) {
    VLOG_E(&ld_trstnw, "Failed to read Trusted Networks configuration");
    config->checks.clear();
    return ERR_ARG;
  }
  config->legacy = true;
  config->use_for_always_on = true;
  return ERR_OK;
}
