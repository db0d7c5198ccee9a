#include "steering-geoinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "steering-build-config.h"
#include "steering-files.h"
#include "steering-telemetry.h"
#include "utils/base/vesk_addr.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

log_desc& ld = ld_steering;

constexpr long kTimeoutWithDataS = 3;
constexpr long kTimeoutWithoutDataS = 5;
constexpr long kRetryTimeoutS = 8;
constexpr long kExternalTimeoutS = 3;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

int retry_wait_seconds() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<int>(engine() % 3) + 1;
}

// What one request to a geolocation service gave.
struct geo_answer {
  bool ok = false;
  int transport_code = 0;  // 0 when the transfer itself worked
  long http_status = 0;
  bool retryable = false;
  std::string body;

  int reportCode() const {
    return transport_code != 0 ? transport_code : static_cast<int>(http_status);
  }
};

// An answer with an HTTP status that the transfer turned into an error code.
bool is_http_status_failure(int rc, long status) {
  return status != 0 && (rc == CURLE_HTTP_RETURNED_ERROR || rc == VESK_CURL_E_REDIRECT ||
                         rc == CURLE_WEIRD_SERVER_REPLY);
}

geo_answer request_info(const std::string& url, const char* user_agent, long timeout_s,
                        const sockaddr_storage* source, const ICancellation* stop) {
  geo_answer answer;
  vesk_curl_req_settings settings{};
  settings.timeout_ms = timeout_s * 1000;
  settings.http_status = &answer.http_status;
  char source_text[INET6_ADDRSTRLEN] = {};
  if (source != nullptr && sockaddr_is_set(source)) {
    sockaddr_to_str(source, source_text, sizeof(source_text));
    VLOG_D(&ld, "Binding geo info request to source IP %s", source_text);
    settings.interface = source_text;
    settings.ipv4_only = source->ss_family == AF_INET;
  }
  vesk::curl_slist_ptr headers;
  std::string agent_line;
  if (user_agent != nullptr && user_agent[0] != '\0') {
    VLOG_D(&ld, "Using user agent: %s", user_agent);
    agent_line = std::string("User-Agent: ") + user_agent;
    headers.reset(curl_slist_append(nullptr, agent_line.c_str()));
    settings.headers = headers.get();
  }
  memory_struct chunk{nullptr, 0};
  int rc =
      vesk_curl_send_req_ex2(1, url.c_str(), nullptr, 0, &chunk, stop, &settings, nullptr, true);
  vesk::malloc_ptr<char> body(chunk.memory);
  if (rc == 0 && chunk.size > GEOINFO_RESPONSE_MAX) {
    VLOG_E(&ld, "Geoinfo response too big: %zu bytes", static_cast<size_t>(chunk.size));
    answer.transport_code = CURLE_WRITE_ERROR;
    return answer;
  }
  if (rc != 0 && !is_http_status_failure(rc, answer.http_status)) {
    VLOG_E(&ld, "Failed to get geo info from <%s> error: %d / %s", url.c_str(), rc,
           vesk_curl_strerror(rc));
    answer.transport_code = rc;
    answer.retryable = rc == CURLE_OPERATION_TIMEDOUT;
    return answer;
  }
  if (answer.http_status < 200 || answer.http_status > 299) {
    VLOG_E(&ld, "Failed to get geo info from <%s>: HTTP response code %ld", url.c_str(),
           answer.http_status);
    answer.retryable = answer.http_status == 503;
    return answer;
  }
  VLOG_V(&ld, "Successfully got geo info from <%s>", url.c_str());
  if (body) answer.body.assign(body.get(), chunk.size);
  answer.ok = true;
  return answer;
}

GeoInfo parse_json(const std::string& body) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    VLOG_E(&ld, "Failed to JSON parse the geoinfo buffer: %s", body.c_str());
    return GeoInfo();
  }
  return GeoInfo(json);
}

// One answer of a service into out: 0 for a valid record, else the report goes out and the
// error comes back.
int take_answer(const geo_answer& answer, const std::string& url, int timeout_reported,
                GeoInfo* out) {
  if (answer.ok) {
    *out = parse_json(answer.body);
    if (out->valid) {
      out->timestamp = now_seconds();
      return ERR_OK;
    }
    steering_telemetry_send_geoinfo_report(url.c_str(), 0, 0, STEERING_REPORT_INVALID_FILE);
    return ERR_BAD_GEOINFO_FILE;
  }
  steering_telemetry_send_geoinfo_report(url.c_str(), answer.reportCode(), timeout_reported,
                                         STEERING_REPORT_NONE);
  return ERR_SERVER_NOT_RESPONDING;
}

const sockaddr_storage* source_of(const SteeringArgs& steering) {
  return steering.bind_to_source ? &steering.source_address : nullptr;
}

int update_via_vesk_geoinfo_server(const SteeringArgs& steering, bool has_data, GeoInfo* out) {
  long timeout = has_data ? kTimeoutWithDataS : kTimeoutWithoutDataS;
  if (steering.country_conflict_retry) {
    VLOG_I(&ld,
           "Updating geo info due to POP CC conflict retry; overriding has_data to false and "
           "setting curl timeout to %ld seconds",
           kTimeoutWithoutDataS);
    has_data = false;
    timeout = kTimeoutWithoutDataS;
  }
  std::string url = steering.geoinfo_url.empty() ? get_geoinfo_url_by_formation(steering.formation)
                                                 : steering.geoinfo_url;
  VLOG_D(&ld, "Geo info URL: <%s>", url.c_str());
  const char* agent = steering.client_geoinfo_user_agent.c_str();
  geo_answer answer = request_info(url, agent, timeout, source_of(steering), steering.stop);
  int rc = take_answer(answer, url, static_cast<int>(timeout), out);
  if (rc == ERR_OK || answer.ok || !answer.retryable || has_data) return rc;

  int wait = retry_wait_seconds();
  VLOG_D(&ld, "Geo info update retry in %d seconds", wait);
  if (!steering.sleep(static_cast<uint32_t>(wait)) && steering.interrupted_sleep_aborts) {
    VLOG_W(&ld, "Geo info retry sleep interrupted, aborting steering flow");
    return ERR_USER_INTERRUPTED;
  }
  answer = request_info(url, agent, kRetryTimeoutS, source_of(steering), steering.stop);
  return take_answer(answer, url, wait + static_cast<int>(kRetryTimeoutS), out);
}

int update_via_external_server(const SteeringArgs& steering, GeoInfo* out) {
  const std::string& url = steering.external_geoinfo_url;
  geo_answer answer =
      request_info(url, nullptr, kExternalTimeoutS, source_of(steering), steering.stop);
  return take_answer(answer, url, static_cast<int>(kExternalTimeoutS), out);
}

void store_in_network_cache(const SteeringArgs& steering, const GeoInfo& geo) {
  if (steering.geo_storage != nullptr) steering.geo_storage->storeGeoInfo(geo);
}

int geoinfo_update_and_backup(const SteeringArgs& steering, const geoinfo_paths& paths,
                              bool has_data, GeoInfo* out) {
  int rc = update_via_vesk_geoinfo_server(steering, has_data, out);
  if (rc == ERR_OK) {
    VLOG_D(&ld, "Updated client geoinfo via Vesk's IP2Location server");
    geoinfo_backup(paths, *out);
    store_in_network_cache(steering, *out);
    return ERR_OK;
  }
  if (rc == ERR_USER_INTERRUPTED || !steering.enable_external_geoinfo_server) return rc;
  VLOG_W(&ld, "Vesk's IP2Location server failure, using an external service instead");
  rc = update_via_external_server(steering, out);
  if (rc != ERR_OK) return rc;
  geoinfo_backup(paths, *out);
  store_in_network_cache(steering, *out);
  steering_telemetry_send_geoinfo_report(steering.external_geoinfo_url.c_str(), 0, 0,
                                         STEERING_REPORT_EXTERNAL_FB);
  return ERR_OK;
}

bool younger_than(const GeoInfo& geo, uint32_t minutes) {
  return geo.timestamp != 0 && now_seconds() - geo.timestamp < static_cast<int64_t>(minutes) * 60;
}

// True when the file's age can be read and is within minutes.
bool file_is_fresh(const std::string& path, uint32_t minutes) {
  bool older = true;
  return file_older_than_minutes(path.c_str(), minutes, &older) == 0 && !older;
}

}  // namespace

bool geoinfo_paths_for(const char* work_folder, geoinfo_paths* out) {
  out->primary = steering_cache_path(work_folder, GEOINFO_FILE_NAME);
  out->backup = steering_cache_path(work_folder, GEOINFO_BACKUP_FILE_NAME);
  return !out->primary.empty() && !out->backup.empty();
}

int geoinfo_load_file(const std::string& path, GeoInfo* out) {
  out->clear();
  std::string text;
  if (int rc = steering_read_file(path, &text); rc != 0) {
    VLOG_I(&ld, "Error reading the file <%s> (errno=%s)", path.c_str(), strerror(rc));
    return ERR_BAD_GEOINFO_FILE;
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    VLOG_E(&ld, "Error JSON parsing the file <%s>: %s", path.c_str(), e.what());
    return ERR_BAD_GEOINFO_FILE;
  }
  GeoInfo geo(json);
  if (!geo.valid) return ERR_BAD_GEOINFO_FILE;
  if (geo.timestamp == 0) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) geo.timestamp = static_cast<int64_t>(st.st_mtime);
  }
  *out = geo;
  return ERR_OK;
}

int geoinfo_save_file(const std::string& path, const GeoInfo& geo) {
  std::string text;
  try {
    text = geo.toJson(false).dump(4);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "Failed creating/serializing JSON object: %s", e.what());
    return ERR_INTERNAL;
  }
  int rc = steering_write_file(path, text);
  if (rc != 0) {
    VLOG_E(&ld, "Failed writing the geoinfo file <%s> (errno=%s)", path.c_str(),
           steering_file_strerror(rc));
    return ERR_OS;
  }
  return ERR_OK;
}

int load_geoinfo_from_files(const geoinfo_paths& paths, GeoInfo* out, bool* from_backup) {
  *from_backup = false;
  if (geoinfo_load_file(paths.primary, out) == ERR_OK) {
    if (!file_exists(paths.backup.c_str())) {
      VLOG_D(&ld, "Backing up geoinfo file");
      geoinfo_save_file(paths.backup, *out);
    }
    return ERR_OK;
  }
  VLOG_I(&ld, "Failed to load the PRIMARY geoinfo backup file, trying backup");
  if (geoinfo_load_file(paths.backup, out) != ERR_OK) {
    VLOG_I(&ld, "Failed to load the BACKUP geoinfo backup file: <%s>", paths.backup.c_str());
    return ERR_BAD_GEOINFO_FILE;
  }
  *from_backup = true;
  return ERR_OK;
}

int geoinfo_backup(const geoinfo_paths& paths, const GeoInfo& geo) {
  int rc = geoinfo_save_file(paths.primary, geo);
  if (rc != ERR_OK) {
    VLOG_E(&ld, "Failed to save the updated geoinfo file");
    return rc;
  }
  rc = geoinfo_save_file(paths.backup, geo);
  if (rc != ERR_OK) {
    VLOG_E(&ld, "Failed to backup the updated geoinfo file");
    return rc;
  }
  VLOG_I(&ld, "Successfully saved the geoinfo files");
  return ERR_OK;
}

std::string get_geoinfo_url_by_formation(formation_t formation) {
  namespace config = vesk::steering_config;
  const std::string name = formation_to_str(static_cast<uint32_t>(formation));
  const char* base = nullptr;
  if (name == "production" || name == "canary") {
    base = config::kGeoinfoBaseProduction;
  } else if (name == "dev") {
    base = config::kGeoinfoBaseDev;
  } else if (name == "sta" || name == "wvpn" || name == "autodev") {
    base = config::kGeoinfoBaseStaging;
  } else if (name == "stability") {
    base = config::kGeoinfoBaseTest;
  } else {
    VLOG_E(&ld, "SDP network segmentation is not supported in current formation (%s)",
           name.c_str());
    return {};
  }
  return std::string(base) + GEOINFO_SERVICE_PATH;
}

int steering_update_and_load_geoinfo(const SteeringArgs* steering, GeoInfo* out) {
  if (steering == nullptr || out == nullptr) {
    VLOG_E(&ld, "NULL params");
    return ERR_INTERNAL;
  }
  out->clear();
  geoinfo_paths paths;
  geoinfo_paths_for(steering->work_folder.c_str(), &paths);
  const uint32_t interval = steering->geoinfo_update_interval_minutes;

  GeoInfo old_geo;
  bool have_cached = false;
  if (steering->geo_storage != nullptr && steering->geo_storage->loadGeoInfo(&old_geo) &&
      old_geo.valid) {
    have_cached = true;
    if (interval != 0 && younger_than(old_geo, interval)) {
      *out = old_geo;
      out->log(LOG_LEVEL_DEBUG);
      return ERR_OK;
    }
    if (interval == 0) {
      VLOG_D(&ld, "geoinfo_update_interval_minutes is 0 - will update cached geoinfo");
    } else {
      VLOG_D(&ld, "cached geoinfo needs to be updated");
    }
  }
  if (!have_cached) {
    VLOG_D(&ld, "fallback to use geoinfo file");
    bool from_backup = false;
    if (load_geoinfo_from_files(paths, &old_geo, &from_backup) != ERR_OK) old_geo.clear();
    if (old_geo.valid && !from_backup && interval != 0 && file_is_fresh(paths.primary, interval)) {
      VLOG_D(&ld, "Managed to read a valid & updated geoinfo file");
      *out = old_geo;
      out->log(LOG_LEVEL_DEBUG);
      return ERR_OK;
    }
    if (interval == 0)
      VLOG_D(&ld, "geoinfo_update_interval_minutes is 0 - will update geoinfo file");
  }

  int rc = geoinfo_update_and_backup(*steering, paths, old_geo.valid, out);
  if (rc == ERR_OK) {
    VLOG_D(&ld, "Managed to get valid & updated geoinfo data");
  } else if (old_geo.valid) {
    VLOG_W(&ld, "Using outdated geo info");
    *out = old_geo;
    steering_telemetry_send_geoinfo_report(nullptr, 0, 0, STEERING_REPORT_OUTDATED_FB);
    rc = ERR_OK;
  } else {
    out->clear();
    steering_telemetry_send_geoinfo_report(nullptr, 0, 0, STEERING_REPORT_HARDCODED_FB);
    return rc;
  }
  out->log(LOG_LEVEL_DEBUG);
  return rc;
}

int steering_update_geoinfo(const GeoInfo& geo, const char* work_folder, uint32_t max_age_minutes,
                            int reconnect_km, bool* updated, bool* reconnect) {
  if (work_folder == nullptr) {
    VLOG_E(&ld, "Got NULL work folder path");
    return ERR_INTERNAL;
  }
  if (updated == nullptr) {
    VLOG_E(&ld, "Got NULL reference (updated)");
    return ERR_INTERNAL;
  }
  *updated = false;
  if (reconnect != nullptr) *reconnect = false;
  geoinfo_paths paths;
  if (!geoinfo_paths_for(work_folder, &paths)) {
    VLOG_E(&ld, "Got NULL work folder path");
    return ERR_INTERNAL;
  }

  GeoInfo stored;
  bool from_backup = false;
  bool have_stored = load_geoinfo_from_files(paths, &stored, &from_backup) == ERR_OK &&
                     stored.valid && !from_backup;
  if (!have_stored) {
    VLOG_W(&ld, "Failed to read a valid & updated geoinfo file");
  } else if (!file_is_fresh(paths.primary, max_age_minutes)) {
    VLOG_W(&ld, "Failed to read an updated geoinfo file");
  } else if (stored.isClose(&geo, GEOINFO_SAME_PLACE_KM)) {
    if (geo.external_ip[0] == '\0' || std::strcmp(geo.external_ip, stored.external_ip) == 0) {
      VLOG_I(&ld, "Current geoinfo file is valid & updated, nothing to update");
      return ERR_OK;
    }
    VLOG_I(&ld, "External IP mismatch: saved=%s, current=%s",
           stored.external_ip[0] != '\0' ? stored.external_ip : "(empty)", geo.external_ip);
  } else {
    VLOG_W(&ld, "Current geoinfo update contains new location info");
    if (!stored.isClose(&geo, reconnect_km)) {
      VLOG_W(&ld, "New location is more than %d km from the current location, reconnect",
             reconnect_km);
      if (reconnect != nullptr) *reconnect = true;
    }
  }

  VLOG_I(&ld, "Storing new geo info");
  steering_telemetry_send_geo_info_update_event(have_stored ? &stored : nullptr, &geo);
  int rc = geoinfo_save_file(paths.primary, geo);
  if (rc != ERR_OK) {
    VLOG_W(&ld, "Failed to save the updated geoinfo file (error=%s)", error_to_str(rc));
    return rc;
  }
  if (int copy = steering_copy_file(paths.primary, paths.backup); copy != 0) {
    VLOG_W(&ld, "Failed to copy the geoinfo file (errno=%s)", steering_file_strerror(copy));
  }
  *updated = true;
  return ERR_OK;
}

int steering_save_geoinfo(const char* work_folder, const GeoInfo* geo) {
  geoinfo_paths paths;
  if (work_folder == nullptr || geo == nullptr || !geoinfo_paths_for(work_folder, &paths)) {
    VLOG_E(&ld, "steering_save_geoinfo: invalid parameters");
    return ERR_INTERNAL;
  }
  VLOG_I(&ld, "Saving updated geoinfo after POP CC conflict resolution");
  geoinfo_backup(paths, *geo);
  return ERR_OK;
}
