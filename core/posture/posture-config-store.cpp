#include "posture-config-store.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <mutex>
#include <new>

#include "vesk-config-fields.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

struct stored_config {
  std::mutex mutex;
  vesk_dev_posture_config_t config;  // guarded by mutex
};

stored_config g_store[2];

stored_config* store_of(int type) {
  return type == POSTURE_CONFIG_TUNNEL || type == POSTURE_CONFIG_TUNNELLESS ? &g_store[type]
                                                                            : nullptr;
}

vesk_cstr dup_text(const vesk_cstr& text) { return vesk_cstr(text ? strdup(text.get()) : nullptr); }

const char* or_null(const vesk_cstr& text) { return text ? text.get() : "null"; }

}  // namespace

bool dev_posture_config_parse(const cJSON* json, vesk_dev_posture_config_t* config) {
  constexpr const char* kName = "parse_dev_posture_config";
  if (json == nullptr) {
    VLOG_E(&ld_posture, "%s: json is null", kName);
    return false;
  }
  if (config == nullptr) {
    VLOG_E(&ld_posture, "%s: config is null", kName);
    return false;
  }
  if (!cJSON_IsObject(json)) {
    VLOG_E(&ld_posture, "%s: json is not a JSON object", kName);
    return false;
  }
  uint32_t version = 0;
  if (!config_field::get_uint(json, "posture_config_version", &version)) version = 0;
  config->posture_config_version = version;
  config->posture_configs = config_field::print(config_field::member(json, "posture_configs"));
  uint64_t bitmask = 0;
  if (config_field::get_uint64(json, "posture_products_bitmask", &bitmask)) {
    config->posture_products_bitmask = bitmask;
  }
  return true;
}

bool parse_dev_posture_config_from_str(const char* text, vesk_dev_posture_config_t* config) {
  const vesk::cjson_ptr json(text != nullptr ? cJSON_ParseWithOpts(text, nullptr, true) : nullptr);
  if (!json) {
    VLOG_E(&ld_posture, "%s: failed to parse: %s", "parse_dev_posture_config_from_str",
           text != nullptr ? text : "null");
    return false;
  }
  return dev_posture_config_parse(json.get(), config);
}

void vesk_posture_install_config_parser() {
  vesk_set_parse_dev_posture_config(dev_posture_config_parse);
}

void store_dev_posture_config_dup(int type, const vesk_dev_posture_config_t* config) {
  constexpr const char* kName = "store_dev_posture_config_dup";
  stored_config* s = store_of(type);
  if (s == nullptr || config == nullptr) return;
  VLOG_D(&ld_posture,
         "%s: type: %d, posture_products_bitmask: %lu posture_config_version: %u, "
         "posture_checks_json_str: %s",
         kName, type, static_cast<unsigned long>(config->posture_products_bitmask),
         config->posture_config_version, or_null(config->posture_configs));
  std::lock_guard<std::mutex> lock(s->mutex);
  vesk_dev_posture_config_t& stored = s->config;
  if (stored.posture_products_bitmask != config->posture_products_bitmask) {
    VLOG_I(&ld_posture, "%s: type: %d, products bitmap changed %lu => %lu", kName, type,
           static_cast<unsigned long>(stored.posture_products_bitmask),
           static_cast<unsigned long>(config->posture_products_bitmask));
    stored.posture_products_bitmask = config->posture_products_bitmask;
  }
  if (stored.spawn_process != config->spawn_process) {
    VLOG_I(&ld_posture, "%s: type: %d, posture_spawn_process changed %d => %d", kName, type,
           stored.spawn_process ? 1 : 0, config->spawn_process ? 1 : 0);
    stored.spawn_process = config->spawn_process;
  }
  if (config->posture_config_version == 0) {
    VLOG_D(&ld_posture,
           "%s: type: %d, incoming version is 0 (no posture info in this update) - keeping "
           "stored version %u",
           kName, type, stored.posture_config_version);
    return;
  }
  if (config->posture_config_version == stored.posture_config_version) return;
  VLOG_I(&ld_posture, "%s: type: %d, version changed %u => %u", kName, type,
         stored.posture_config_version, config->posture_config_version);
  stored.posture_config_version = config->posture_config_version;
  stored.posture_products_bitmask = config->posture_products_bitmask;
  stored.spawn_process = config->spawn_process;
  stored.posture_configs = dup_text(config->posture_configs);
  VLOG_I(&ld_posture, "%s: new config: %s", kName, or_null(stored.posture_configs));
}

posture_config_ptr get_dev_posture_config_dup(int type) {
  stored_config* s = store_of(type);
  if (s == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(s->mutex);
  return dev_posture_config_dup(&s->config);
}

posture_config_ptr get_any_dev_posture_config_dup() {
  posture_config_ptr copy = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
  return copy ? std::move(copy) : get_dev_posture_config_dup(POSTURE_CONFIG_TUNNELLESS);
}

uint32_t get_dev_posture_config_version(int type) {
  stored_config* s = store_of(type);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->config.posture_config_version;
}

void reset_dev_posture_config(int type) {
  stored_config* s = store_of(type);
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  VLOG_I(&ld_posture, "%s: type: %d", "reset_dev_posture_config", type);
  dev_posture_config_clear(&s->config);
}

void dev_posture_config_store_clear() {
  for (stored_config& s : g_store) {
    std::lock_guard<std::mutex> lock(s.mutex);
    dev_posture_config_clear(&s.config);
  }
}

posture_config_ptr dev_posture_config_dup(const vesk_dev_posture_config_t* config) {
  if (config == nullptr) return nullptr;
  posture_config_ptr copy(new (std::nothrow) vesk_dev_posture_config_t());
  if (copy) dev_posture_config_copy(copy.get(), config);
  return copy;
}

bool dev_posture_config_copy(vesk_dev_posture_config_t* destination,
                             const vesk_dev_posture_config_t* source) {
  if (destination == nullptr || source == nullptr) return false;
  destination->posture_config_version = source->posture_config_version;
  destination->posture_products_bitmask = source->posture_products_bitmask;
  destination->spawn_process = source->spawn_process;
  destination->posture_configs = dup_text(source->posture_configs);
  return true;
}

uint32_t dev_posture_config_get_version(const vesk_dev_posture_config_t* config) {
  return config != nullptr ? config->posture_config_version : 0;
}
