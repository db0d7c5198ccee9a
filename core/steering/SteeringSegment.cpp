/*
 * Turns segment JSON into a SteeringSegment and picks where that JSON comes from: the cache files,
 * the segment service or the built-in text. The loaders run through load, which fills a fresh
 * segment with parse and hands it over only when the whole text was accepted, so one bad location
 * or address rejects the segment. updateAndLoad reads the cache first, downloads over the primary
 * file when needed, and copies the primary to the backup only after it parsed.
 * steering_load_dns_servers tries the same cache files, then the built-in segment.
 */
#include "SteeringSegment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include <nlohmann/json.hpp>

#include "steering-build-config.h"
#include "steering-files.h"
#include "steering-telemetry.h"
#include "utils/base/vesk_addr.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace {

log_desc& ld = ld_steering;
using json = nlohmann::json;

// Room set aside per target to spare regrowth. It limits nothing: the vector still grows past it,
// up to STEERING_MAX_TARGET_ADDRESSES.
constexpr size_t kReservedAddresses = 100;

// The failures of one location or target; the first one ends the whole segment.
class ParseFailure {};

// Counts the addresses a segment expands to, so that no range is expanded past the limits.
struct address_budget {
  // Runs on over all locations of one segment, because parse creates a single budget and passes it
  // down. A target's own total is the size of its vector.
  uint64_t used = 0;
};

// Replaces the target's addresses with the expansion of each entry, in entry order. An error
// leaves the entries expanded so far in the target and in the budget, which does not matter
// because load drops the whole segment.
int read_ip_array(const json& value, SteeringTarget* target, address_budget* budget,
                  const std::string& location) {
  if (!value.is_array()) {
    VLOG_W(&ld, "IP array is not an array");
    return ERR_BAD_STEERING_FILE;
  }
  if (value.empty()) {
    VLOG_W(&ld, "No addresses");
    return ERR_BAD_STEERING_FILE;
  }
  target->addresses.clear();
  target->addresses.reserve(kReservedAddresses);
  for (const json& entry : value) {
    if (!entry.is_string()) {
      VLOG_E(&ld, "Invalid address");
      return ERR_BAD_STEERING_FILE;
    }
    // get_ref throws on any other type, so without the check above a number here would end as a
    // JSON error instead of this function's own message.
    const std::string& text = entry.get_ref<const std::string&>();
    ipv4_range range{};
    if (!parse_ipv4_range(text.data(), text.size(), &range)) {
      VLOG_E(&ld, "Invalid address: %s", text.c_str());
      return ERR_BAD_STEERING_FILE;
    }
    // The ends of the range are in network order; counting and stepping through it only work on
    // host-order numbers.
    const uint32_t first = ntohl(range.first);
    const uint32_t last = ntohl(range.last);
    // Both ends count, so 8 to 11 gives a span of 4. The sum is done in 64 bits because the full
    // IPv4 range has 4294967296 addresses, which would wrap to 0 in 32 bits and pass both limits.
    const uint64_t span = static_cast<uint64_t>(last) - first + 1;
    // Both limits are tested before anything is pushed, so an oversized range costs no memory.
    // With 4000 addresses already held, a span of 96 just reaches 4096 and fits, while 97 is
    // refused.
    if (target->addresses.size() + span > STEERING_MAX_TARGET_ADDRESSES ||
        budget->used + span > STEERING_MAX_SEGMENT_ADDRESSES) {
      VLOG_E(&ld,
             "Target of location %s spans too many addresses (%s; at most %llu per target and "
             "%llu per segment)",
             location.c_str(), text.c_str(),
             static_cast<unsigned long long>(STEERING_MAX_TARGET_ADDRESSES),
             static_cast<unsigned long long>(STEERING_MAX_SEGMENT_ADDRESSES));
      return ERR_BAD_STEERING_FILE;
    }
    budget->used += span;
    // The 64-bit counter lets the loop end when last is 4294967295; a 32-bit one would wrap to 0
    // and never exceed it.
    for (uint64_t host = first; host <= last; ++host) {
      target->addresses.push_back(htonl(static_cast<uint32_t>(host)));
    }
  }
  if (target->addresses.empty()) {
    VLOG_W(&ld, "No valid addresses after parsing target");
    return ERR_BAD_STEERING_FILE;
  }
  return ERR_OK;
}

// Fills location->targets one for one from the JSON array. The location's name must have been read
// already, because the messages quote it.
int parse_targets(const json& object, SteeringLocation* location, address_budget* budget) {
  const char* name = location->name.c_str();
  auto it = object.find("targets");
  if (it == object.end() || !it->is_array()) {
    VLOG_W(&ld, "Invalid targets array in location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  if (it->empty()) {
    VLOG_W(&ld, "No targets for location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  if (it->size() > STEERING_MAX_TARGETS) {
    VLOG_W(&ld, "Too many targets for location %s (%u)", name, static_cast<unsigned>(it->size()));
    return ERR_BAD_STEERING_FILE;
  }
  // Sized only after the count check, so the file cannot ask for more than STEERING_MAX_TARGETS
  // entries. The vector is not resized again, which keeps the element pointers given to
  // read_ip_array good.
  location->targets.resize(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    if (!entry.is_array()) {
      VLOG_W(&ld, "Invalid target in index %d of location %s", static_cast<int>(i), name);
      return ERR_BAD_STEERING_FILE;
    }
    int rc = read_ip_array(entry, &location->targets[i], budget, location->name);
    if (rc != ERR_OK) {
      vesk_log(&ld, LOG_LEVEL_ERROR, "parseTarget", __LINE__,
               "Failed to parse target addresses for location %s", name);
      return rc;
    }
    location->targets[i].log(LOG_LEVEL_VERBOSE);
  }
  return ERR_OK;
}

// geo.valid goes false first and true last, so an early return leaves the position marked
// unusable, and valid implies that both the country and the coordinates were stored.
int parse_geo_info(const json& object, SteeringLocation* location) {
  const char* name = location->name.c_str();
  GeoInfo& geo = location->geo;
  geo.valid = false;
  auto coordinates = object.find("coordinates");
  if (coordinates == object.end() || !coordinates->is_object()) {
    VLOG_W(&ld, "Invalid coordinates in location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  auto country = object.find("country");
  if (country == object.end() || !country->is_string()) {
    VLOG_W(&ld, "Invalid country in location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  const std::string& code = country->get_ref<const std::string&>();
  // Two characters are the most that pass; a shorter code is accepted as well.
  if (code.size() >= 3) {
    VLOG_W(&ld, "Country code too long in location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  auto lat = coordinates->find("lat");
  auto lon = coordinates->find("long");
  if (lat == coordinates->end() || lon == coordinates->end()) {
    VLOG_W(&ld, "Missing or incomplete coordinates in location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  if (!lat->is_number() || !lon->is_number()) {
    VLOG_W(&ld, "Invalid coordinates in location %s", name);
    return ERR_BAD_STEERING_FILE;
  }
  // Clearing the array first pads a shorter code with zeros, since the memcpy brings no terminator
  // of its own.
  std::memset(geo.country_code, 0, sizeof(geo.country_code));
  std::memcpy(geo.country_code, code.data(), code.size());
  geo.latitude = lat->get<double>();
  geo.longitude = lon->get<double>();
  geo.valid = true;
  return ERR_OK;
}

// The name is read first because parse_geo_info and parse_targets quote it in their messages.
// bonus_rtt and the two flags fall back to the defaults given here when absent, while name,
// coordinates, country and targets must be present.
int parse_location(const json& object, SteeringLocation* location, address_budget* budget) {
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) {
    VLOG_W(&ld, "Invalid name in location");
    return ERR_BAD_STEERING_FILE;
  }
  location->name = name->get<std::string>();
  // A key of the wrong type throws here and ends the load as a JSON error.
  location->bonus_rtt = object.value("bonus_rtt", 0);
  location->is_private = object.value("is_private", false);
  location->localization_cc = object.value("localization_cc", false);
  int rc = parse_geo_info(object, location);
  if (rc != ERR_OK) return rc;
  rc = parse_targets(object, location, budget);
  if (rc != ERR_OK) return rc;
  VLOG_D(&ld, "Successfully read location %s (%.2f, %.2f)", location->name.c_str(),
         location->geo.latitude, location->geo.longitude);
  return ERR_OK;
}

// The nothrow form makes a failed allocation of the object come back as null, which load turns
// into ERR_MEM.
std::unique_ptr<SteeringSegment> new_segment() {
  std::unique_ptr<SteeringSegment> segment(new (std::nothrow) SteeringSegment());
  if (!segment) VLOG_E(&ld, "allocation failed: %s", "SteeringSegment");
  return segment;
}

const char* formation_name(formation_t formation) {
  return formation_to_str(static_cast<uint32_t>(formation));
}

// The segment service of a formation, or null for one without a segment service.
const char* segment_host_by_formation(formation_t formation) {
  namespace config = vesk::steering_config;
  const std::string name = formation_name(formation);
  if (name == "production" || name == "canary") return config::kSegmentBaseProduction;
  if (name == "dev") return config::kSegmentBaseDev;
  if (name == "sta" || name == "wvpn") return config::kSegmentBaseStaging;
  if (name == "autodev" || name == "stability") return config::kSegmentBaseTest;
  VLOG_E(&ld, "SDP network segmentation is not supported in current formation (%s)", name.c_str());
  return nullptr;
}

struct builtin_segment {
  const char* formation;
  const char* log_line;
  const char* text;
};

// Returns a row of a static table, so the pointer stays good for the life of the program, or null
// when the formation has no built-in segment.
const builtin_segment* builtin_segment_for(formation_t formation) {
  namespace config = vesk::steering_config;
  static const builtin_segment kSegments[] = {
      {"production", "steering_load_hardcoded_segment", config::kSegmentProduction},
      {"canary", "steering_load_hardcoded_segment (canary)", config::kSegmentCanary},
      {"dev", "steering_load_hardcoded_segment (dev)", config::kSegmentDev},
      {"sta", "steering_load_hardcoded_segment (STA)", config::kSegmentSta},
      {"wvpn", "steering_load_hardcoded_segment (Regression)", config::kSegmentWvpn},
      {"autodev", "steering_load_hardcoded_segment (autodev)", config::kSegmentAutodev},
      {"stability", "steering_load_hardcoded_segment (stability)", config::kSegmentStability},
  };
  // Values outside the enum's range, and FORMATION_UNKNOWN itself, are turned away before the
  // lookup by name.
  if (formation < 0 || formation >= FORMATION_UNKNOWN) return nullptr;
  for (const builtin_segment& segment : kSegments) {
    if (std::strcmp(segment.formation, formation_name(formation)) == 0) return &segment;
  }
  return nullptr;
}

// count must not be 0, as the remainder would divide by zero. Each thread seeds its own engine
// once, so no lock is needed. An engine value of 17 with 5 targets gives index 2.
uint32_t random_index(size_t count) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<uint32_t>(engine() % count);
}

}  // namespace

void SteeringTarget::log(int level) const {
  VLOG(&ld, level, "===== target of %u addresses", static_cast<unsigned>(addresses.size()));
  for (size_t i = 0; i < addresses.size(); ++i) {
    // The address is held in network order, so its bytes in memory are the four dotted parts from
    // left to right on any host.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addresses[i]);
    VLOG(&ld, level, "%u: %d.%d.%d.%d", static_cast<unsigned>(i + 1), bytes[0], bytes[1], bytes[2],
         bytes[3]);
  }
  VLOG(&ld, level, "==========");
}

void SteeringLocation::copyNameTo(char* out, size_t size) const {
  if (out == nullptr || size == 0) return;
  // Terminated before the checks, so a name that does not fit leaves an empty string rather than
  // old bytes.
  out[0] = '\0';
  // The terminator needs a byte of its own: a name of 5 characters fits a buffer of 6 but not one
  // of 5. A name is copied whole or not at all.
  if (name.size() >= STEERING_LOCATION_NAME_MAX || name.size() >= size) return;
  std::memcpy(out, name.c_str(), name.size() + 1);
}

// Fills this segment in place and stops at the first bad location, leaving the later ones
// default-constructed. load is what keeps such a half-filled segment away from callers.
int SteeringSegment::parse(const json& root) {
  auto locations = root.is_object() ? root.find("locations") : root.end();
  if (!root.is_object() || locations == root.end() || !locations->is_array()) {
    VLOG_W(&ld, "No locations element in segment");
    return ERR_BAD_STEERING_FILE;
  }
  if (locations->empty()) {
    VLOG_W(&ld, "No locations in segment");
    return ERR_BAD_STEERING_FILE;
  }
  address_budget budget;
  // Resized once up front, so &locations_[i] stays good during the loop and the indexes follow the
  // JSON order, which decides the locations steering_load_dns_servers looks at.
  locations_.resize(locations->size());
  for (size_t i = 0; i < locations->size(); ++i) {
    const json& entry = (*locations)[i];
    if (!entry.is_object()) {
      VLOG_W(&ld, "Invalid location (index=%d)", static_cast<int>(i));
      return ERR_BAD_STEERING_FILE;
    }
    int rc = parse_location(entry, &locations_[i], &budget);
    if (rc != ERR_OK) {
      VLOG_W(&ld, "Invalid location in index=%d", static_cast<int>(i));
      return rc;
    }
  }
  outdated_ = false;
  return ERR_OK;
}

// fill runs inside the try because json::parse and the typed reads in parse throw. Only JSON
// exceptions are turned into an error code; others, such as a failed allocation in a vector, pass
// on to the caller.
int SteeringSegment::load(const std::string* file, const std::function<int(SteeringSegment*)>& fill,
                          std::unique_ptr<SteeringSegment>* out) {
  std::unique_ptr<SteeringSegment> segment = new_segment();
  if (!segment) return ERR_MEM;
  int rc = ERR_OK;
  try {
    rc = fill(segment.get());
  } catch (const json::exception& e) {
    if (file != nullptr) {
      VLOG_W(&ld, "Error with JSON parsing the file <%s>: %s", file->c_str(), e.what());
    } else {
      VLOG_W(&ld, "Error with JSON parsing the string: %s", e.what());
    }
    return ERR_BAD_STEERING_FILE;
  }
  // Handing over only here leaves the caller's earlier segment in place after a failure.
  // updateAndLoad depends on this to keep the cached segment when a download does not parse.
  if (rc == ERR_OK) *out = std::move(segment);
  return rc;
}

int SteeringSegment::fromJson(const json& value, std::unique_ptr<SteeringSegment>* out) {
  return load(
      nullptr, [&value](SteeringSegment* s) { return s->parse(value); }, out);
}

// json::parse is called inside the lambda, so that a syntax error lands in load's catch block just
// like a key of the wrong type.
int SteeringSegment::fromJsonString(const char* text, std::unique_ptr<SteeringSegment>* out) {
  if (text == nullptr) return ERR_BAD_STEERING_FILE;
  return load(
      nullptr, [text](SteeringSegment* s) { return s->parse(json::parse(text)); }, out);
}

// A file that cannot be read gives the same error as one that is malformed, so callers cannot tell
// the two apart by the code.
int SteeringSegment::fromFile(const std::string& path, std::unique_ptr<SteeringSegment>* out) {
  std::string text;
  if (int read = steering_read_file(path, &text); read != 0) {
    VLOG_I(&ld, "Error with reading the file <%s> (errno=%s)", path.c_str(), strerror(read));
    return ERR_BAD_STEERING_FILE;
  }
  return load(
      &path, [&text](SteeringSegment* s) { return s->parse(json::parse(text)); }, out);
}

// Falls back to the backup whether the primary is missing, unreadable or malformed. from_backup
// tells updateAndLoad that a refresh is due even when the primary file's age looks fresh.
int SteeringSegment::fromFiles(const std::string& primary, const std::string& backup,
                               std::unique_ptr<SteeringSegment>* out, bool* from_backup) {
  *from_backup = false;
  int rc = fromFile(primary, out);
  if (rc != ERR_OK) {
    VLOG_I(&ld, "Failed to load PRIMARY segment info from file <%s>, trying backup (error=%s)",
           primary.c_str(), error_to_str(rc));
    rc = fromFile(backup, out);
    if (rc != ERR_OK) {
      VLOG_I(&ld, "Failed to load BACKUP segment info from file <%s> (error=%s)", backup.c_str(),
             error_to_str(rc));
      return rc;
    }
    VLOG_I(&ld, "Successfully loaded BACKUP segment from file: %s", backup.c_str());
    *from_backup = true;
    return ERR_OK;
  }
  VLOG_D(&ld, "Successfully loaded PRIMARY segment configuration from file: %s", primary.c_str());
  // Only a missing backup is created here; an existing one is replaced by updateAndLoad after a
  // good download. The result of the copy is ignored because the segment is already loaded.
  if (!file_exists(backup.c_str())) static_cast<void>(steering_copy_file(primary, backup));
  return ERR_OK;
}

// Searches in list order, so the first of several equal names wins. The result points into this
// segment and must not outlive it. Names longer than 128 characters that differ only after that
// point count as equal.
const SteeringLocation* SteeringSegment::findLocation(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const SteeringLocation& location : locations_) {
    if (std::strncmp(location.name.c_str(), name, STEERING_LOCATION_NAME_MAX) == 0) {
      return &location;
    }
  }
  return nullptr;
}

// A nonzero id selects per-user names, in which the id itself does not appear; id 0 selects the
// shared default names. Formations other than production put their name in front. Account 5 and
// user 7 give "5-7-segment.json" in production and "dev-5-7-segment.json" in dev, while id 0 in
// dev gives "dev-segment.json". The result is false when either full path comes back empty.
bool segment_paths_for(const SteeringArgs& steering, uint32_t segment_id, segment_paths* out) {
  const bool production = steering.formation == FORMATION_PRODUCTION;
  const char* formation = formation_name(steering.formation);
  char primary[STEERING_PATH_SIZE];
  char backup[STEERING_PATH_SIZE];
  if (segment_id != 0) {
    if (production) {
      std::snprintf(primary, sizeof(primary), "%u-%u-%s", steering.account_id, steering.user_id,
                    "segment.json");
      std::snprintf(backup, sizeof(backup), "%u-%u-%s", steering.account_id, steering.user_id,
                    "segment-backup.json");
    } else {
      std::snprintf(primary, sizeof(primary), "%s-%u-%u-%s", formation, steering.account_id,
                    steering.user_id, "segment.json");
      std::snprintf(backup, sizeof(backup), "%s-%u-%u-%s", formation, steering.account_id,
                    steering.user_id, "segment-backup.json");
    }
  } else if (production) {
    std::snprintf(primary, sizeof(primary), "%s", "segment.json");
    std::snprintf(backup, sizeof(backup), "%s", "segment-backup.json");
  } else {
    std::snprintf(primary, sizeof(primary), "%s-%s", formation, "segment.json");
    std::snprintf(backup, sizeof(backup), "%s-%s", formation, "segment-backup.json");
  }
  out->primary = steering_cache_path(steering.work_folder.c_str(), primary);
  out->backup = steering_cache_path(steering.work_folder.c_str(), backup);
  return !out->primary.empty() && !out->backup.empty();
}

// An override is returned unchanged, without the length check below. Otherwise the URL is the
// base, the formation's name and the segment's name, so dev without a segment id ends in
// "/dev/default.json".
std::string segment_generate_server_url(const SteeringArgs& steering) {
  VLOG_V(&ld, "segment_generate_server_url");
  if (!steering.segment_url_override.empty()) return steering.segment_url_override;
  const char* base = segment_host_by_formation(steering.formation);
  // A std::string must not be built from a null pointer, so a formation without a service gets an
  // empty base.
  if (base == nullptr) base = "";
  // The uuid is used only together with a nonzero id; with either one unset the default segment is
  // requested.
  const bool named = steering.segment_id != 0 && !steering.segment_uuid.empty();
  std::string url = std::string(base) + "/" + formation_name(steering.formation) + "/" +
                    (named ? steering.segment_uuid : std::string("default")) + ".json";
  // The longest URL kept has 2047 characters; a longer one becomes empty rather than being cut.
  if (url.size() >= 2048) url.clear();
  VLOG_D(&ld, "Segment server URL = <%s>", url.c_str());
  return url;
}

// A failed refresh is not an error by itself: the call fails only when the paths cannot be built,
// or when neither the cache nor the download gave a segment. stop is handed to the download alone.
int SteeringSegment::updateAndLoad(const SteeringArgs& steering, const ICancellation* stop,
                                   std::unique_ptr<SteeringSegment>* out) {
  VLOG_V(&ld, "steering_update_and_load_segment");
  segment_paths paths;
  if (!segment_paths_for(steering, steering.segment_id, &paths)) return ERR_BAD_STEERING_FILE;

  std::unique_ptr<SteeringSegment> segment;
  bool from_backup = false;
  // The cache is read before the download writes to the primary path, so segment already holds
  // something to fall back on.
  const bool loaded = fromFiles(paths.primary, paths.backup, &segment, &from_backup) == ERR_OK;
  bool older = true;
  // A failed age check or a time in the future counts as stale.
  const bool stale =
      file_older_than_minutes(paths.primary.c_str(), steering.segment_update_interval_minutes,
                              &older) != 0 ||
      older;
  // All four must hold to skip the download. A primary that loads but has passed the interval
  // still goes to the service, and so does a segment that came from the backup.
  const bool current = loaded && !from_backup && !stale && !steering.force_segment_update;
  if (current) {
    VLOG_I(&ld, "Managed to read a valid & updated segment group file");
  } else {
    VLOG_V(&ld, "segment_update_and_backup");
    const std::string url = segment_generate_server_url(steering);
    const char* ca = steering.ca_path.empty() ? nullptr : steering.ca_path.c_str();
    int rc = vesk_curl_download_file(url.c_str(), paths.primary.c_str(), stop, ca);
    bool refreshed = false;
    if (rc != 0) {
      VLOG_E(&ld, "Could not update the segment file for ID=%u, URL=<%s>", steering.segment_id,
             url.c_str());
      steering_telemetry_send_segment_report(&steering, url.c_str(), rc, STEERING_REPORT_NONE);
      VLOG_E(&ld, "Failed updating the segment");
    } else if (int parsed = fromFile(paths.primary, &segment); parsed != ERR_OK) {
      // segment still holds what the cache gave, and the backup file has not been touched, so a
      // later fromFiles can fall back to it when the primary does not parse.
      VLOG_E(&ld, "Failed to read recently downloaded segment file from path: <%s>",
             paths.primary.c_str());
      steering_telemetry_send_segment_report(&steering, url.c_str(), parsed,
                                             STEERING_REPORT_INVALID_FILE);
      VLOG_E(&ld, "Failed updating the segment");
    } else {
      refreshed = true;
      VLOG_D(&ld, "Backing up valid & updated segment file");
      // Copied only now that the text has parsed, so a download that does not parse never replaces
      // the backup. A failed copy is logged, and the refresh still counts.
      if (int copy = steering_copy_file(paths.primary, paths.backup); copy != 0) {
        VLOG_E(&ld,
               "Failed to back up existing segment group file from path <%s> to path <%s> "
               "(errno=%s)",
               paths.primary.c_str(), paths.backup.c_str(), steering_file_strerror(copy));
      }
    }
    // A fresh primary that was only asked to refresh (a forced update) is still up to date.
    if (!refreshed && segment && (from_backup || stale)) {
      VLOG_W(&ld, "Using outdated segment group");
      segment->setOutdated(true);
    }
  }
  if (!segment) return ERR_BAD_STEERING_FILE;
  *out = std::move(segment);
  return ERR_OK;
}

// The built-in text goes through the same parser as a downloaded one, so the same format rules and
// address limits apply to it.
int SteeringSegment::loadHardcodedSegment(formation_t formation,
                                          std::unique_ptr<SteeringSegment>* out) {
  const builtin_segment* builtin = builtin_segment_for(formation);
  if (builtin == nullptr) {
    VLOG_E(&ld, "Illegal formation (%s)", formation_name(formation));
    return ERR_BAD_STEERING_FILE;
  }
  VLOG_I(&ld, "%s", builtin->log_line);
  return fromJsonString(builtin->text, out);
}

// addresses must have room for STEERING_MAX_DNS_SERVERS entries, because no size is passed in.
// count is set to 0 before any loading, so it is defined on each later return.
int steering_load_dns_servers(const SteeringArgs& steering, uint32_t* addresses, int* count) {
  if (addresses == nullptr || count == nullptr) return ERR_INTERNAL;
  *count = 0;
  std::unique_ptr<SteeringSegment> segment;
  bool from_backup = false;
  segment_paths paths;
  if (segment_paths_for(steering, steering.segment_id, &paths)) {
    // The result is not checked because a failed load leaves segment null, which the next steps
    // test.
    SteeringSegment::fromFiles(paths.primary, paths.backup, &segment, &from_backup);
  }
  // Id 0 names the shared default files. When the steering's own id is 0 they were tried just
  // above, so a second attempt is made only for other ids.
  if (!segment && steering.segment_id != 0 && segment_paths_for(steering, 0, &paths)) {
    SteeringSegment::fromFiles(paths.primary, paths.backup, &segment, &from_backup);
  }
  if (!segment) {
    int rc = SteeringSegment::loadHardcodedSegment(steering.formation, &segment);
    vesk_log(&ld, LOG_LEVEL_DEBUG, "get_segment_for_dns_servers", __LINE__,
             "steering_load_hardcoded_segment: %d", rc);
    if (rc != ERR_OK) {
      VLOG_E(&ld, "Loading DNS servers from segment failed - cannot get segment");
      return rc;
    }
  }
  // Only the first ten locations are looked at, and a skipped one is not made up for by a later
  // one: of 25 locations with one of the first ten lacking targets, 9 addresses result.
  const size_t locations = std::min<size_t>(STEERING_MAX_DNS_SERVERS, segment->locationCount());
  for (size_t i = 0; i < locations; ++i) {
    const SteeringLocation& location = segment->location(i);
    // Has to come before random_index, which divides by the number of targets.
    if (location.targets.empty()) continue;
    const SteeringTarget& target = location.targets[random_index(location.targets.size())];
    if (target.addresses.empty()) {
      VLOG_W(&ld, "Ignoring target with no IPs in location %s", location.name.c_str());
      continue;
    }
    // count moves on only when a slot is filled, so the array has no gaps after a skipped
    // location.
    addresses[(*count)++] = target.addresses[0];
  }
  return *count >= 1 ? ERR_OK : ERR_BAD_STEERING_FILE;
}
