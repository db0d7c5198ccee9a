// What the configuration targets check after every document: no bypass seed survives masking.
#pragma once

#include <cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vesk-config-merge.h"
#include "vesk-unique.h"

namespace vesk::fuzz {

inline bool is_seed_name(const char* name) {
  return name != nullptr &&
         (strcasecmp(name, "bypass_seed") == 0 || strcasecmp(name, "bypass_upgrade_seed") == 0 ||
          strcasecmp(name, "bypass_uninstall_seed") == 0);
}

// Aborts when a string member named like a seed holds anything but underscores.
inline void check_no_seed(const cJSON* node) {
  for (const cJSON* item = node != nullptr ? node->child : nullptr; item != nullptr;
       item = item->next) {
    if (is_seed_name(item->string) && cJSON_IsString(item) && item->valuestring != nullptr &&
        std::strspn(item->valuestring, "_") != std::strlen(item->valuestring)) {
      std::abort();
    }
    check_no_seed(item);
  }
}

// Masks the text form and checks what is left: either nothing, or a document without seeds.
inline void mask_and_check(std::string text) {
  if (!maskBypassSeeds(&text)) {
    if (!text.empty()) std::abort();
    return;
  }
  cjson_ptr masked(cJSON_Parse(text.c_str()));
  if (!masked) std::abort();
  check_no_seed(masked.get());
}

}  // namespace vesk::fuzz
