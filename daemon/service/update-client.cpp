// The update service's query and answer: the service URL, the query URL, the version text and
// its comparison, and the settings and stop flag that downloads share.
#include "update-client.h"

#include <cjson/cJSON.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "ICancellation.h"
#include "regional-config.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "update-client-internal.h"
#include "utils/base/vesk_json.h"
#include "vesk-cred.h"
#include "vesk-curl.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_update_mngr;

namespace {

constexpr char kServicePath[] = "/getClientVersion";
constexpr char kRegionalLabel[] = "client-upgrade";
constexpr size_t kAnswerSize = 4096;
// The escaped user and account each stay within this.
constexpr size_t kEscapedPartMax = 254;

std::atomic<int> g_stop_req{0};
std::atomic<bool> g_closed{false};

class UpdateStop final : public ICancellation {
 public:
  bool isStopRequested() const override { return g_stop_req.load() != 0 || g_closed.load(); }
};
const UpdateStop g_stop;

std::mutex g_settings_mutex;  // guards g_settings
update_client_settings g_settings{vesk::service_config::kUpdateSigningKey};

// "deb" where dpkg is installed, else "rpm" where rpm is, else "".
const char* package_type() {
  if (update_package_tool() == nullptr) return "";
  return std::strcmp(update_package_tool()->name, "dpkg") == 0 ? "deb" : "rpm";
}

// The URL-escaped text, or "" when it would be longer than kEscapedPartMax.
std::string escaped(const char* text) {
  vesk::curl_easy_ptr curl(curl_easy_init());
  if (!curl) return "";
  vesk::curl_text_ptr out(curl_easy_escape(curl.get(), text, static_cast<int>(strlen(text))));
  if (!out || strlen(out.get()) > kEscapedPartMax) return "";
  return out.get();
}

// The legacy service of a formation, with the name the log gives it.
const char* legacy_service(uint32_t formation, const char** label) {
  const auto& urls = vesk::service_config::kUpdateServiceUrls;
  if (formation <= 5) {
    *label = "Production";
    return urls[0];
  }
  if (formation <= 11) {
    *label = "DEV";
    return urls[1];
  }
  if (formation <= 17) {
    *label = "STA";
    return urls[2];
  }
  if (formation <= 19) {
    *label = "TEST";
    return urls[3];
  }
  *label = "UNKNOWN - production";
  return urls[0];
}

}  // namespace

const ICancellation* update_stop_token() { return &g_stop; }

bool url_is_https(const char* url) {
  return url != nullptr && strncasecmp(url, "https://", 8) == 0;
}

std::string url_for_log(const char* url) {
  if (url == nullptr) return "";
  return std::string(url, strcspn(url, "?#"));
}

update_client_settings update_client_get_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

void update_client_set_settings(const update_client_settings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
}

std::string client_version_text(const client_version& v) {
  char text[48];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
  return text;
}

void update_reset_stop_req() {
  VLOG_V(ld, "update_reset_stop_req");
  g_stop_req.store(0);
}

void update_stop_curl_req() {
  VLOG_I(ld, "update_stop_curl_req");
  g_stop_req.store(1);
}

void update_client_close(bool closed) { g_closed.store(closed); }

bool get_upgrade_service_url(uint32_t formation, char* url, size_t size) {
  if (url == nullptr || size == 0) return false;
  url[0] = '\0';
  regional_config config{};
  const bool loaded = vesk_regional_config_load_from_file_default(&config);
  const char* regional = config.multi_region_client_upgrade_url;
  if (loaded && regional[0] != '\0') {
    const int res = check_regional_service_url(regional, kRegionalLabel);
    if (res == REGIONAL_URL_OK) {
      std::snprintf(url, size, "%s%s", regional, kServicePath);
      VLOG_I(ld, "regional url: %s", url);
      return true;
    }
    VLOG_E(ld, "Invalid regional upgrade service url: %s, res: %d", regional, res);
  }
  if (loaded && config.multi_region_is_enabled_override != 1) {
    VLOG_E(ld, "Regional upgrade service url not provided and fallback to legacy is not allowed");
    return false;
  }
  const char* label = nullptr;
  const char* legacy = legacy_service(formation, &label);
  const int n = std::snprintf(url, size, "%s%s", legacy, kServicePath);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  VLOG_I(ld, "%s (%d): %s", label, static_cast<int>(formation), url);
  return true;
}

bool prepare_update_request(const client_version& current, const char* cred_path, char* url,
                            size_t size) {
  if (url == nullptr || size == 0) return false;
  url[0] = '\0';
  auto cred = std::make_unique<user_cred>();
  if (cred_path == nullptr || !vesk_cred_load_from_file(cred.get(), cred_path)) {
    VLOG_E(ld, "failed to load user/account from previous user");
    return false;
  }
  if (cred->account_name[0] == '\0') {
    VLOG_I(ld, "Missing account name (don't check for upgrade)");
    return false;
  }
  if (cred->user_name[0] == '\0') {
    VLOG_I(ld, "Missing user name (don't check for upgrade)");
    return false;
  }
  uint32_t user_id = 0;
  const bool has_id = vesk_cred_load_user_id_from_file(cred_path, &user_id);
  if (!has_id) VLOG_I(ld, "Missing user_id (continue check for upgrade)");
  char service[kUpdateUrlSize];
  if (!get_upgrade_service_url(cred->pop_formation, service, sizeof(service))) {
    VLOG_E(ld, "failed to get upgrade service url");
    return false;
  }
  const std::string user = escaped(cred->user_name);
  const std::string account = escaped(cred->account_name);
  if (user.empty() || account.empty()) return false;
  char id_part[32] = "";
  if (has_id) std::snprintf(id_part, sizeof(id_part), "&user_id=%u", user_id);
  utsname machine{};
  if (::uname(&machine) != 0) machine.machine[0] = '\0';
  const int n = std::snprintf(
      url, size, "%s?type=Linux&osDistribution=%s&platform=%s&currentVer=%d.%d.%d.%d%s%s%s",
      service, package_type(), machine.machine, current.major, current.minor, current.build,
      current.revision, ("&user=" + user).c_str(), ("&account=" + account).c_str(), id_part);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    url[0] = '\0';
    return false;
  }
  VLOG_D(ld, "prepare_update_request: %s", url);
  return true;
}

int request_update_query(const char* url, char* body, size_t size) {
  if (url == nullptr || url[0] == '\0') {
    VLOG_E(ld, "request_update_query, empty URL");
    return -1;
  }
  if (!url_is_https(url)) {
    VLOG_E(ld, "request_update_query: not an https URL: %s", url_for_log(url).c_str());
    return -1;
  }
  update_reset_stop_req();
  // The request never follows a redirect: a redirected answer is a failed one.
  return vesk_curl_send_req_ex(1, url, nullptr, 0, body, static_cast<int>(size), &g_stop, nullptr);
}

bool convert_version(const char* text, client_version* out) {
  if (out == nullptr || text == nullptr) {
    VLOG_E(ld, "NULL pointer passed");
    return false;
  }
  *out = client_version{};
  int32_t* parts[] = {&out->major, &out->minor, &out->build, &out->revision};
  const char* p = text;
  for (int32_t* part : parts) {
    if (*p == '\0') break;
    if (*p == '-' && *(p + 1) >= '0' && *(p + 1) <= '9') return false;
    if (*p == '+') ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + (*p - '0');
      if (value > INT32_MAX) return false;
    }
    *part = static_cast<int32_t>(value);
    p += strcspn(p, ".");
    if (*p == '.') ++p;
  }
  return true;
}

int client_version_compare(const client_version& current, const client_version& offered) {
  const int32_t mine[] = {current.major, current.minor, current.build, current.revision};
  const int32_t theirs[] = {offered.major, offered.minor, offered.build, offered.revision};
  for (int i = 0; i < 4; ++i) {
    if (theirs[i] != mine[i]) return theirs[i] > mine[i] ? 1 : -1;
  }
  return 0;
}

bool parse_update_response(const char* body, update_record* record) {
  if (record == nullptr) return false;
  *record = update_record{};
  vesk::cjson_ptr root(body != nullptr ? cJSON_ParseWithOpts(body, nullptr, 1) : nullptr);
  if (!root || !cJSON_IsObject(root.get())) {
    VLOG_E(ld, "Invalid json");
    return false;
  }
  if (!json_get_str_field_copy(root.get(), "version", record->version_text,
                               sizeof(record->version_text))) {
    VLOG_E(ld, "cannot get \"version\" from json");
    return false;
  }
  if (!json_get_str_field_copy(root.get(), "url", record->url, sizeof(record->url))) {
    VLOG_E(ld, "cannot get \"url\" from json");
    *record = update_record{};
    return false;
  }
  if (!convert_version(record->version_text, &record->version)) {
    VLOG_E(ld, "invalid version in the answer: %s", record->version_text);
    *record = update_record{};
    return false;
  }
  VLOG_D(ld, "parse_update_response: version: %s, url: %s", record->version_text,
         url_for_log(record->url).c_str());
  return true;
}

UpdateStatus query_latest_version(const client_version& current, const char* cred_path,
                                  update_record* record) {
  *record = update_record{};
  char url[kUpdateUrlSize];
  if (!prepare_update_request(current, cred_path, url, sizeof(url))) {
    VLOG_E(ld, "failed to prepare URL for update request");
    return UPDATE__STATUS__Check_failed;
  }
  VLOG_I(ld, "url: %s", url);
  auto body = std::make_unique<char[]>(kAnswerSize);
  body[0] = '\0';
  const int rc = request_update_query(url, body.get(), kAnswerSize);
  if (rc != 0) {
    VLOG_E(ld, "failed to request (%d): %s", rc, url);
    return UPDATE__STATUS__Check_failed;
  }
  if (!parse_update_response(body.get(), record)) {
    VLOG_E(ld, "failed to parse response (%d): %.256s", static_cast<int>(strlen(body.get())),
           body.get());
    record->url[0] = '\0';
    return UPDATE__STATUS__Check_failed;
  }
  const std::string mine = client_version_text(current);
  const int diff = client_version_compare(current, record->version);
  if (diff > 0) {
    VLOG_I(ld,
           "Current version IS NOT updated. Current version: [%s], newer version: [%s], download "
           "link: %s",
           mine.c_str(), record->version_text, url_for_log(record->url).c_str());
    return UPDATE__STATUS__Update_needed;
  }
  VLOG_I(ld, "Current version: [%s] is already updated. (server version: [%s]), diff: %d",
         mine.c_str(), record->version_text, diff);
  record->url[0] = '\0';
  return UPDATE__STATUS__Already_updated;
}
