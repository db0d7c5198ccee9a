/*
 * Thin readers that fetch one named member of a cJSON object: the get_ functions pass straight on
 * to the runtime's json_get_ helpers, while member and print use cJSON directly and turn a null
 * input into a null result.
 */
#include "vesk-config-fields.h"

#include <cjson/cJSON.h>

#include "utils/base/vesk_json.h"

namespace config_field {

const cJSON* member(const cJSON* object, const char* name) {
  if (object == nullptr || name == nullptr || !cJSON_IsObject(object)) return nullptr;
  return cJSON_GetObjectItem(object, name);
}

bool get_bool(const cJSON* object, const char* name, bool* out) {
  return json_get_bool_field(object, name, out);
}

bool get_int(const cJSON* object, const char* name, int32_t* out) {
  return json_get_int_field(object, name, out);
}

bool get_uint(const cJSON* object, const char* name, uint32_t* out) {
  return json_get_uint_field(object, name, out);
}

bool get_int64(const cJSON* object, const char* name, int64_t* out) {
  return json_get_int64_field(object, name, out);
}

bool get_uint64(const cJSON* object, const char* name, uint64_t* out) {
  return json_get_uint64_field(object, name, out);
}

// The helper fills a raw char pointer, so the copy lands there first and is handed to its owner on
// success. A failed read returns before out is touched and leaves its earlier text in place.
bool get_str_dup(const cJSON* object, const char* name, vesk_cstr* out) {
  char* copy = nullptr;
  if (!json_get_str_field_dup(object, name, &copy)) return false;
  out->reset(copy);
  return true;
}

bool get_str_copy(const cJSON* object, const char* name, char* buffer, size_t size) {
  return json_get_str_field_copy(object, name, buffer, size);
}

vesk_cstr print(const cJSON* value) {
  if (value == nullptr) return nullptr;
  return vesk_cstr(cJSON_Print(value));
}

}  // namespace config_field
