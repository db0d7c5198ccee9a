// The daemon's settings.json: the object, the initial PoP address and the office-mode
// preference as the getters take them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "daemon-settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = vesk::fuzz::as_text(data, size);
  vesk::cjson_ptr root = settings_parse(text.data(), text.size());
  if (!root) return 0;
  char address[64];
  std::memset(address, 'x', sizeof(address));
  if (settings_object_get_string(root.get(), address, sizeof(address))) {
    size_t len = strnlen(address, sizeof(address));
    if (len == 0 || len >= sizeof(address)) std::abort();
    (void)initial_pop_addr_valid(address);
  }
  bool detection = false;
  (void)settings_object_get_bool(root.get(), &detection);
  return 0;
}
