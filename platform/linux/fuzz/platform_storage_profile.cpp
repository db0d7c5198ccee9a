// The profile a client hands the storage, on any text: a profile that is taken fits the
// credential record's fields, and the record gives back the same ten members.
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "LinuxPlatformStorage.h"
#include "fuzz_support.h"
#include "vesk-cred.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json profile = nlohmann::json::parse(data, data + size, nullptr, false);
  if (profile.is_discarded()) return 0;
  auto record = std::make_unique<user_cred>();
  if (!vesk::storage_profile_apply(profile, record.get())) return 0;
  std::string text;
  if (!vesk::storage_profile_json(*record, &text)) abort();
  nlohmann::json back = nlohmann::json::parse(text, nullptr, false);
  if (back.is_discarded() || back.size() != 10) abort();
  for (const char* key : {"account", "user", "workspace", "popAddress", "steeringUrl", "accountId",
                          "userId", "formation", "disableTcp", "forceTcp"}) {
    if (back[key] != profile[key]) abort();
  }
  return 0;
}
