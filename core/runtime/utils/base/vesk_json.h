// Null-safe field getters over cJSON (procedural core) and nlohmann::json (class-based code).
// They fix once which JSON types and text forms a field of each kind accepts. Getters with an
// out-parameter return true when they wrote it and leave it untouched otherwise; object keys
// are matched without regard to case (first match in document order) in the cJSON family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

struct cJSON;

// The text borrowed from the document; an empty text is accepted.
bool json_get_str_field(const cJSON* object, const char* key, const char** out);
// A non-empty text copied with strdup; the caller frees it.
bool json_get_str_field_dup(const cJSON* object, const char* key, char** out);
// A text shorter than max_len into a zero-filled buffer of max_len bytes.
bool json_get_str_field_copy(const cJSON* object, const char* key, char* buffer, size_t max_len);
bool json_get_bool_field(const cJSON* object, const char* key, bool* out);
// A boolean, or an integer field that is exactly 0 or 1.
bool json_get_flag_field(const cJSON* object, const char* key, bool* out);
bool json_get_int_field(const cJSON* object, const char* key, int32_t* out);
bool json_get_uint_field(const cJSON* object, const char* key, uint32_t* out);
// Numbers outside the target type are refused, as are negative texts for the unsigned one.
bool json_get_int64_field(const cJSON* object, const char* key, int64_t* out);
bool json_get_uint64_field(const cJSON* object, const char* key, uint64_t* out);

bool json_is_object(const cJSON* value);
bool json_is_array(const cJSON* value);
cJSON* json_get_object_field(const cJSON* object, const char* key);
cJSON* json_get_array_field(const cJSON* object, const char* key);
int json_get_array_size(const cJSON* value);
cJSON* json_get_object_array_elem(const cJSON* array, int index);
bool json_get_str_array_elem_dup(const cJSON* array, int index, char** out);
// address points at an in_addr (AF_INET) or in6_addr (AF_INET6). When text is given it
// receives a copy of the element's text (or null when the element is no string).
bool json_get_ip_array_elem(const cJSON* array, int index, int family, void* address, char** text);

// The copy of a non-empty text, else strndup(default_text, default_len), or null.
char* json_get_str_field_dup_or(const cJSON* object, const char* key, const char* default_text,
                                size_t default_len);
// The member printed as formatted JSON, whatever its type, else as json_get_str_field_dup_or.
char* json_get_field_text_or(const cJSON* object, const char* key, const char* default_text,
                             size_t default_len);
bool json_get_bool_field_or(const cJSON* object, const char* key, bool default_value);
int32_t json_get_int_field_or(const cJSON* object, const char* key, int32_t default_value);
uint32_t json_get_uint_field_or(const cJSON* object, const char* key, uint32_t default_value);
int64_t json_get_int64_field_or(const cJSON* object, const char* key, int64_t default_value);
uint64_t json_get_uint64_field_or(const cJSON* object, const char* key, uint64_t default_value);
// Numbers only; texts are not read.
double json_get_double_field_or(const cJSON* object, const char* key, double default_value);

// nlohmann::json getters: the value must be an object and hold the key exactly.
bool json_get_u32(const nlohmann::json& object, const std::string& key, uint32_t& out);
uint32_t json_get_u32_or(const nlohmann::json& object, const std::string& key,
                         uint32_t default_value);
bool json_get_u64(const nlohmann::json& object, const std::string& key, uint64_t& out);

// A finite number, optionally surrounded by white space. The value read is stored in every
// case, also when the text is refused.
bool parse_double(const char* text, double* out);
