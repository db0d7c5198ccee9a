/*
 * Checks regional service URLs, puts accepted ones into the fixed-size slots of a stored record,
 * and picks the telemetry URL of a run. Updates and the telemetry choice share one validation,
 * which ties a URL to its service's host label. The stored file is rewritten only when a slot
 * changed.
 */
#include "regional-urls.h"

#include <cstring>
#include <string_view>

#include "client-cfg.h"
#include "session-build-config.h"
#include "session-log-modules.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"

static log_desc* const ld = &ld_client;

namespace {

// Indexed by regional_service, so the order must follow that enum's values 0 to 2.
constexpr const char* kServiceNames[3] = {"REGIONAL_CLIENT_UPGRADE_SERVICE",
                                          "REGIONAL_CLIENT_TELEMETRY_SERVICE",
                                          "REGIONAL_CLIENT_LOGS_UPLOAD_SERVICE"};

bool known_service(int index) { return index >= 0 && index < 3; }

// A slot keeps its terminator: at most kRegionalUrlSize - 1 characters.
void copy_url(char* slot, const char* url) {
  // Clearing the whole slot first leaves no tail of a longer earlier URL behind the new one.
  std::memset(slot, 0, kRegionalUrlSize);
  copy_bounded(slot, kRegionalUrlSize, url, strnlen(url, kRegionalUrlSize));
}

}  // namespace

const char* regional_service_name(int index) {
  return known_service(index) ? kServiceNames[index] : "Unknown Service Url";
}

const char* regional_service_label(int index) {
  return known_service(index) ? vesk::session_config::kRegionalServiceLabels[index] : nullptr;
}

int validate_service_url(const char* url, size_t limit, const char* service_label) {
  if (url == nullptr) return REGIONAL_URL_EMPTY_LABEL;
  size_t scanned = strnlen(url, limit);
  if (scanned >= 2 && std::string_view(url, scanned).find("..") != std::string_view::npos) {
    return REGIONAL_URL_EMPTY_LABEL;
  }
  // An unknown service has a null label, so it ends here and the shape check gets a real one.
  if (service_label == nullptr) return REGIONAL_URL_BAD_FIRST_LABEL;
  return check_regional_service_url(url, service_label);
}

bool update_regional_url_helper(char (&slot)[kRegionalUrlSize], const char* url, int index) {
  // An unchanged URL returns before validation, so offering the same configuration again logs
  // nothing.
  if (url == nullptr || std::strncmp(slot, url, kRegionalUrlSize) == 0) return false;
  int result = REGIONAL_URL_BAD_FIRST_LABEL;
  if (known_service(index)) {
    result =
        validate_service_url(url, strnlen(url, kRegionalUrlSize), regional_service_label(index));
    if (result == REGIONAL_URL_OK) {
      // Logged before the copy, while the slot still holds the old URL. The precision bounds the
      // read if the slot has no terminator.
      VLOG_I(ld, "%s was updated to <%s> (was <%.*s>)", regional_service_name(index), url,
             static_cast<int>(strnlen(slot, kRegionalUrlSize)), slot);
      copy_url(slot, url);
      return true;
    }
  }
  VLOG_W(ld, "Internal error, invalid regional service url: %s for service: %s ,err: %d", url,
         regional_service_name(index), result);
  return false;
}

bool update_regional_urls(regional_config* record, const regional_urls& urls) {
  if (record == nullptr) return false;
  // Every URL is offered, also after one changed.
  bool changed = update_regional_url_helper(record->multi_region_client_upgrade_url, urls.upgrade,
                                            REGIONAL_CLIENT_UPGRADE_SERVICE);
  changed |= update_regional_url_helper(record->multi_region_client_telemetry_url, urls.telemetry,
                                        REGIONAL_CLIENT_TELEMETRY_SERVICE);
  changed |= update_regional_url_helper(record->multi_region_client_logs_upload_url, urls.logs,
                                        REGIONAL_CLIENT_LOGS_UPLOAD_SERVICE);
  return changed;
}

void update_regional_config(const regional_urls& urls) {
  // Starts zeroed, so slots the load does not fill compare as empty.
  regional_config record{};
  vesk_regional_config_load_from_file_default(&record);
  if (update_regional_urls(&record, urls)) vesk_regional_config_store_to_file(&record);
}

// The caller must initialise the buffer, because its first byte is read as a possible earlier URL.
// With a null cfg it stays untouched.
void get_telemetry_url_for_context(const client_cfg* cfg, char* buffer) {
  if (buffer == nullptr) {
    VLOG_W(ld, "Internal error, invalid telemetry buffer, cannot get url");
    return;
  }
  if (cfg == nullptr) return;
  if (cfg->telemetry_url[0] != '\0') {
    copy_url(buffer, cfg->telemetry_url);
    return;
  }
  const char* regional = cfg->regional.multi_region_client_telemetry_url;
  if (regional[0] != '\0') {
    // The stored URL is checked again before use; a refused one is logged and the choice moves on
    // to the buffer's content.
    int result = validate_service_url(regional, kRegionalUrlSize,
                                      regional_service_label(REGIONAL_CLIENT_TELEMETRY_SERVICE));
    if (result == REGIONAL_URL_OK) {
      copy_url(buffer, regional);
      return;
    }
    VLOG_E(ld, "Invalid regional telemetry service url: %.*s, res: %d",
           static_cast<int>(strnlen(regional, kRegionalUrlSize)), regional, result);
  }
  if (buffer[0] != '\0') return;
  // Only the exact value 1 allows the built-in URL; with any other the buffer stays empty.
  if (cfg->regional.multi_region_is_enabled_override != 1) {
    VLOG_W(ld, "Invalid telemetry service url, fallback not allowed ");
    return;
  }
  copy_url(buffer, builtin_telemetry_url(cfg->cred.pop_formation));
}

const char* builtin_telemetry_url(uint32_t formation) {
  return formation == 0 ? vesk::session_config::kTelemetryUrlProduction
                        : vesk::session_config::kTelemetryUrlOther;
}
