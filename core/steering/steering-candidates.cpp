/*
 * Turns a steering segment into an array of candidate PoP addresses for one client. With a valid
 * geolocation, the locations the client may use are filtered, sorted and then drawn from in that
 * order; without one, a configured list of location names takes their place. Both paths end in
 * add_location, which picks targets and addresses by the two seeds and advances a shared count
 * until the array is full. The array is allocated separately, before the build. Candidates keep
 * pointers into the segment, so the segment must outlive them and stay unchanged.
 */
#include "steering-candidates.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "steering-build-config.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"

namespace {

const log_desc* const ld = &ld_steering;

// Expands its argument four times, so pass a plain variable without side effects.
#define CANDIDATE_IP(c) (c).ipv4[0], (c).ipv4[1], (c).ipv4[2], (c).ipv4[3]

// The facts about a location that depend on the client, kept beside it for sorting and later
// copied into each of its candidates.
struct location_entry {
  const SteeringLocation* location;
  int distance_km;
  bool foreign;
  bool is_private;
};

// An empty code matches nothing, not even another empty one, so a client of unknown country is
// foreign everywhere.
bool same_country(const char* a, const char* b) {
  return a[0] != '\0' && b[0] != '\0' && strcasecmp(a, b) == 0;
}

// Adds the location's candidates, up to max_count in all; false once the list is full.
bool add_location(const location_entry& entry, int method, const steering_build_args& args,
                  uint32_t max_count, steering_candidate* candidates, uint32_t* count) {
  const SteeringLocation& location = *entry.location;
  const size_t targets = location.targets.size();
  if (targets == 0) {
    if (method == 0) {
      VLOG_W(ld, "No targets for location: %s", location.name.c_str());
    } else {
      VLOG_W(ld, "No targets for location %s", location.name.c_str());
    }
    // A location that adds nothing must not stop the caller's loop; only a full array does.
    return *count < max_count;
  }
  // Capping at the number of targets keeps the loop from going round the list and taking a target
  // twice.
  const uint32_t take =
      static_cast<uint32_t>(std::min<size_t>(args.candidates_per_location, targets));
  for (uint32_t ordinal = 0; ordinal < take && *count < max_count; ++ordinal) {
    // seed1 picks the starting target and the ordinals walk on from there, wrapping at the end.
    // With 5 targets, seed1 = 7 and 3 to take, the indexes are 2, 3 and 4. A target skipped for
    // want of addresses still uses up its ordinal, so the location then gives fewer candidates.
    const SteeringTarget& target =
        location.targets[(args.seed1 + ordinal) % static_cast<uint32_t>(targets)];
    // A target without addresses gives no candidate.
    if (target.addresses.empty()) continue;
    uint32_t address =
        target.addresses[args.seed2 % static_cast<uint32_t>(target.addresses.size())];
    steering_candidate& c = candidates[*count];
    // The bytes are copied as they are stored, without a byte-order conversion.
    std::memcpy(c.ipv4, &address, sizeof(address));
    c.location = &location;
    c.target = &target;
    c.selection_method = method;
    // The position in this walk, not the index in location.targets: in the example above, ordinal
    // 0 is target 2.
    c.target_ordinal = static_cast<int32_t>(ordinal);
    c.distance_km = entry.distance_km;
    c.is_foreign = entry.foreign;
    c.is_private = entry.is_private;
    if (method == 0) {
      VLOG_D(ld, "[%u:%u]Added candidate %d.%d.%d.%d from location %s", *count, ordinal,
             CANDIDATE_IP(c), location.name.c_str());
    } else {
      VLOG_D(ld, "Added candidate from %s: %d.%d.%d.%d, distance %dkm", location.name.c_str(),
             CANDIDATE_IP(c), entry.distance_km);
    }
    (*count)++;
  }
  return *count < max_count;
}

// Without a geolocation: the hard-coded locations, in their order.
void add_fallback_locations(const SteeringSegment& segment, const steering_build_args& args,
                            uint32_t max_count, steering_candidate* candidates, uint32_t* count) {
  for (const std::string& name : steering_fallback_locations()) {
    const SteeringLocation* location = segment.findLocation(name.c_str());
    if (location == nullptr) {
      VLOG_W(ld, "Location is not in the segment: %s", name.c_str());
      continue;
    }
    // With no client position to measure from, the distance is a placeholder 0 and the location is
    // not marked foreign.
    location_entry entry{location, 0, false, location->is_private};
    if (!add_location(entry, 0, args, max_count, candidates, count)) break;
  }
}

// A location the country limitations keep from this client (also when there are none to ask),
// named in the run's report.
bool prohibited(const SteeringLocation& location, const steering_build_args& args) {
  // Starts as false so that a failed lookup, like missing restrictions, counts as prohibited.
  bool allowed = false;
  if (args.restrictions != nullptr &&
      args.restrictions->isLocationAllowed(location.geo.country_code, &allowed) == 0 && allowed) {
    return false;
  }
  VLOG_D(ld, "Location %s is prohibited according to country limitations, ignoring",
         location.name.c_str());
  if (args.report != nullptr && args.report->collecting) {
    steering_report_add_prohibited_location(args.report, location.name.c_str());
  }
  return true;
}

// A location that serves only clients of its own country, and this client is not one of them.
bool localized_elsewhere(const SteeringLocation& location, const char* client_country) {
  const char* country = location.geo.country_code;
  // An undetected client country never equals the location's, so such a client is turned away too;
  // the test below only chooses the log text.
  if (!location.localization_cc || same_country(client_country, country)) return false;
  if (client_country[0] == '\0') {
    VLOG_D(ld,
           "Location %s is skipped: localization_cc is true, location country '%s' but "
           "client country is not detected",
           location.name.c_str(), country);
  } else {
    VLOG_D(ld,
           "Location %s is skipped: localization_cc is true, client country '%s' doesn't "
           "match location country '%s'",
           location.name.c_str(), client_country, country);
  }
  return true;
}

// The locations this client may use, in the order their candidates are taken.
std::vector<location_entry> ranked_locations(const SteeringSegment& segment,
                                             const steering_build_args& args) {
  const char* client_country = args.geo->country_code;
  std::vector<location_entry> entries;
  for (size_t i = 0; i < segment.locationCount(); ++i) {
    const SteeringLocation& location = segment.location(i);
    if (prohibited(location, args) || localized_elsewhere(location, client_country)) continue;
    double km = geo_distance_km(args.geo->latitude, args.geo->longitude, location.geo.latitude,
                                location.geo.longitude);
    // The cast drops the fraction, so 12.2 km and 12.9 km both become 12 and tie in the sort.
    location_entry entry{&location, static_cast<int>(km),
                         !same_country(client_country, location.geo.country_code),
                         location.is_private};
    VLOG_D(ld, "%u. Added location from %s, distance %dkm", static_cast<unsigned>(entries.size()),
           location.name.c_str(), entry.distance_km);
    entries.push_back(entry);
  }
  // Same country first, private first among those, then nearest; the order of the segment
  // decides between equals.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const location_entry& a, const location_entry& b) {
                     if (a.foreign != b.foreign) return !a.foreign;
                     // Private locations get precedence only within the client's own country;
                     // among foreign ones distance alone counts.
                     if (!a.foreign && a.is_private != b.is_private) return a.is_private;
                     return a.distance_km < b.distance_km;
                   });
  return entries;
}

// The closing NUL is handled like a separator, so the last name needs no ';' after it. Empty names
// are dropped: "A;;B" gives A and B.
std::vector<std::string> split_names(const char* list) {
  std::vector<std::string> names;
  std::string name;
  for (const char* p = list;; ++p) {
    if (*p == ';' || *p == '\0') {
      if (!name.empty()) names.push_back(name);
      name.clear();
      if (*p == '\0') break;
    } else {
      name.push_back(*p);
    }
  }
  return names;
}

}  // namespace

const std::vector<std::string>& steering_fallback_locations() {
  // Split once, on the first call; the returned reference stays valid for later callers.
  static const std::vector<std::string> names =
      split_names(vesk::steering_config::kFallbackLocations);
  return names;
}

bool steering_allocate_candidates(uint32_t count,
                                  vesk::malloc_ptr<steering_candidate>* candidates) {
  VESK_LIB_ASSERT(ld, *candidates == nullptr,
                  "candidates array already allocated, possible memory leak !");
  // At least one element is requested, because calloc may return null for a size of zero and that
  // would be taken for a failure.
  auto* raw = static_cast<steering_candidate*>(
      calloc(std::max<uint32_t>(count, 1), sizeof(steering_candidate)));
  if (raw == nullptr) {
    VLOG_E(ld, "malloc failed");
    return false;
  }
  candidates->reset(raw);
  return true;
}

int steering_build_candidates(const SteeringSegment& segment, const steering_build_args& args,
                              uint32_t max_count, steering_candidate* candidates,
                              uint32_t* count_out) {
  *count_out = 0;
  // The array must have room for max_count elements. Clearing all of them leaves the unused tail
  // zeroed, also when the build fails below.
  std::memset(static_cast<void*>(candidates), 0, sizeof(steering_candidate) * max_count);
  if (args.candidates_per_location == 0) {
    VLOG_E(ld, "Invalid configuration, num targets per location was not set");
    return ERR_UNKNOWN;
  }
  uint32_t count = 0;
  if (args.geo == nullptr || !args.geo->valid) {
    VLOG_W(ld, "Failed to load geo info, continuing with hardcoded list of locations");
    add_fallback_locations(segment, args, max_count, candidates, &count);
    VLOG_D(ld, "n_candidates_out: %u", count);
    *count_out = count;
    return 0;
  }
  for (const location_entry& entry : ranked_locations(segment, args)) {
    // Entries come best first, so when the array fills up it is the least preferred locations that
    // are left out.
    if (!add_location(entry, 1, args, max_count, candidates, &count)) break;
  }
  *count_out = count;
  return 0;
}
