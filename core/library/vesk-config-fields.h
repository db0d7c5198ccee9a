// The value forms of the configuration reader: the runtime's cJSON field readers (booleans as
// JSON booleans or "true"/"True"/"1"/"false"/"False"/"0" texts, numbers in range or whole
// decimal texts, strings duplicated when non-empty; member names matched without regard to
// case, the first match winning), with owned texts held as vesk_cstr. Each returns true when
// the out-parameter was written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk-unique.h"

struct cJSON;

// An owned NUL-terminated text; null when absent.
using vesk_cstr = vesk::malloc_ptr<char>;

namespace config_field {

const cJSON* member(const cJSON* object, const char* name);
bool get_bool(const cJSON* object, const char* name, bool* out);
bool get_int(const cJSON* object, const char* name, int32_t* out);
bool get_uint(const cJSON* object, const char* name, uint32_t* out);
bool get_int64(const cJSON* object, const char* name, int64_t* out);
bool get_uint64(const cJSON* object, const char* name, uint64_t* out);
// A non-empty string, duplicated.
bool get_str_dup(const cJSON* object, const char* name, vesk_cstr* out);
// A string shorter than `size`, copied into the zero-filled buffer.
bool get_str_copy(const cJSON* object, const char* name, char* buffer, size_t size);
// The member printed as formatted JSON text.
vesk_cstr print(const cJSON* value);

}  // namespace config_field
