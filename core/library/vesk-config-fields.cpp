#include "vesk-config-fields.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace config_field {

namespace {

bool text_to_bool(const char* text, bool* out) {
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

// A whole decimal text, signed 64-bit.
bool text_to_int64(const char* text, int64_t* out) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = value;
  return true;
}

// A whole decimal text, unsigned 64-bit; a minus sign is refused rather than wrapped.
bool text_to_uint64(const char* text, uint64_t* out) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = value;
  return true;
}

bool number_in(const cJSON* value, double low, double high, double* out) {
  const double number = value->valuedouble;
  if (!(number >= low && number <= high)) return false;
  *out = number;
  return true;
}

}  // namespace

const cJSON* member(const cJSON* object, const char* name) {
  if (object == nullptr || name == nullptr || !cJSON_IsObject(object)) return nullptr;
  return cJSON_GetObjectItem(object, name);
}

bool get_bool(const cJSON* object, const char* name, bool* out) {
  const cJSON* value = member(object, name);
  if (cJSON_IsBool(value)) {
    *out = cJSON_IsTrue(value);
    return true;
  }
  if (cJSON_IsString(value) && value->valuestring != nullptr) {
    return text_to_bool(value->valuestring, out);
  }
  return false;
}

bool get_int(const cJSON* object, const char* name, int32_t* out) {
  const cJSON* value = member(object, name);
  if (cJSON_IsNumber(value)) {
    double number = 0;
    if (!number_in(value, -2147483648.0, 2147483647.0, &number)) return false;
    *out = static_cast<int32_t>(number);
    return true;
  }
  if (cJSON_IsString(value) && value->valuestring != nullptr) {
    int64_t number = 0;
    if (!text_to_int64(value->valuestring, &number)) return false;
    if (number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    *out = static_cast<int32_t>(number);
    return true;
  }
  return false;
}

bool get_uint(const cJSON* object, const char* name, uint32_t* out) {
  const cJSON* value = member(object, name);
  if (cJSON_IsNumber(value)) {
    double number = 0;
    if (!number_in(value, 0.0, 4294967295.0, &number)) return false;
    *out = static_cast<uint32_t>(number);
    return true;
  }
  if (cJSON_IsString(value) && value->valuestring != nullptr) {
    int64_t number = 0;
    if (!text_to_int64(value->valuestring, &number)) return false;
    if (number < 0 || number > 4294967295LL) return false;
    *out = static_cast<uint32_t>(number);
    return true;
  }
  return false;
}

bool get_int64(const cJSON* object, const char* name, int64_t* out) {
  const cJSON* value = member(object, name);
  if (cJSON_IsNumber(value)) {
    double number = 0;
    // A double outside the type's range has no defined conversion: refused.
    if (!number_in(value, -9223372036854775808.0, 9223372036854774784.0, &number)) return false;
    *out = static_cast<int64_t>(number);
    return true;
  }
  if (cJSON_IsString(value) && value->valuestring != nullptr) {
    return text_to_int64(value->valuestring, out);
  }
  return false;
}

bool get_uint64(const cJSON* object, const char* name, uint64_t* out) {
  const cJSON* value = member(object, name);
  if (cJSON_IsNumber(value)) {
    double number = 0;
    if (!number_in(value, 0.0, 18446744073709549568.0, &number)) return false;
    *out = static_cast<uint64_t>(number);
    return true;
  }
  if (cJSON_IsString(value) && value->valuestring != nullptr) {
    return text_to_uint64(value->valuestring, out);
  }
  return false;
}

bool get_str_dup(const cJSON* object, const char* name, vesk_cstr* out) {
  const cJSON* value = member(object, name);
  if (!cJSON_IsString(value) || value->valuestring == nullptr || value->valuestring[0] == '\0') {
    return false;
  }
  char* copy = strdup(value->valuestring);
  if (copy == nullptr) return false;
  out->reset(copy);
  return true;
}

bool get_str_copy(const cJSON* object, const char* name, char* buffer, size_t size) {
  const cJSON* value = member(object, name);
  if (!cJSON_IsString(value) || value->valuestring == nullptr || size == 0) return false;
  const size_t length = strnlen(value->valuestring, size);
  if (length >= size) return false;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, value->valuestring, length);
  return true;
}

vesk_cstr print(const cJSON* value) {
  if (value == nullptr) return nullptr;
  return vesk_cstr(cJSON_Print(value));
}

}  // namespace config_field
