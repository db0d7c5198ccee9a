// The regional configuration file and a regional service URL, split at the input's first NUL:
// the record's URLs end within their width and the URL check answers one of its codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "regional-config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [document, url] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));
  regional_config cfg{};
  if (vesk_regional_config_from_json_buffer(&cfg, std::string(document).c_str())) {
    for (const char* field :
         {cfg.multi_region_client_upgrade_url, cfg.multi_region_client_telemetry_url,
          cfg.multi_region_client_logs_upload_url}) {
      if (strnlen(field, kRegionalUrlSize) >= kRegionalUrlSize) std::abort();
      int code = check_regional_service_url(field, "client-upgrade");
      if (code < REGIONAL_URL_OK || code > REGIONAL_URL_EMPTY_LABEL) std::abort();
    }
  }
  int code = check_regional_service_url(std::string(url).c_str(), "client-logs");
  if (code < REGIONAL_URL_OK || code > REGIONAL_URL_EMPTY_LABEL) std::abort();
  return 0;
}
