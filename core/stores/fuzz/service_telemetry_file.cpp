// The telemetry file a client names: a state digit and a URL line, or nothing taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client-cfg.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static client_cfg cfg;
  // The static record still holds the previous input's values, so it is cleared before each run.
  std::memset(&cfg, 0, sizeof(cfg));
  // -1 lies outside the accepted 0 to 9, so a result of 0 can be checked to have left the state
  // alone.
  cfg.telemetry_state = -1;
  const auto text = vesk::fuzz::as_text(data, size);
  int taken = telemetry_config_from_content(&cfg, "fuzz.cfg", text.data(), text.size());
  if (taken == 0) {
    if (cfg.telemetry_state != -1 || cfg.telemetry_url[0] != '\0') std::abort();
    return 0;
  }
  // A taken file must report the whole input length as its result, and the URL must end inside its
  // field.
  if (taken != static_cast<int>(size) || cfg.telemetry_state < 0 || cfg.telemetry_state > 9 ||
      strnlen(cfg.telemetry_url, sizeof(cfg.telemetry_url)) >= sizeof(cfg.telemetry_url)) {
    std::abort();
  }
  return 0;
}
