#include "vesk-config-merge.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "vesk-log-modules.h"

namespace {

struct CJsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using CJsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

struct CFreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

const char* const kSeedKeys[] = {"bypass_seed", "bypass_upgrade_seed", "bypass_uninstall_seed"};

// Patches an object target in place, member by member (the replaced member moves to the end
// under the patch's spelling of its name, as cJSON's detach-and-add does).
bool merge_patch_object(cJSON* target, const cJSON* patch) {
  for (const cJSON* member = patch->child; member != nullptr; member = member->next) {
    if (cJSON_IsNull(member)) {
      cJSON_DeleteItemFromObject(target, member->string);
      continue;
    }
    cJSON* previous = cJSON_DetachItemFromObject(target, member->string);
    cJSON* replacement = vesk_json_merge_patch(previous, member);
    if (replacement == nullptr) return false;
    if (!cJSON_AddItemToObject(target, member->string, replacement)) {
      cJSON_Delete(replacement);
      return false;
    }
  }
  return true;
}

void merge_replace(cJSON* main, const cJSON* custom) {
  for (const cJSON* member = custom->child; member != nullptr; member = member->next) {
    cJSON_DeleteItemFromObjectCaseSensitive(main, member->string);
    if (cJSON_IsString(member) && std::strcmp(member->valuestring, "__DELETE__") == 0) continue;
    cJSON* copy = cJSON_Duplicate(member, 1);
    if (copy == nullptr || !cJSON_AddItemToObject(main, member->string, copy)) {
      cJSON_Delete(copy);
      VLOG_E(&ld_veskapi, "merging custom configuration: failed to duplicate JSON");
    }
  }
}

void mask_string(cJSON* value) {
  char* text = value->valuestring;
  for (size_t i = 0; text[i] != '\0'; ++i) text[i] = '_';
}

}  // namespace

cJSON* vesk_json_merge_patch(cJSON* target, const cJSON* patch) {
  if (!cJSON_IsObject(patch)) {
    cJSON_Delete(target);
    return cJSON_Duplicate(patch, 1);
  }
  if (!cJSON_IsObject(target)) {
    cJSON_Delete(target);
    target = cJSON_CreateObject();
    if (target == nullptr) return nullptr;
  }
  if (!merge_patch_object(target, patch)) {
    cJSON_Delete(target);
    return nullptr;
  }
  return target;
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
  CJsonPtr document(cJSON_Parse(text->c_str()));
  if (!document) {
    VLOG_W(&ld_veskapi, "configuration text is not JSON, its seeds cannot be masked; dropped");
    text->clear();
    return false;
  }
  maskBypassSeeds(document.get());
  std::unique_ptr<char, CFreeDeleter> printed(cJSON_Print(document.get()));
  if (!printed) {
    VLOG_E(&ld_veskapi, "memory allocation error");
    text->clear();
    return false;
  }
  text->assign(printed.get());
  return true;
}
