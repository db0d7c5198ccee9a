// The device-posture configuration as the library's configuration record carries it. The
// posture subsystem owns the record's meaning and its parser; until it is linked, the library
// holds the fields it touches and calls the parser through the hook below.
#pragma once

#include <cstdint>

#include "vesk-config-fields.h"

struct cJSON;

struct vesk_dev_posture_config_t {
  uint32_t posture_config_version = 0;
  vesk_cstr posture_configs;  // the checks, as JSON text
  uint64_t posture_products_bitmask = 0;
  bool spawn_process = false;
};

// Frees the checks text and zeroes the record.
void dev_posture_config_clear(vesk_dev_posture_config_t* config);

// Fills the record from a configuration object ("posture_config_version",
// "posture_configs", "posture_products_bitmask"); installed by the posture subsystem.
using vesk_parse_dev_posture_config_fn = bool (*)(const cJSON* object,
                                                  vesk_dev_posture_config_t* config);
void vesk_set_parse_dev_posture_config(vesk_parse_dev_posture_config_fn parse);

// Runs the installed parser; without one the record is left as it is and false is returned.
bool parse_dev_posture_config(const cJSON* object, vesk_dev_posture_config_t* config);
