// The posture configuration the service side sends (version, products bitmask, checks) and
// the two process-wide stored copies: 0 for the tunnel, 1 for tunnelless operation. Runs work
// on heap copies taken from the store. Any type above 1 makes the store calls do nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "vesk-posture-config.h"

constexpr int POSTURE_CONFIG_TUNNEL = 0;
constexpr int POSTURE_CONFIG_TUNNELLESS = 1;

using posture_config_ptr = std::unique_ptr<vesk_dev_posture_config_t>;

// Fills the record from "posture_config_version", "posture_configs" and
// "posture_products_bitmask"; the spawn flag is not touched. The library's
// parse_dev_posture_config reaches this once vesk_posture_install_config_parser ran.
bool dev_posture_config_parse(const cJSON* json, vesk_dev_posture_config_t* config);
bool parse_dev_posture_config_from_str(const char* text, vesk_dev_posture_config_t* config);
void vesk_posture_install_config_parser();

// Merges the record into the stored one of that type; the caller keeps the record.
void store_dev_posture_config_dup(int type, const vesk_dev_posture_config_t* config);
posture_config_ptr get_dev_posture_config_dup(int type);
// The tunnel record, or the tunnelless one when the tunnel copy cannot be made.
posture_config_ptr get_any_dev_posture_config_dup();
uint32_t get_dev_posture_config_version(int type);
void reset_dev_posture_config(int type);
// Frees both stored texts and zeroes both records.
void dev_posture_config_store_clear();

// Independent copies (the text is duplicated).
posture_config_ptr dev_posture_config_dup(const vesk_dev_posture_config_t* config);
bool dev_posture_config_copy(vesk_dev_posture_config_t* destination,
                             const vesk_dev_posture_config_t* source);
uint32_t dev_posture_config_get_version(const vesk_dev_posture_config_t* config);
