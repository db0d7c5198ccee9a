// The JSON field getters on one document: every getter on every member name of the top
// object and of its objects one level down (the shape the readers of configuration and status
// documents walk), the array getters on every array, and the nlohmann getters on the same text.
#include <cJSON.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/base/vesk_json.h"
#include "vesk-unique.h"

namespace {

// Runs one index past either end: an array of 3 is read at -1 to 3, so both out-of-range sides are
// exercised.
void read_array(const cJSON* array) {
  const int n = json_get_array_size(array);
  for (int i = -1; i <= n; ++i) {
    (void)json_get_object_array_elem(array, i);
    char* text = nullptr;
    // Success must come with a string. The pointer starts as null, so freeing it after a failure
    // does nothing.
    if (json_get_str_array_elem_dup(array, i, &text)) {
      if (text == nullptr) std::abort();
    }
    std::free(text);
    in_addr v4{};
    in6_addr v6{};
    char* shown = nullptr;
    (void)json_get_ip_array_elem(array, i, AF_INET, &v4, &shown);
    std::free(shown);
    shown = nullptr;
    (void)json_get_ip_array_elem(array, i, AF_INET6, &v6, nullptr);
  }
}

// Calls the getters for each type whatever the member really holds, so type mismatches are covered
// along with matches.
void read_member(const cJSON* object, const char* key) {
  const char* borrowed = nullptr;
  (void)json_get_str_field(object, key, &borrowed);
  char* dup = nullptr;
  // The duplicating getter has to report an empty string as a failure, not as an empty copy.
  if (json_get_str_field_dup(object, key, &dup) && (dup == nullptr || dup[0] == '\0')) {
    std::abort();
  }
  std::free(dup);
  char buffer[16];
  // The buffer is not initialised, so a successful copy must itself set the last byte to NUL, even
  // for a text as short as "ab".
  if (json_get_str_field_copy(object, key, buffer, sizeof(buffer)) &&
      buffer[sizeof(buffer) - 1] != '\0') {
    std::abort();
  }
  bool flag = false;
  (void)json_get_bool_field(object, key, &flag);
  (void)json_get_flag_field(object, key, &flag);
  int32_t i32 = 0;
  (void)json_get_int_field(object, key, &i32);
  uint32_t u32 = 0;
  (void)json_get_uint_field(object, key, &u32);
  int64_t i64 = 0;
  (void)json_get_int64_field(object, key, &i64);
  uint64_t u64 = 0;
  (void)json_get_uint64_field(object, key, &u64);
  // The 7 is the length of "default". Both getters return heap text the caller frees.
  std::free(json_get_str_field_dup_or(object, key, "default", 7));
  std::free(json_get_field_text_or(object, key, "default", 7));
  (void)json_get_bool_field_or(object, key, true);
  (void)json_get_int_field_or(object, key, -1);
  (void)json_get_uint_field_or(object, key, 1);
  (void)json_get_int64_field_or(object, key, -1);
  (void)json_get_uint64_field_or(object, key, 1);
  (void)json_get_double_field_or(object, key, 0.5);
  read_array(json_get_array_field(object, key));
}

// Depth counts the levels still to descend: called with 1, it reads the top object and the objects
// directly in it, then stops.
void read_object(const cJSON* object, int depth) {
  if (!json_is_object(object)) return;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) {
    if (item->string == nullptr) continue;
    read_member(object, item->string);
    if (depth > 0) read_object(json_get_object_field(object, item->string), depth - 1);
  }
  // Covers the lookup of a name that is normally absent, also in an empty object.
  read_member(object, "missing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Parsed by length, since the input may contain NUL bytes.
  vesk::cjson_ptr document(cJSON_ParseWithLength(text.data(), text.size()));
  if (document) {
    read_object(document.get(), 1);
    // Runs on whatever the top value is, so the array getters also meet objects and scalars.
    read_array(document.get());
  }

  // With exceptions off, bad text yields a discarded value. This parser judges the text
  // independently of cJSON, so either may accept what the other rejects.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    if (doc.is_object()) {
      for (const auto& [key, value] : doc.items()) {
        (void)value;
        (void)json_get_u32(doc, key, u32);
        (void)json_get_u32_or(doc, key, 7);
        (void)json_get_u64(doc, key, u64);
      }
    }
    (void)json_get_u32(doc, "missing", u32);
  }
  return 0;
}
