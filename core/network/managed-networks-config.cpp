/*
 * Turns configuration text into a DetectNetworksConfig. The text is parsed once to pick the form:
 * an object with a revision goes through the new form's helpers, which throw and meet in a single
 * catch that gives ERR_ARG; what selects_legacy accepts is parsed again by the legacy reader,
 * whose helpers report by return value instead. Both readers write straight into the caller's
 * object, so after any result but ERR_OK it may be partly filled and has to be thrown away. No
 * state is kept between calls.
 */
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
  // Negative integers and fractions match none of the branches and end at the last throw. For
  // strings, "12" and "12abc" both give 12, because strtoull stops at the first character that is
  // no digit.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // strtoull itself would skip blanks and take a sign, turning "-1" into 18446744073709551615,
    // so the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
      throw check_error(std::string("value of ") + key + " is not a number");
    }
    // strtoull sets errno on overflow but does not clear it on success; an old ERANGE would refuse
    // a good number.
    errno = 0;
    unsigned long long n = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) throw check_error(std::string("value of ") + key + " is out of range");
    return n;
  }
  throw check_error(std::string("value of ") + key + " is not a number");
}

// The reference points into object and is valid only while that document lives unchanged.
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
  // The first key found decides the kind: an element with both dns and ping is read as a DNS check
  // and its ping is ignored.
  if (element.contains("dns")) {
    const json& dns = element["dns"];
    check.kind = DETECT_NETWORKS_CHECK_DNS;
    check.text = member_text(dns, "host_name");
    // Host order, first octet highest: the octets 192, 168, 1, 1 are given as 3232235777.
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
    // An address goes before a name; by_ip leaves text empty, by_host leaves address 0, and the
    // ping routine tells the two apart by that.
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
  // nlohmann::json keeps keys sorted by byte value, so capitals come first: with both "DNS" and
  // "dns" present, "DNS" is taken.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strcasecmp(it.key().c_str(), key) == 0) return &it.value();
  }
  return nullptr;
}

// Null, [] and {} count as a legacy form without checks; null is also what doc holds when the text
// was empty. A scalar or a filled array is of neither form, and the caller answers ERR_ARG.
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
    // Going through int64_t keeps negative numbers defined: -1.0 becomes -1 and then 4294967295,
    // and 167772161.9 drops its fraction to 167772161.
    return static_cast<uint32_t>(static_cast<int64_t>(d));
  }
  return static_cast<uint32_t>(value.get<int64_t>());
}

// The lists of the legacy form, each absent (null) or where the document holds it.
struct legacy_lists {
  // These point into the parsed document and own nothing, so it must outlive them.
  const json* urls = nullptr;
  const json* dns = nullptr;
  const json* ping = nullptr;
  const json* by_host = nullptr;
  const json* by_ip = nullptr;
};

legacy_lists find_legacy_lists(const json& doc) {
  legacy_lists lists;
  lists.urls = find_nocase(doc, "https_url");
  lists.dns = find_nocase(doc, "dns");
  lists.ping = find_nocase(doc, "ping");
  if (lists.ping != nullptr) {
    lists.by_host = find_nocase(*lists.ping, "by_host");
    lists.by_ip = find_nocase(*lists.ping, "by_ip");
  }
  return lists;
}

// What is wrong with the lists' own types; null when nothing is.
const char* legacy_shape_fault(const legacy_lists& lists) {
  // A key with the JSON value null is present, not absent: {"dns":null} is a fault here.
  if (lists.urls != nullptr && !lists.urls->is_array()) return "`https_urls` is not an array";
  if (lists.dns != nullptr && !lists.dns->is_array()) return "`dns` is not an array";
  if (lists.ping != nullptr && !lists.ping->is_object()) return "`ping` is not an object";
  if (lists.by_host != nullptr && !lists.by_host->is_array()) return "`by_host` is not an array";
  if (lists.by_ip != nullptr && !lists.by_ip->is_array()) return "`by_ip` is not an array";
  return nullptr;
}

// Each reader appends the checks of one list, and is false at its first element of another
// shape.
bool read_legacy_urls(const json& urls, std::vector<DetectNetworksCheck>* checks) {
  for (const json& url : urls) {
    if (!url.is_string()) return false;
    checks->push_back({0, DETECT_NETWORKS_CHECK_HTTPS, url.get<std::string>(), 0});
  }
  return true;
}

bool read_legacy_dns(const json& dns, std::vector<DetectNetworksCheck>* checks) {
  for (const json& entry : dns) {
    const json* host = find_nocase(entry, "host_name");
    const json* expected = find_nocase(entry, "expected_ip");
    if (host == nullptr || !host->is_string() || expected == nullptr || !expected->is_number()) {
      return false;
    }
    checks->push_back(
        {0, DETECT_NETWORKS_CHECK_DNS, host->get<std::string>(), legacy_number(*expected)});
  }
  return true;
}

bool read_legacy_ping_hosts(const json& hosts, std::vector<DetectNetworksCheck>* checks) {
  for (const json& host : hosts) {
    if (!host.is_string()) return false;
    checks->push_back({0, DETECT_NETWORKS_CHECK_PING, host.get<std::string>(), 0});
  }
  return true;
}

bool read_legacy_ping_addresses(const json& addresses, std::vector<DetectNetworksCheck>* checks) {
  for (const json& address : addresses) {
    if (!address.is_number()) return false;
    checks->push_back({0, DETECT_NETWORKS_CHECK_PING, "", legacy_number(address)});
  }
  return true;
}

// The checks of all lists, in the form's order: URLs, DNS, ping by host, ping by address.
bool read_legacy_checks(const legacy_lists& lists, std::vector<DetectNetworksCheck>* checks) {
  auto size = [](const json* list) { return list != nullptr ? list->size() : 0; };
  checks->reserve(size(lists.urls) + size(lists.dns) + size(lists.by_host) + size(lists.by_ip));
  // The && chain stops at the first list that fails; checks already appended stay in the vector,
  // and detect_networks_parse_legacy clears them.
  return (lists.urls == nullptr || read_legacy_urls(*lists.urls, checks)) &&
         (lists.dns == nullptr || read_legacy_dns(*lists.dns, checks)) &&
         (lists.by_host == nullptr || read_legacy_ping_hosts(*lists.by_host, checks)) &&
         (lists.by_ip == nullptr || read_legacy_ping_addresses(*lists.by_ip, checks));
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
      // The revision is compared before the other keys are read, so a known revision is unchanged
      // whatever else the text holds. current_is_new_form matters for 0: a legacy or absent
      // configuration also counts as revision 0 and must not match a new-form one numbered 0.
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
  // Returns with config as it came in: no checks, revision 0 and legacy false. That is a valid
  // configuration, so the update that passed the empty text replaces the current checks with none.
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
  const legacy_lists lists = find_legacy_lists(doc);
  if (const char* fault = legacy_shape_fault(lists)) {
    VLOG_E(&ld_trstnw, "Failed to parse Trusted Networks configuration: %s", fault);
    return ERR_ARG;
  }
  if (!read_legacy_checks(lists, &config->checks)) {
    VLOG_E(&ld_trstnw, "Failed to read Trusted Networks configuration");
    config->checks.clear();
    return ERR_ARG;
  }
  // Set last, so they stand only for a configuration read in full. The legacy form has no flag of
  // its own, hence a match always makes the device trusted.
  config->legacy = true;
  config->use_for_always_on = true;
  return ERR_OK;
}
