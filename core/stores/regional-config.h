// The regional update, telemetry and log-upload service URLs a tenant is served by, kept in
// "vesk_regional.cfg" in the data directory so they are known also without a tunnel, and the
// check that a regional URL has the expected shape before it is used.
#pragma once

#include <cstdint>

constexpr unsigned kRegionalUrlSize = 256;

struct regional_config {
  char multi_region_client_upgrade_url[kRegionalUrlSize];
  char multi_region_client_telemetry_url[kRegionalUrlSize];
  char multi_region_client_logs_upload_url[kRegionalUrlSize];
  // 1 (also when unknown) allows the legacy service URLs when no valid regional one is known;
  // any other value forbids them. Read from the file, never written.
  int32_t multi_region_is_enabled_override;
};

bool vesk_regional_config_store_to_file(const regional_config* config);
bool vesk_regional_config_load_from_file_default(regional_config* config);
bool vesk_regional_config_load_from_file(regional_config* config, const char* path);
bool vesk_regional_config_from_json_buffer(regional_config* config, const char* text);

// Results of check_regional_service_url.
enum regional_url_check : int {
  REGIONAL_URL_OK = 0,
  REGIONAL_URL_BAD_SCHEME = 1,
  REGIONAL_URL_BAD_FIRST_LABEL = 2,
  REGIONAL_URL_BAD_REGION_LABEL = 3,
  REGIONAL_URL_BAD_DOMAIN = 4,
  REGIONAL_URL_EMPTY_LABEL = 5,
};

// "https://" + first_label + "." + a region label + "." + one of the provider's two service
// domains, and nothing else (no port, path or trailing slash). The region label is a region
// code (two letters and one or two digits) or name-region-name.
int check_regional_service_url(const char* url, const char* first_label);
// A region code: two letters followed by one or two digits.
bool is_region_code(const char* text);
