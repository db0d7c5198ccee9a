// Building the candidate list from the segment: with the client's location, every location the
// country limitations allow (and, for a localised location, only in its own country), same
// country first, private first among those, then nearest; without a location, a fixed list of
// major locations. Each location gives up to "candidates per location" targets and one address
// of each, chosen by the user's and the device's seeds. Logs on the module "steering".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GeoInfo.h"
#include "SteeringSegment.h"
#include "steering-candidate.h"
#include "steering-country-limitations.h"
#include "steering-report.h"
#include "vesk-unique.h"

// The locations tried, in order, when the client's location is not known.
const std::vector<std::string>& steering_fallback_locations();

struct steering_build_args {
  const GeoInfo* geo = nullptr;                        // may be invalid
  const LocationRestrictions* restrictions = nullptr;  // asked only with a valid location
  uint32_t seed1 = 0;                                  // the user id (or a random value)
  uint32_t seed2 = 0;  // the low half of the device id (or a random value)
  uint32_t candidates_per_location = 0;
  steering_report* report = nullptr;  // refused locations are added while it collects
};

// count zero-filled records into an empty array; false when memory runs out.
bool steering_allocate_candidates(uint32_t count, vesk::malloc_ptr<steering_candidate>* candidates);

// Builds at most max_count candidates into the array (zeroed first): 0, or ERR_UNKNOWN when
// candidates per location is 0.
int steering_build_candidates(const SteeringSegment& segment, const steering_build_args& args,
                              uint32_t max_count, steering_candidate* candidates,
                              uint32_t* count_out);
