/*
 * Lays one JSON document over another and blanks out seed values in a parsed tree. mergeConfig
 * picks between a recursive patch, in which merge_patch_object and vesk_json_merge_patch call each
 * other for every nested level, and a flat replacement of top-level members. Masking walks the
 * tree once for each seed name, and the text form parses, masks and prints again.
 */
#include "vesk-config-merge.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstring>
#include <utility>

#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

const char* const kSeedKeys[] = {"bypass_seed", "bypass_upgrade_seed", "bypass_uninstall_seed"};

// Adds item under name; false (and the item released) when cJSON cannot take it.
bool add_owned(cJSON* object, const char* name, vesk::cjson_ptr item) {
  if (!item || !cJSON_AddItemToObject(object, name, item.get())) return false;
  static_cast<void>(item.release());  // the object holds it now
  return true;
}

// Patches an object target in place, member by member (the replaced member moves to the end
// under the patch's spelling of its name, as cJSON's detach-and-add does).
bool merge_patch_object(cJSON* target, const cJSON* patch) {
  for (const cJSON* member = patch->child; member != nullptr; member = member->next) {
    if (cJSON_IsNull(member)) {
      cJSON_DeleteItemFromObject(target, member->string);
      continue;
    }
    // Detaching instead of deleting hands the old value to vesk_json_merge_patch, which owns it
    // from its first line and frees it unless it becomes the result. Without an old member
    // previous is null and the patch builds a fresh value.
    cJSON* previous = cJSON_DetachItemFromObject(target, member->string);
    vesk::cjson_ptr replacement(vesk_json_merge_patch(previous, member));
    if (!add_owned(target, member->string, std::move(replacement))) return false;
  }
  return true;
}

// Names must match in exact case here, nested objects are swapped whole, and a JSON null is copied
// as a value, where the merge patch would remove the member.
void merge_replace(cJSON* main, const cJSON* custom) {
  for (const cJSON* member = custom->child; member != nullptr; member = member->next) {
    cJSON_DeleteItemFromObjectCaseSensitive(main, member->string);
    if (cJSON_IsString(member) && std::strcmp(member->valuestring, "__DELETE__") == 0) continue;
    if (!add_owned(main, member->string, vesk::cjson_ptr(cJSON_Duplicate(member, 1)))) {
      VLOG_E(&ld_veskapi, "merging custom configuration: failed to duplicate JSON");
    }
  }
}

// Overwriting in place keeps the length, so nothing is allocated and the node stays valid.
void mask_string(cJSON* value) {
  char* text = value->valuestring;
  for (size_t i = 0; text[i] != '\0'; ++i) text[i] = '_';
}

}  // namespace

// Target {"a":1,"b":{"c":2}} with patch {"a":null,"b":{"d":3}} gives {"b":{"c":2,"d":3}}. A target
// that is not an object is first dropped for an empty one, so nulls inside a newly added section
// vanish instead of being stored.
cJSON* vesk_json_merge_patch(cJSON* target, const cJSON* patch) {
  vesk::cjson_ptr owned(target);
  if (!cJSON_IsObject(patch)) return cJSON_Duplicate(patch, 1);
  if (!cJSON_IsObject(owned.get())) {
    owned.reset(cJSON_CreateObject());
    if (!owned) return nullptr;
  }
  if (!merge_patch_object(owned.get(), patch)) return nullptr;
  return owned.release();
}

void mergeConfig(cJSON* main, const cJSON* custom) {
  VLOG_W(&ld_veskapi,
         "merging custom configuration into the main config file, only expected in "
         "dev/automation environments");
  if (!cJSON_IsObject(main) || !cJSON_IsObject(custom)) {
    VLOG_W(&ld_veskapi, "merging custom configuration: objects expected");
    return;
  }
  const cJSON* merge_flag = cJSON_GetObjectItem(custom, "__MERGE__");
  if (cJSON_IsTrue(merge_flag)) {
    VLOG_I(&ld_veskapi, "merging with RFC merge");
    if (!merge_patch_object(main, custom)) {
      VLOG_E(&ld_veskapi, "merging custom configuration: failed to duplicate JSON");
    }
    return;
  }
  merge_replace(main, custom);
}

// With key "bypass_seed", {"x":{"bypass_seed":"abc"},"BYPASS_SEED":"de"} becomes "___" and "__"
// and the result is 2. Array items have no name of their own, so they are only descended into.
int maskJsonStringValue(cJSON* node, const char* key) {
  if (node == nullptr || key == nullptr) return 0;
  int masked = 0;
  for (cJSON* child = node->child; child != nullptr; child = child->next) {
    if (cJSON_IsObject(node) && child->string != nullptr && strcasecmp(child->string, key) == 0 &&
        cJSON_IsString(child) && child->valuestring != nullptr) {
      mask_string(child);
      ++masked;
    }
    masked += maskJsonStringValue(child, key);
  }
  return masked;
}

int maskBypassSeeds(cJSON* document) {
  int masked = 0;
  for (const char* key : kSeedKeys) masked += maskJsonStringValue(document, key);
  return masked;
}

bool maskBypassSeeds(std::string* text) {
  vesk::cjson_ptr document(cJSON_Parse(text->c_str()));
  if (!document) {
    VLOG_W(&ld_veskapi, "configuration text is not JSON, its seeds cannot be masked; dropped");
    text->clear();
    return false;
  }
  maskBypassSeeds(document.get());
  vesk::malloc_ptr<char> printed(cJSON_Print(document.get()));
  if (!printed) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    text->clear();
    return false;
  }
  text->assign(printed.get());
  return true;
}
