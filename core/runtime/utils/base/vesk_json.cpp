#include "utils/base/vesk_json.h"

#include <arpa/inet.h>
#include <cJSON.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vesk-log.h"

static log_desc ld = LOG_DESC_INIT("json", LOG_LEVEL_ERROR);

namespace {

// 2^63 and 2^64 are exact doubles; a double converts to the integer type only below them.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

const cJSON* member(const cJSON* object, const char* key) {
  if (object == nullptr || key == nullptr) return nullptr;
  return cJSON_GetObjectItem(object, key);
}

// True for texts beginning with true/True or '1', false for false/False or '0'.
bool read_bool_text(const char* text, bool* out) {
  if (text == nullptr) return false;
  if (std::strncmp(text, "true", 4) == 0 || std::strncmp(text, "True", 4) == 0 || text[0] == '1') {
    *out = true;
    return true;
  }
  if (std::strncmp(text, "false", 5) == 0 || std::strncmp(text, "False", 5) == 0 ||
      text[0] == '0') {
    *out = false;
    return true;
  }
  return false;
}

bool read_decimal_text(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end == nullptr || *end != '\0' || errno != 0) return false;
  *out = value;
  return true;
}

// strtoull would read "-1" as the largest value; a negative text is no unsigned number.
bool read_unsigned_text(const char* text, uint64_t* out) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == nullptr || *end != '\0' || errno != 0) return false;
  *out = value;
  return true;
}

bool read_ranged(const cJSON* item, long long low, long long high, long long* out) {
  if (cJSON_IsNumber(item)) {
    double d = item->valuedouble;
    if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high))) return false;
    *out = static_cast<long long>(d);
    return true;
  }
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    long long value = 0;
    if (!read_decimal_text(item->valuestring, &value)) return false;
    if (value < low || value > high) return false;
    *out = value;
    return true;
  }
  return false;
}

const char* error_text() { return std::strerror(errno); }

}  // namespace

bool json_get_str_field(const cJSON* object, const char* key, const char** out) {
  const cJSON* item = member(object, key);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  *out = item->valuestring;
  return true;
}

bool json_get_str_field_dup(const cJSON* object, const char* key, char** out) {
  const cJSON* item = member(object, key);
  if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') {
    return false;
  }
  *out = strdup(item->valuestring);
  if (*out == nullptr) {
    VLOG_E(&ld, "Failed to duplicate string from JSON field %s (errno=%s)", key, error_text());
    return false;
  }
  return true;
}

bool json_get_str_field_copy(const cJSON* object, const char* key, char* buffer, size_t max_len) {
  const cJSON* item = member(object, key);
  if (buffer == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr) return false;
  size_t len = strnlen(item->valuestring, max_len);
  if (len >= max_len) {
    VLOG_E(&ld, "Failed to parse string from JSON field %s: longer than max_len=%zu", key, max_len);
    return false;
  }
  std::memset(buffer, 0, max_len);
  std::memcpy(buffer, item->valuestring, len);
  return true;
}

bool json_get_bool_field(const cJSON* object, const char* key, bool* out) {
  const cJSON* item = member(object, key);
  if (cJSON_IsBool(item)) {
    *out = cJSON_IsTrue(item);
    return true;
  }
  if (cJSON_IsString(item)) return read_bool_text(item->valuestring, out);
  return false;
}

bool json_get_flag_field(const cJSON* object, const char* key, bool* out) {
  if (json_get_bool_field(object, key, out)) return true;
  int32_t value = 0;
  if (!json_get_int_field(object, key, &value) || (value != 0 && value != 1)) return false;
  *out = value == 1;
  return true;
}

bool json_get_int_field(const cJSON* object, const char* key, int32_t* out) {
  long long value = 0;
  if (!read_ranged(member(object, key), INT32_MIN, INT32_MAX, &value)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool json_get_uint_field(const cJSON* object, const char* key, uint32_t* out) {
  long long value = 0;
  if (!read_ranged(member(object, key), 0, UINT32_MAX, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool json_get_int64_field(const cJSON* object, const char* key, int64_t* out) {
  const cJSON* item = member(object, key);
  if (cJSON_IsNumber(item)) {
    double d = item->valuedouble;
    if (!(d >= -kTwoPow63 && d < kTwoPow63)) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    long long value = 0;
    if (!read_decimal_text(item->valuestring, &value)) return false;
    *out = value;
    return true;
  }
  return false;
}

bool json_get_uint64_field(const cJSON* object, const char* key, uint64_t* out) {
  const cJSON* item = member(object, key);
  if (cJSON_IsNumber(item)) {
    double d = item->valuedouble;
    if (!(d >= 0.0 && d < kTwoPow64)) return false;
    *out = static_cast<uint64_t>(d);
    return true;
  }
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    return read_unsigned_text(item->valuestring, out);
  }
  return false;
}

bool json_is_object(const cJSON* value) { return value != nullptr && cJSON_IsObject(value); }

bool json_is_array(const cJSON* value) { return value != nullptr && cJSON_IsArray(value); }

cJSON* json_get_object_field(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  return cJSON_IsObject(item) ? const_cast<cJSON*>(item) : nullptr;
}

cJSON* json_get_array_field(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  return cJSON_IsArray(item) ? const_cast<cJSON*>(item) : nullptr;
}

int json_get_array_size(const cJSON* value) {
  return json_is_array(value) ? cJSON_GetArraySize(value) : 0;
}

namespace {
const cJSON* array_elem(const cJSON* array, int index) {
  if (!json_is_array(array) || index < 0) return nullptr;
  return cJSON_GetArrayItem(array, index);
}
}  // namespace

cJSON* json_get_object_array_elem(const cJSON* array, int index) {
  const cJSON* item = array_elem(array, index);
  return cJSON_IsObject(item) ? const_cast<cJSON*>(item) : nullptr;
}

bool json_get_str_array_elem_dup(const cJSON* array, int index, char** out) {
  const cJSON* item = array_elem(array, index);
  if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') {
    return false;
  }
  *out = strdup(item->valuestring);
  if (*out == nullptr) {
    VLOG_E(&ld, "Failed to duplicate string from JSON array, index %d (errno=%s)", index,
           error_text());
    return false;
  }
  return true;
}

bool json_get_ip_array_elem(const cJSON* array, int index, int family, void* address, char** text) {
  const cJSON* item = array_elem(array, index);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) {
    if (text != nullptr) *text = nullptr;
    return false;
  }
  if (text != nullptr) *text = strdup(item->valuestring);
  return inet_pton(family, item->valuestring, address) == 1;
}

namespace {
char* default_copy(const char* default_text, size_t default_len) {
  return default_text != nullptr ? strndup(default_text, default_len) : nullptr;
}
}  // namespace

char* json_get_str_field_dup_or(const cJSON* object, const char* key, const char* default_text,
                                size_t default_len) {
  char* copy = nullptr;
  if (json_get_str_field_dup(object, key, &copy)) return copy;
  return default_copy(default_text, default_len);
}

char* json_get_field_text_or(const cJSON* object, const char* key, const char* default_text,
                             size_t default_len) {
  const cJSON* item = member(object, key);
  if (item != nullptr) {
    char* printed = cJSON_Print(item);
    if (printed != nullptr && printed[0] != '\0') return printed;
    cJSON_free(printed);
  }
  return default_copy(default_text, default_len);
}

bool json_get_bool_field_or(const cJSON* object, const char* key, bool default_value) {
  bool value = default_value;
  return json_get_bool_field(object, key, &value) ? value : default_value;
}

int32_t json_get_int_field_or(const cJSON* object, const char* key, int32_t default_value) {
  int32_t value = 0;
  return json_get_int_field(object, key, &value) ? value : default_value;
}

uint32_t json_get_uint_field_or(const cJSON* object, const char* key, uint32_t default_value) {
  uint32_t value = 0;
  return json_get_uint_field(object, key, &value) ? value : default_value;
}

int64_t json_get_int64_field_or(const cJSON* object, const char* key, int64_t default_value) {
  int64_t value = 0;
  return json_get_int64_field(object, key, &value) ? value : default_value;
}

uint64_t json_get_uint64_field_or(const cJSON* object, const char* key, uint64_t default_value) {
  uint64_t value = 0;
  return json_get_uint64_field(object, key, &value) ? value : default_value;
}

double json_get_double_field_or(const cJSON* object, const char* key, double default_value) {
  const cJSON* item = member(object, key);
  return cJSON_IsNumber(item) ? item->valuedouble : default_value;
}

namespace {
const nlohmann::json* find_member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

bool json_get_u32(const nlohmann::json& object, const std::string& key, uint32_t& out) {
  const nlohmann::json* value = find_member(object, key);
  if (value == nullptr) return false;
  if (value->is_number()) {
    double d = value->get<double>();
    if (!(d >= 0.0 && d <= 4294967295.0)) return false;
    out = static_cast<uint32_t>(d);
    return true;
  }
  if (value->is_string()) {
    long long parsed = 0;
    if (!read_decimal_text(value->get_ref<const std::string&>().c_str(), &parsed)) return false;
    if (parsed < 0 || parsed > UINT32_MAX) return false;
    out = static_cast<uint32_t>(parsed);
    return true;
  }
  return false;
}

uint32_t json_get_u32_or(const nlohmann::json& object, const std::string& key,
                         uint32_t default_value) {
  uint32_t value = 0;
  return json_get_u32(object, key, value) ? value : default_value;
}

bool json_get_u64(const nlohmann::json& object, const std::string& key, uint64_t& out) {
  const nlohmann::json* value = find_member(object, key);
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) {
    out = value->get<uint64_t>();
    return true;
  }
  if (value->is_string()) {
    return read_unsigned_text(value->get_ref<const std::string&>().c_str(), &out);
  }
  return false;
}

bool parse_double(const char* text, double* out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  *out = value;
  if (end == text) return false;
  while (*end != '\0') {
    if (!std::isspace(static_cast<unsigned char>(*end))) return false;
    ++end;
  }
  return std::isfinite(value);
}
