// The posture configuration the PoP and the tunnelless service send.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "posture-config-store.h"
#include "vesk-unique.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size)).first);
  vesk_dev_posture_config_t config;
  config.posture_products_bitmask = 0x97;
  if (!parse_dev_posture_config_from_str(text.c_str(), &config)) return 0;
  // The checks text is the JSON library's own print: it parses back.
  if (config.posture_configs) {
    const vesk::cjson_ptr again(cJSON_Parse(config.posture_configs.get()));
    if (!again) std::abort();
  }
  store_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL, &config);
  const posture_config_ptr copy = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
  if (!copy) std::abort();
  reset_dev_posture_config(POSTURE_CONFIG_TUNNEL);
  return 0;
}
