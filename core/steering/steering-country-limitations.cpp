#include "steering-country-limitations.h"

#include <cJSON.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "HeapRecords.h"
#include "steering-build-config.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

const log_desc* const ld = &ld_steering;

using Report = Proto__ClientNotifications__ClientCountryLimitationsReport;
using vesk::vesklib::pbs::heapCopyText;
using vesk::vesklib::pbs::heapFree;

// Rules known to every client, used when no list can be loaded or downloaded.
constexpr char kHardcodedCountryLimitations[] = R"([
  {"from": ["IL"], "action": "block",
   "to": ["CN", "BH", "IR", "IQ", "AF", "DZ", "EG", "JO", "KW", "LB", "MA", "OM", "PK", "PS", "QA",
          "SD", "AE", "YE", "TR", "SA"]},
  {"from": ["BH", "AF", "DZ", "EG", "JO", "KW", "MA", "OM", "PK", "PS", "QA", "AE", "YE", "TR",
            "SA"],
   "action": "block", "to": ["IL", "CN"]},
  {"from": ["CN"], "action": "allow", "to": ["CN"]},
  {"from": ["IR", "CU", "IQ", "LY", "KP", "SD", "LB", "SY"], "action": "allow", "to": []},
  {"from": ["VN"], "action": "allow",
   "to": ["VN", "TH", "SG", "HK", "ID", "MY", "PH", "TW", "LA", "MM", "KH", "JP"]},
  {"from": ["*"], "action": "block", "to": ["CN", "VN"]}
])";

constexpr char kDefaultPath[] = "/country_limitation.json";
constexpr char kStabilityPath[] = "/stability/country_limitation.json";

bool is_code(const std::string& code) {
  if (code == "*") return true;
  return code.size() == 2 && std::isalpha(static_cast<unsigned char>(code[0])) &&
         std::isalpha(static_cast<unsigned char>(code[1]));
}

bool same_country(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool holds(const std::vector<std::string>& codes, const char* code) {
  for (const std::string& c : codes) {
    if (same_country(c.c_str(), code)) return true;
  }
  return false;
}

bool holds_any_or(const std::vector<std::string>& codes, const char* code) {
  return holds(codes, "*") || holds(codes, code);
}

const char* action_name(int action) {
  switch (action) {
    case COUNTRY_LIMITATION_ALLOW:
      return "ALLOW";
    case COUNTRY_LIMITATION_BLOCK:
      return "BLOCK";
    default:
      return "INVALID";
  }
}

std::string join(const std::vector<std::string>& codes) {
  std::string text;
  for (const std::string& code : codes) {
    if (!text.empty()) text += ' ';
    text += code;
  }
  return text;
}

std::string folder_path(const char* folder, const char* name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

}  // namespace

// The code lists of a rule.
static bool steering_read_cc_list(const cJSON* array, std::vector<std::string>* out) {
  if (!cJSON_IsArray(array)) {
    VLOG_E(ld, "CC list is not an array");
    return false;
  }
  int count = cJSON_GetArraySize(array);
  if (count < 0 || static_cast<size_t>(count) > COUNTRY_LIMITATIONS_MAX_CODES) {
    VLOG_E(ld, "Invalid number of elements in CC array: %d", count);
    return false;
  }
  std::vector<std::string> codes;
  codes.reserve(static_cast<size_t>(count));
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    if (!cJSON_IsString(element) || element->valuestring == nullptr) {
      VLOG_E(ld, "Invalid cc");
      return false;
    }
    std::string code(element->valuestring);
    if (!is_code(code)) {
      VLOG_E(ld, "Invalid cc=%s", element->valuestring);
      return false;
    }
    codes.push_back(std::move(code));
  }
  *out = std::move(codes);
  return true;
}

static bool steering_read_restriction(const cJSON* object, int index, country_limitation* out) {
  if (!cJSON_IsObject(object)) {
    VLOG_E(ld, "Invalid restriction num=%d", index);
    return false;
  }
  const cJSON* from = cJSON_GetObjectItemCaseSensitive(object, "from");
  if (!cJSON_IsArray(from)) {
    VLOG_E(ld, "Invalid from array in restriction");
    return false;
  }
  const cJSON* to = cJSON_GetObjectItemCaseSensitive(object, "to");
  if (!cJSON_IsArray(to)) {
    VLOG_E(ld, "Invalid to array in restriction");
    return false;
  }
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(object, "action");
  const char* action_text = cJSON_IsString(action) ? action->valuestring : nullptr;
  if (action_text != nullptr && strcasecmp(action_text, "allow") == 0) {
    out->action = COUNTRY_LIMITATION_ALLOW;
  } else if (action_text != nullptr && strcasecmp(action_text, "block") == 0) {
    out->action = COUNTRY_LIMITATION_BLOCK;
  } else {
    VLOG_E(ld, "Invalid action in restriction");
    return false;
  }
  return steering_read_cc_list(from, &out->from) && steering_read_cc_list(to, &out->to);
}

static int steering_read_country_limitations_json(const char* text, size_t length,
                                                  country_limitation_list* out) {
  const char* parse_end = nullptr;
  vesk::cjson_ptr root(cJSON_ParseWithLengthOpts(text, length, &parse_end, false));
  if (!root) {
    // Where the parser stopped, within the text (which need not end in a NUL).
    size_t at = parse_end != nullptr && parse_end >= text && parse_end <= text + length
                    ? static_cast<size_t>(parse_end - text)
                    : length;
    int shown = static_cast<int>(std::min<size_t>(length - at, 64));
    VLOG_W(ld, "Error with JSON parsing the buffer: %.*s", shown, text + at);
    return ERR_BAD_STEERING_FILE;
  }
  if (!cJSON_IsArray(root.get())) {
    VLOG_E(ld, "Country limitations JSON is not an array");
    return ERR_BAD_STEERING_FILE;
  }
  if (cJSON_GetArraySize(root.get()) == 0) {
    VLOG_E(ld, "No limitations in file");
    return ERR_BAD_STEERING_FILE;
  }
  country_limitation_list list;
  bool all_block_china = false;
  bool china_allow_china = false;
  int index = 0;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, root.get()) {
    country_limitation rule;
    if (!steering_read_restriction(element, index, &rule)) {
      VLOG_E(ld, "Invalid restriction config num=%d", index);
      return ERR_BAD_STEERING_FILE;
    }
    bool to_china = holds_any_or(rule.to, "CN");
    if (rule.action == COUNTRY_LIMITATION_ALLOW && holds_any_or(rule.from, "CN") && to_china) {
      china_allow_china = true;
    }
    if (rule.action == COUNTRY_LIMITATION_BLOCK && holds(rule.from, "*") && to_china) {
      all_block_china = true;
    }
    list.push_back(std::move(rule));
    index++;
  }
  if (!all_block_china || !china_allow_china) {
    VLOG_E(ld, "Country limitations is invalid: all_block_china=%s | china_allow_china=%s",
           all_block_china ? "exists" : "MISSING", china_allow_china ? "exists" : "MISSING");
    return ERR_BAD_STEERING_FILE;
  }
  *out = std::move(list);
  return 0;
}

int country_limitations_load_from_string(const char* text, size_t length,
                                         country_limitation_list* out) {
  if (text == nullptr || out == nullptr) return ERR_INTERNAL;
  return steering_read_country_limitations_json(text, length, out);
}

int country_limitations_load_file(const std::string& path, country_limitation_list* out) {
  char* raw = nullptr;
  size_t length = 0;
  int rc = read_whole_file(path.c_str(), &raw, &length);
  vesk::malloc_ptr<char> text(raw);
  if (rc != 0) {
    VLOG_I(ld, "Error with reading the file <%s> (errno=%s)", path.c_str(), strerror(-rc));
    return ERR_BAD_STEERING_FILE;
  }
  return country_limitations_load_from_string(text.get(), length, out);
}

std::string country_limitations_default_url(formation_t formation) {
  namespace config = vesk::steering_config;
  switch (formation) {
    case 0:  // production
    case 1:  // canary
      return std::string(config::kCountryLimitationsBaseProduction) + kDefaultPath;
    case 10:  // dev
      return std::string(config::kCountryLimitationsBaseDev) + kDefaultPath;
    case 12:  // sta
    case 13:  // wvpn
      return std::string(config::kCountryLimitationsBaseStaging) + kDefaultPath;
    case 19:  // stability
      return std::string(config::kCountryLimitationsBaseTest) + kStabilityPath;
    default:
      VLOG_E(ld, "SDP network segmentation is not supported with current formation (%s)",
             formation_to_str(static_cast<uint32_t>(formation)));
      return {};
  }
}

bool steering_location_restrictions_hardcoded_is_candidate_allowed(const char* client_country,
                                                                   const char* candidate_country) {
  bool client_in_china = client_country != nullptr && same_country(client_country, "CN");
  bool candidate_in_china = candidate_country != nullptr && same_country(candidate_country, "CN");
  if (client_in_china == candidate_in_china) return true;
  VLOG_W(ld, "Client %s in China but candidate %s", client_in_china ? "is" : "is not",
         candidate_in_china ? "is" : "is not");
  return false;
}

int country_limitations_to_location_restrictions(const char* client_country,
                                                 const country_limitation_list& list,
                                                 LocationRestrictions* out) {
  if (client_country == nullptr || out == nullptr || list.empty()) {
    VLOG_E(ld, "Invalid params");
    return ERR_INTERNAL;
  }
  const country_limitation* chosen = nullptr;
  bool chosen_wildcard = false;
  for (const country_limitation& rule : list) {
    bool wildcard = holds(rule.from, "*");
    if (!wildcard && !holds(rule.from, client_country)) continue;
    if (chosen == nullptr) {
      chosen = &rule;
      chosen_wildcard = wildcard;
    } else if (!wildcard && chosen_wildcard) {
      VLOG_V(ld, "Specific country configuration has precedence");
      chosen = &rule;
      chosen_wildcard = false;
    } else if (wildcard == chosen_wildcard && chosen->action == COUNTRY_LIMITATION_BLOCK &&
               rule.action == COUNTRY_LIMITATION_ALLOW) {
      VLOG_V(ld, "\u201callow\u201d rule has precedence over \u201cblock\u201d");
      chosen = &rule;
    } else {
      VLOG_V(ld, "Appearance order has precedence");
    }
  }
  if (chosen == nullptr) {
    VLOG_E(ld, "%s was not found in any country limitation", client_country);
    return ERR_BAD_STEERING_FILE;
  }
  LocationRestrictions made;
  std::strncpy(made.client_country_, client_country, sizeof(made.client_country_) - 1);
  made.action_ = chosen->action;
  made.countries_ = chosen->to;
  *out = std::move(made);
  return 0;
}

int LocationRestrictions::isLocationAllowed(const char* country, bool* allowed) const {
  if (country == nullptr || allowed == nullptr) {
    VLOG_E(ld, "Invalid params");
    return ERR_INTERNAL;
  }
  bool listed = holds_any_or(countries_, country);
  bool result = false;
  switch (action_) {
    case COUNTRY_LIMITATION_BLOCK:
      result = !listed;
      break;
    case COUNTRY_LIMITATION_ALLOW:
      result = listed;
      break;
    default:
      VLOG_E(ld, "Invalid location restriction action: %d", action_);
      return ERR_INTERNAL;
  }
  VLOG_V(ld, "steering_is_location_allowed: %s is %s", country, result ? "allowed" : "prohibited");
  *allowed = result;
  return 0;
}

namespace {

// The two cache files and where a download waits until it loaded.
struct limitation_paths {
  std::string current;
  std::string backup;
};

// Replaces destination with the bytes of source in one step.
int copy_file_atomically(const std::string& source, const std::string& destination) {
  char* raw = nullptr;
  size_t length = 0;
  int rc = read_whole_file(source.c_str(), &raw, &length);
  vesk::malloc_ptr<char> text(raw);
  if (rc != 0) return -rc;
  return atomic_write_file(destination.c_str(), text.get(), length, 0644);
}

const char* copy_strerror(int code) {
  return code == 1 ? atomic_write_strerror(code) : strerror(code);
}

void backup(const limitation_paths& paths) {
  int rc = copy_file_atomically(paths.current, paths.backup);
  if (rc != 0) {
    VLOG_E(ld, "Failed to backup country limitations file from path <%s> to path <%s> (errno=%s)",
           paths.current.c_str(), paths.backup.c_str(), copy_strerror(rc));
  }
}

// A name beside the current copy that no other run uses at the same time.
std::string download_path(const limitation_paths& paths) {
  static std::atomic<unsigned> sequence{0};
  return paths.current + ".part-" + std::to_string(getpid()) + "-" +
         std::to_string(sequence.fetch_add(1));
}

// What the cache files gave: a list, and whether it is recent enough to use as it is.
struct cached_list {
  bool loaded = false;
  bool fresh = false;
  country_limitation_list list;
};

cached_list country_limitations_load_from_files(const limitation_paths& paths,
                                                uint32_t interval_minutes) {
  cached_list cached;
  int rc = country_limitations_load_file(paths.current, &cached.list);
  if (rc == 0) {
    cached.loaded = true;
    if (!file_exists(paths.backup.c_str())) {
      VLOG_I(ld, "Backing up country limitations file");
      backup(paths);
    }
    bool older = true;
    // A modification time in the future (a clock set back) counts as old.
    if (file_older_than_minutes(paths.current.c_str(), interval_minutes, &older) != 0) {
      older = true;
    }
    if (!older) {
      VLOG_I(ld, "Managed to read a valid & updated country limitations file");
      cached.fresh = true;
    }
    return cached;
  }
  VLOG_I(ld, "Failed to load the PRIMARY country limitations file (error=%s), trying backup",
         error_to_str(rc));
  rc = country_limitations_load_file(paths.backup, &cached.list);
  if (rc == 0) {
    VLOG_W(ld, "Managed to load the country limitations BACKUP file");
    cached.loaded = true;
  } else {
    VLOG_I(ld, "Failed to load the BACKUP country limitations file (error=%s)", error_to_str(rc));
  }
  return cached;
}

// Downloads the list beside the current copy; the download replaces the current copy (and then
// the backup) only when it loaded, so a failed or bad download leaves both as they were.
bool country_limitations_update_and_backup(const country_limitations_request& request,
                                           const limitation_paths& paths, Report* report,
                                           country_limitation_list* out) {
  std::string url = request.url != nullptr && request.url[0] != '\0'
                        ? std::string(request.url)
                        : country_limitations_default_url(request.formation);
  std::string staged = download_path(paths);
  int rc = vesk_curl_download_file(url.empty() ? nullptr : url.c_str(), staged.c_str(),
                                   request.stop, request.ca_path);
  if (rc != 0) {
    VLOG_E(ld, "Could not update the country limitations file, URL = <%s>", url.c_str());
    if (!url.empty()) report->url = heapCopyText(url.c_str());
    report->has_server_error_code = true;
    report->server_error_code = static_cast<uint32_t>(rc);
    unlink(staged.c_str());
    return false;
  }
  country_limitation_list downloaded;
  if (country_limitations_load_file(staged, &downloaded) != 0) {
    VLOG_E(ld, "Failed to load recently downloaded country limitations file from path: <%s>",
           staged.c_str());
    report->has_invalid_file = true;
    report->invalid_file = true;
    unlink(staged.c_str());
    return false;
  }
  if (rename(staged.c_str(), paths.current.c_str()) != 0) {
    // The list is good for this run; the cache keeps its old copy.
    VLOG_E(ld, "Failed to store the country limitations file at <%s> (errno=%s)",
           paths.current.c_str(), strerror(errno));
    unlink(staged.c_str());
  } else {
    VLOG_I(ld, "Backing up valid & updated country limitations file");
    backup(paths);
  }
  *out = std::move(downloaded);
  return true;
}

int load_hardcoded_country_limitations(country_limitation_list* out) {
  return country_limitations_load_from_string(kHardcodedCountryLimitations,
                                              sizeof(kHardcodedCountryLimitations) - 1, out);
}

void steering_country_limitations_log(const country_limitation_list& list) {
  VLOG_V(ld, "========== country limitations (total %u) ==========",
         static_cast<unsigned>(list.size()));
  for (const country_limitation& rule : list) {
    VLOG_V(ld, "===== country limitation:");
    VLOG_V(ld, "from    : %s", join(rule.from).c_str());
    VLOG_V(ld, "action  : %s", action_name(rule.action));
    VLOG_V(ld, "to      : %s", join(rule.to).c_str());
  }
  VLOG_V(ld, "======================================================");
}

void send(const country_limitations_request& request, Report* report) {
  if (request.report_sink != nullptr) request.report_sink(report);
  heapFree(report->url);
  report->url = nullptr;
}

}  // namespace

int LocationRestrictions::get(const country_limitations_request& request,
                              LocationRestrictions* out) {
  if (request.work_folder == nullptr || request.client_country == nullptr || out == nullptr) {
    VLOG_E(ld, "Invalid params");
    return ERR_INTERNAL;
  }
  limitation_paths paths{folder_path(request.work_folder, COUNTRY_LIMITATIONS_FILE_NAME),
                         folder_path(request.work_folder, COUNTRY_LIMITATIONS_BACKUP_FILE_NAME)};
  cached_list cached = country_limitations_load_from_files(paths, request.update_interval_minutes);
  country_limitation_list list;
  if (cached.fresh) {
    list = std::move(cached.list);
  } else {
    Report report;
    proto__client_notifications__client_country_limitations_report__init(&report);
    if (!country_limitations_update_and_backup(request, paths, &report, &list)) {
      if (cached.loaded) {
        VLOG_W(ld, "Using outdated country limitations info");
        report.has_outdated_fb = true;
        report.outdated_fb = true;
        list = std::move(cached.list);
      } else if (load_hardcoded_country_limitations(&list) == 0) {
        VLOG_W(ld, "Using hardcoded country limitations info");
        report.has_hardcoded_fb = true;
        report.hardcoded_fb = true;
      } else {
        VLOG_E(ld, "Failed to load country limitations info, aborting");
        report.has_outdated_fb = true;
        report.outdated_fb = false;
        report.has_hardcoded_fb = true;
        report.hardcoded_fb = false;
        send(request, &report);
        return ERR_INVALID_COUNTRY_LIMITATIONS;
      }
      if (request.send_report) {
        send(request, &report);
      } else {
        heapFree(report.url);
      }
    }
  }
  steering_country_limitations_log(list);
  int rc = country_limitations_to_location_restrictions(request.client_country, list, out);
  if (rc == 0) VLOG_I(ld, "Successfully generated location restrictions");
  return rc;
}
