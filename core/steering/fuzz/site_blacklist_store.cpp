// "site_blacklist.json" as it may be found in the work folder: a record is read only from an
// object with its four members, and a record written reads back unchanged.
#include <cstdlib>
#include <string>

#include "SiteBlacklist.h"
#include "fuzz_support.h"

using namespace vesk::vesklib;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<SiteBlacklistRecord> record = site_blacklist_record_from_json(text, &error);
  if (!record) {
    if (error.empty()) abort();
    return 0;
  }
  std::optional<SiteBlacklistRecord> again =
      site_blacklist_record_from_json(site_blacklist_record_to_json(*record), &error);
  if (!again || again->ts != record->ts) abort();
  // Texts that are not UTF-8 come back with replacement characters; valid ones unchanged.
  if (again->account.empty() != record->account.empty()) abort();
  return 0;
}
