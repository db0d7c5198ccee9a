// The provider's per-region service URLs (client upgrade, client telemetry, client log upload)
// as a run sees them: the check that a URL really is one of the provider's regional service
// URLs (the shape check of core/stores with the service's own host label), the update of a
// stored regional record from a configuration, and the telemetry URL of a new run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regional-config.h"

struct client_cfg;

enum regional_service : int {
  REGIONAL_CLIENT_UPGRADE_SERVICE = 0,
  REGIONAL_CLIENT_TELEMETRY_SERVICE = 1,
  REGIONAL_CLIENT_LOGS_UPLOAD_SERVICE = 2,
};

// The service's name in log lines; "Unknown Service Url" for another index.
const char* regional_service_name(int index);
// The service's host label; null for another index.
const char* regional_service_label(int index);

// 0 valid; 1 not "https://"; 2 wrong service label; 3 bad region label; 4 wrong domain; 5 no
// URL, or ".." within its first `limit` characters.
int validate_service_url(const char* url, size_t limit, const char* service_label);

// Offers a URL for the slot of a service: true when the slot took it. The same URL, none, an
// invalid one or an unknown service leaves the slot as it was.
bool update_regional_url_helper(char (&slot)[kRegionalUrlSize], const char* url, int index);

// The three URLs a configuration carries (each may be null).
struct regional_urls {
  const char* upgrade;
  const char* telemetry;
  const char* logs;
};
// Offers the three to the record's slots; true when any changed.
bool update_regional_urls(regional_config* record, const regional_urls& urls);
// The tunnelless configuration's URLs: loads the stored record, offers them, and stores the
// file when any changed.
void update_regional_config(const regional_urls& urls);

// The telemetry URL of a new run into a buffer of kRegionalUrlSize bytes: the configuration's
// own, else a valid regional one, else what the buffer holds, else (when the fallback is
// allowed) the built-in URL of the credential's formation; empty otherwise.
void get_telemetry_url_for_context(const client_cfg* cfg, char* buffer);

// The built-in telemetry URL of a formation: production for 0, staging for every other.
const char* builtin_telemetry_url(uint32_t formation);
