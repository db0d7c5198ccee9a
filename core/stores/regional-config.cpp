/*
 * Reads and writes the small JSON file of regional service URLs and checks the shape of such a
 * URL. Loading first puts the record into a defined state, then reads the file and passes its text
 * to the JSON reader, so a failure at a later step still leaves usable defaults. Storing goes the
 * other way, from record to JSON text to an atomic write, and leaves out the override. The URL
 * check works on its own: neither loading nor storing calls it, so a caller has to run it before
 * relying on a loaded URL.
 */
#include "regional-config.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform-paths.h"
#include "store-build-config.h"
#include "store-log-modules.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_json.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_regional_config;

namespace {

constexpr char kUpgradeKey[] = "multi_region_client_upgrade_url";
constexpr char kTelemetryKey[] = "multi_region_client_telemetry_url";
constexpr char kLogsKey[] = "multi_region_client_logs_upload_url";
constexpr char kOverrideKey[] = "multi_region_is_enabled_override";
constexpr size_t kPathSize = 128;
constexpr size_t kFileTextMax = 4096;
constexpr size_t kUrlMax = 255;
constexpr size_t kRegionNameMax = 30;

// out must have room for kPathSize bytes. snprintf returns the length the full path would need, so
// 128 or more means it was cut; a cut path is refused because it would name another file.
bool regional_path(char* out) {
  int n = std::snprintf(out, kPathSize, "%s/vesk_regional.cfg", platform_opt_dir());
  if (n < 0 || static_cast<size_t>(n) >= kPathSize) {
    VLOG_E(ld, "Regional config path does not fit the buffer");
    return false;
  }
  return true;
}

bool all_alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Two letters and one or two digits.
bool is_region_code(std::string_view s) {
  // "us1" and "us12" pass; "u12" fails because its second character is not a letter.
  if (s.size() < 3 || s.size() > 4) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = i < 2 ? std::isalpha(static_cast<unsigned char>(s[i])) != 0
                    : std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (!ok) return false;
  }
  return true;
}

// name-region-name, as a second label.
bool is_named_region(std::string_view s) {
  if (s.empty() || s.size() > kRegionNameMax || s.find("--") != std::string_view::npos) {
    return false;
  }
  size_t first = s.find('-');
  if (first == std::string_view::npos) return false;
  // Exactly two hyphens are required. In "acme-us1-prod" they are at 4 and 8, which gives the
  // parts "acme", "us1" and "prod"; a third hyphen is refused.
  size_t second = s.find('-', first + 1);
  if (second == std::string_view::npos || s.find('-', second + 1) != std::string_view::npos) {
    return false;
  }
  return all_alnum(s.substr(0, first)) && is_region_code(s.substr(first + 1, second - first - 1)) &&
         all_alnum(s.substr(second + 1));
}

// Clears the whole field when the key is missing, unusable or empty, so an earlier URL or part of
// one cannot remain.
void read_url(const cJSON* root, const char* key, char* out) {
  if (!json_get_str_field_copy(root, key, out, kRegionalUrlSize) || out[0] == '\0') {
    std::memset(out, 0, kRegionalUrlSize);
    VLOG_D(ld, "Missing/Failed to parse %s", key);
  }
}

}  // namespace

// Needs NUL-terminated text. When it returns false the record has not been touched, so a caller
// that wants defaults must set them first, as vesk_regional_config_load_from_file does. Missing
// keys are no failure: any text that parses gives true.
bool vesk_regional_config_from_json_buffer(regional_config* config, const char* text) {
  if (config == nullptr) {
    VLOG_E(ld, "Failed to parse regional_config as it is NULL. json buffer: %s",
           text != nullptr ? text : "(null)");
    return false;
  }
  vesk::cjson_ptr root(text != nullptr ? cJSON_Parse(text) : nullptr);
  if (!root) {
    // The file is the daemon's own; its text holds service URLs only.
    VLOG_E(ld, "Failed to parse regional_config from json buffer: %s",
           text != nullptr ? text : "(null)");
    return false;
  }
  read_url(root.get(), kUpgradeKey, config->multi_region_client_upgrade_url);
  read_url(root.get(), kTelemetryKey, config->multi_region_client_telemetry_url);
  read_url(root.get(), kLogsKey, config->multi_region_client_logs_upload_url);
  int32_t override_value = 0;
  if (json_get_int_field(root.get(), kOverrideKey, &override_value)) {
    config->multi_region_is_enabled_override = override_value;
    VLOG_I(ld, "Fallback to legacy service Urls (%s), set to %s", kOverrideKey,
           override_value != 0 ? "True" : "False");
  } else {
    // A missing override means 1, legacy URLs allowed; only a value in the file can change that,
    // for example 0.
    config->multi_region_is_enabled_override = 1;
    VLOG_D(ld, "Missing/Failed to parse %s", kOverrideKey);
  }
  return true;
}

bool vesk_regional_config_load_from_file(regional_config* config, const char* path) {
  if (config == nullptr) return false;
  // Done before the path is looked at, so each later return of false leaves empty URLs and an
  // override of 1.
  std::memset(config, 0, sizeof(*config));
  config->multi_region_is_enabled_override = 1;
  VLOG_D(ld, "vesk_regional_config_load_from_file: %s", path != nullptr ? path : "(null)");
  // A file that is not there is an ordinary case, so it is logged at debug level and not as an
  // error.
  if (path == nullptr || path[0] == '\0' || !file_exists(path)) {
    VLOG_D(ld, "Config file doesn't exist/invalid path: %s", path != nullptr ? path : "(null)");
    return false;
  }
  char* raw = nullptr;
  size_t len = 0;
  int rc = read_whole_file(path, &raw, &len);
  // Takes ownership before rc is tested, so the buffer is released on both paths.
  vesk::malloc_ptr<char> text(raw);
  if (rc != 0) {
    VLOG_E(ld, "Failed reading regional config file from path= \"%s\", errno=%s", path,
           std::strerror(-rc));
    return false;
  }
  return vesk_regional_config_from_json_buffer(config, text.get());
}

bool vesk_regional_config_load_from_file_default(regional_config* config) {
  char path[kPathSize];
  if (!regional_path(path)) {
    // Sets the same defaults the load would have set, because the load is not reached here.
    if (config != nullptr) {
      std::memset(config, 0, sizeof(*config));
      config->multi_region_is_enabled_override = 1;
    }
    return false;
  }
  return vesk_regional_config_load_from_file(config, path);
}

bool vesk_regional_config_store_to_file(const regional_config* config) {
  char path[kPathSize];
  if (config == nullptr || !regional_path(path)) return false;
  vesk::cjson_ptr root(cJSON_CreateObject());
  bool ok = static_cast<bool>(root);
  // The override is the provider's answer of one session and is not kept.
  const std::pair<const char*, const char*> urls[] = {
      {kUpgradeKey, config->multi_region_client_upgrade_url},
      {kLogsKey, config->multi_region_client_logs_upload_url},
      {kTelemetryKey, config->multi_region_client_telemetry_url},
  };
  for (const auto& [key, field] : urls) {
    size_t len = strnlen(field, kRegionalUrlSize);
    // An empty URL gets no key, and read_url turns a missing key back into an empty field. After
    // one failed add, the rest of the loop is skipped.
    if (!ok || len == 0) continue;
    // A field with no NUL in its 256 bytes is cut to 255 characters, so the stored value fits the
    // field again when loaded.
    std::string value(field, len < kRegionalUrlSize ? len : kRegionalUrlSize - 1);
    ok = cJSON_AddStringToObject(root.get(), key, value.c_str()) != nullptr;
  }
  vesk::malloc_ptr<char> text(ok ? cJSON_Print(root.get()) : nullptr);
  if (!text || std::strlen(text.get()) >= kFileTextMax) {
    VLOG_E(ld, "Failed converting regional config into JSON");
    return false;
  }
  VLOG_D(ld, "Storing user regional config to path: \"%s\"", path);
  int rc = atomic_write_file(path, text.get(), std::strlen(text.get()), 0660);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing regional config file to '%s': %s", path,
           atomic_write_error_text(path, rc).c_str());
    return false;
  }
  return true;
}

bool is_region_code(const char* text) {
  // The explicit string_view selects the overload above; passing text itself would call this
  // function again without end.
  return text != nullptr && is_region_code(std::string_view(text));
}

int check_regional_service_url(const char* url, const char* first_label) {
  if (url == nullptr || first_label == nullptr) return REGIONAL_URL_BAD_SCHEME;
  // Reads at most 256 characters, enough to tell a URL of the permitted 255 from a longer one
  // without scanning further.
  std::string_view text(url, strnlen(url, kUrlMax + 1));
  if (text.empty() || text.size() > kUrlMax) return REGIONAL_URL_BAD_SCHEME;
  // Tested before the scheme, so a text with both faults reports the empty label.
  if (text.find("..") != std::string_view::npos) return REGIONAL_URL_EMPTY_LABEL;
  constexpr std::string_view kScheme = "https://";
  if (text.substr(0, kScheme.size()) != kScheme) return REGIONAL_URL_BAD_SCHEME;
  std::string_view rest = text.substr(kScheme.size());

  // With first_label "logs" and a rest of "logs.eu2.D", dot is 4, the region becomes "eu2" and the
  // domain "D". With no dot at all, substr takes the whole rest, so a wrong first label is
  // reported ahead of a missing region.
  size_t dot = rest.find('.');
  if (rest.substr(0, dot) != first_label) return REGIONAL_URL_BAD_FIRST_LABEL;
  if (dot == std::string_view::npos) return REGIONAL_URL_BAD_REGION_LABEL;
  rest = rest.substr(dot + 1);
  dot = rest.find('.');
  std::string_view region = rest.substr(0, dot);
  if (!is_region_code(region) && !is_named_region(region)) return REGIONAL_URL_BAD_REGION_LABEL;
  // Everything after the region label, compared whole and with case: a port, path, trailing slash
  // or further label makes it differ from the permitted domains. If the region is the last label,
  // the domain is empty.
  std::string_view domain =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  for (const char* allowed : vesk::store_config::kRegionalServiceDomains) {
    if (domain == allowed) return REGIONAL_URL_OK;
  }
  return REGIONAL_URL_BAD_DOMAIN;
}
