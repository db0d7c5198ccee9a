// A configuration document and the local document laid over it (test environments), split at
// the input's first NUL byte: merged by the configuration reader, then through the merge patch
// and the member replacement directly; the merged text is masked like any configuration.
#include <cJSON.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "config_seeds.h"
#include "fuzz_support.h"
#include "vesk-config-merge.h"
#include "vesk-config.h"
#include "vesk-unique.h"

namespace {

// Whether an object at any depth repeats a member name (without regard to case, as the merge
// matches names). A merge patch is idempotent only on documents whose names are unique: a
// patch removes the first member of a name, and a repeated one then comes to light.
bool repeats_a_name(const cJSON* node) {
  for (const cJSON* item = node->child; item != nullptr; item = item->next) {
    if (cJSON_IsObject(node) && item->string != nullptr) {
      for (const cJSON* later = item->next; later != nullptr; later = later->next) {
        if (later->string != nullptr && strcasecmp(item->string, later->string) == 0) return true;
      }
    }
    if (repeats_a_name(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [main_part, custom_part] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));
  const std::string main_text(main_part);
  const std::string custom_text(custom_part);
  try {
    VeskConfig config(main_text, custom_text,
                      GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
    vesk::fuzz::mask_and_check(config.text);
  } catch (const std::runtime_error&) {
  }

  vesk::cjson_ptr custom(cJSON_Parse(custom_text.c_str()));
  if (!custom) return 0;
  vesk::cjson_ptr replaced(cJSON_Parse(main_text.c_str()));
  if (replaced) {
    mergeConfig(replaced.get(), custom.get());
    maskBypassSeeds(replaced.get());
    vesk::fuzz::check_no_seed(replaced.get());
  }
  vesk::cjson_ptr target(cJSON_Parse(main_text.c_str()));
  if (target && !repeats_a_name(target.get())) {
    // The patch takes over the target; a null answer means memory ran out.
    cJSON* merged = vesk_json_merge_patch(target.release(), custom.get());
    if (merged == nullptr) std::abort();
    // A patch applied twice changes nothing more (the printed forms are compared: a patch may
    // repeat a name, and cJSON_Compare does not tell repeated names apart).
    vesk::cjson_ptr once(merged);
    vesk::cjson_ptr twice(vesk_json_merge_patch(cJSON_Duplicate(once.get(), true), custom.get()));
    if (!twice) std::abort();
    const vesk::malloc_ptr<char> once_text(cJSON_PrintUnformatted(once.get()));
    const vesk::malloc_ptr<char> twice_text(cJSON_PrintUnformatted(twice.get()));
    if (!once_text || !twice_text || std::strcmp(once_text.get(), twice_text.get()) != 0) {
      std::abort();
    }
  }
  return 0;
}
