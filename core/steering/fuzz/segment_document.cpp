// A steering segment as the segment service sends it (or the settings' override points at): a
// load must end with a whole segment within the limits or with an error, never a part of one,
// and never expand a range past them.
#include <cstdlib>
#include <string>

#include "SteeringSegment.h"
#include "fuzz_support.h"
#include "vesk-errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader takes NUL-terminated text, as it reads it from a file.
  const std::string text(vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size)).first);
  std::unique_ptr<SteeringSegment> segment;
  int rc = SteeringSegment::fromJsonString(text.c_str(), &segment);
  if (rc != ERR_OK) {
    if (rc != ERR_BAD_STEERING_FILE || segment) abort();
    return 0;
  }
  if (!segment || segment->locationCount() == 0 || segment->isOutdated()) abort();
  uint64_t total = 0;
  for (size_t i = 0; i < segment->locationCount(); ++i) {
    const SteeringLocation& location = segment->location(i);
    if (location.targets.empty() || location.targets.size() > STEERING_MAX_TARGETS) abort();
    if (!location.geo.valid || location.geo.country_code[2] != '\0') abort();
    for (const SteeringTarget& target : location.targets) {
      if (target.addresses.empty() || target.addresses.size() > STEERING_MAX_TARGET_ADDRESSES) {
        abort();
      }
      total += target.addresses.size();
    }
    if (segment->findLocation(location.name.c_str()) == nullptr) abort();
  }
  if (total > STEERING_MAX_SEGMENT_ADDRESSES) abort();
  return 0;
}
