// The bytes of a posture-cache entry into the posture report and its JSON dump, as the
// posture-cache check reads them: a dump that is printed is always a JSON object.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "PostureCacheCheck.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<std::string> dump = vesk::diag::cachedPostureJson(data, size);
  if (!dump || dump->empty()) return 0;
  const nlohmann::json parsed = nlohmann::json::parse(*dump, nullptr, false);
  if (!parsed.is_object()) std::abort();
  return 0;
}
