/*
 * Keeps two preferences in one JSON file by rewriting the whole file for each change. Both setters
 * go through replace_key, which loads the object, swaps one key and stores the result. The getters
 * load afresh on each call, so only the path is remembered between calls. The settings_object_
 * readers take an object the caller already holds, so one load can serve both lookups. Loading can
 * itself change the disk, because a file that does not parse is renamed away. No lock spans the
 * load and the store, so setters must not overlap.
 */
#include "daemon-settings.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "store-log-modules.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-cred.h"

static log_desc* const ld = &ld_config;

namespace {

constexpr char kInitialPopKey[] = "initial_pop_addr";
constexpr char kOfficeModeKey[] = "office_mode_detection";
constexpr size_t kSettingsPathMax = 127;
constexpr size_t kPopAddressMax = 63;

// Load, change one key (matched with case), store. A missing or malformed file starts a new
// object, so a malformed file's content is replaced; other keys are kept as they are.
bool replace_key(const char* key, cJSON* value) {
  // Takes ownership at once, so the early returns below free the value. A null value means the key
  // is only removed.
  vesk::cjson_ptr owned_value(value);
  vesk::cjson_ptr root = settings_load();
  if (!root) root.reset(cJSON_CreateObject());
  if (!root) {
    VLOG_E(ld, "Failed allocating %s", settings_path());
    return false;
  }
  // cJSON appends without looking for a duplicate and lookups return the first match, so without
  // this delete the old value would keep winning.
  cJSON_DeleteItemFromObjectCaseSensitive(root.get(), key);
  if (owned_value && !cJSON_AddItemToObject(root.get(), key, owned_value.release())) {
    VLOG_E(ld, "Failed setting %s", key);
    return false;
  }
  return settings_store(root.get());
}

}  // namespace

const char* settings_path() {
  // Built on the first call and then fixed. The suffix takes 14 characters, so a data directory of
  // up to 113 fits the limit of 127; a longer one gives an empty path, which load and store treat
  // as failure.
  static const std::string path = [] {
    std::string p = std::string(vesk_cred_data_dir()) + "/settings.json";
    return p.size() <= kSettingsPathMax ? p : std::string();
  }();
  return path.c_str();
}

vesk::cjson_ptr settings_load() {
  const char* path = settings_path();
  if (path[0] == '\0') return nullptr;
  char* raw = nullptr;
  size_t len = 0;
  int rc = read_whole_file(path, &raw, &len);
  // Owns the buffer before rc is looked at, so each return below frees it.
  vesk::malloc_ptr<char> text(raw);
  if (rc != 0) {
    // A missing file is the normal state before the first setter, so it is not logged.
    if (rc != -ENOENT) VLOG_W(ld, "Ignoring unreadable %s: %s", path, std::strerror(-rc));
    return nullptr;
  }
  vesk::cjson_ptr root = settings_parse(text.get(), len);
  if (!root) {
    // The damaged file is kept beside for a look, once: later reads find no file and use the
    // defaults without a word, and the next setter writes a sound one.
    const std::string kept = std::string(path) + ".bad";
    if (::rename(path, kept.c_str()) == 0) {
      VLOG_W(ld, "Kept the damaged %s as %s; the defaults apply", path, kept.c_str());
    } else {
      VLOG_E(ld, "Failed moving the damaged %s aside: %s", path, std::strerror(errno));
    }
  }
  return root;
}

vesk::cjson_ptr settings_parse(const char* text, size_t len) {
  vesk::cjson_ptr root(text != nullptr ? cJSON_ParseWithLength(text, len) : nullptr);
  if (!cJSON_IsObject(root.get())) {
    VLOG_W(ld, "Ignoring malformed %s", settings_path());
    return nullptr;
  }
  return root;
}

bool settings_store(const cJSON* object) {
  const char* path = settings_path();
  vesk::malloc_ptr<char> text(object != nullptr ? cJSON_PrintUnformatted(object) : nullptr);
  if (!text || path[0] == '\0') {
    VLOG_E(ld, "Failed serializing %s", path);
    return false;
  }
  int rc = atomic_write_file_private(path, text.get(), std::strlen(text.get()));
  if (rc != 0) {
    // The writer's step with its cause: the errno text (a full or read-only folder), or why the
    // folder was refused (one that others may write to, as a tmpfs is made by default).
    VLOG_E(ld, "Failed writing %s: %s", path, atomic_write_error_text(path, rc).c_str());
    return false;
  }
  return true;
}

bool initial_pop_addr_valid(const char* address) {
  if (address == nullptr) return false;
  // Scans at most 64 bytes: a result of 64 means the text is longer than 63, however long it
  // really is.
  size_t len = strnlen(address, kPopAddressMax + 1);
  if (len == 0 || len > kPopAddressMax) return false;
  for (size_t i = 0; i < len; ++i) {
    // Unsigned, so that bytes from 128 up are accepted; as a signed char they would be negative
    // and fail the test for 32 or less.
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

bool set_initial_pop_addr(const char* address) {
  bool clear = address == nullptr || address[0] == '\0';
  if (!clear && !initial_pop_addr_valid(address)) {
    VLOG_W(ld, "Rejecting invalid initial PoP address");
    return false;
  }
  cJSON* value = nullptr;
  if (!clear) {
    value = cJSON_CreateString(address);
    if (value == nullptr) {
      VLOG_E(ld, "Failed allocating %s", kInitialPopKey);
      return false;
    }
  }
  if (!replace_key(kInitialPopKey, value)) return false;
  VLOG_I(ld, "%s initial PoP address %s", clear ? "Cleared" : "Stored", clear ? "" : address);
  return true;
}

bool settings_get_string(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  // The temporary that owns the loaded object lives until the end of this statement, so it
  // outlasts the lookup.
  return settings_object_get_string(settings_load().get(), buffer, size);
}

bool settings_object_get_string(const cJSON* object, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, kInitialPopKey);
  if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') {
    return false;
  }
  size_t len = std::strlen(item->valuestring);
  // Leaves room for the NUL: a 64-byte buffer takes 63 characters, and a longer text is refused
  // rather than cut.
  if (len >= size) {
    VLOG_E(ld, "Stored %s exceeds %zu chars", kInitialPopKey, size - 1);
    return false;
  }
  std::memcpy(buffer, item->valuestring, len + 1);
  return true;
}

bool set_office_mode_detection(bool enabled) {
  // False is stored as a value of its own, so a disabled preference stays distinct from one never
  // set.
  cJSON* value = cJSON_CreateBool(enabled);
  if (value == nullptr) {
    VLOG_E(ld, "Failed allocating %s", kOfficeModeKey);
    return false;
  }
  if (!replace_key(kOfficeModeKey, value)) return false;
  VLOG_I(ld, "Stored office mode detection preference: %s", enabled ? "enabled" : "disabled");
  return true;
}

bool settings_get_bool(bool* out) {
  if (out == nullptr) return false;
  return settings_object_get_bool(settings_load().get(), out);
}

bool settings_object_get_bool(const cJSON* object, bool* out) {
  if (out == nullptr) return false;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, kOfficeModeKey);
  // An absent key is not logged, unlike one of the wrong type; both leave *out untouched, so a
  // caller may preset its default there.
  if (item == nullptr) return false;
  if (!cJSON_IsBool(item)) {
    VLOG_W(ld, "Ignoring non-boolean %s in %s", kOfficeModeKey, settings_path());
    return false;
  }
  *out = cJSON_IsTrue(item);
  return true;
}
