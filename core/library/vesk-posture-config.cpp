#include "vesk-posture-config.h"

#include "vesk-log-modules.h"

namespace {
vesk_parse_dev_posture_config_fn g_parse = nullptr;
}  // namespace

void dev_posture_config_clear(vesk_dev_posture_config_t* config) {
  if (config != nullptr) *config = vesk_dev_posture_config_t{};
}

void vesk_set_parse_dev_posture_config(vesk_parse_dev_posture_config_fn parse) { g_parse = parse; }

bool parse_dev_posture_config(const cJSON* object, vesk_dev_posture_config_t* config) {
  if (g_parse == nullptr) {
    VLOG_D(&ld_posture, "posture configuration parser is not installed, posture keys skipped");
    return false;
  }
  return g_parse(object, config);
}
