// The steering segment: the provider's list of PoP locations a client may be steered to, each
// with its position, country and targets (groups of IPv4 addresses of the location's PoPs). It
// is read from JSON, kept in two cache files in the work folder, refreshed from the segment
// service, and falls back to a built-in segment per formation. Loaders return 0,
// ERR_BAD_STEERING_FILE for any format, file or load failure, or ERR_MEM, and replace the
// caller's segment only on success. Logs on the module "steering".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "GeoInfo.h"
#include "ICancellation.h"
#include "SteeringArgs.h"

constexpr size_t STEERING_MAX_TARGETS = 100;
// A location name is compared and copied over at most this many characters.
constexpr size_t STEERING_LOCATION_NAME_MAX = 128;
// Ranges are expanded address by address, so a target may span at most this many addresses
// and a whole segment at most the second figure; a larger one is an invalid segment.
constexpr uint64_t STEERING_MAX_TARGET_ADDRESSES = 4096;
constexpr uint64_t STEERING_MAX_SEGMENT_ADDRESSES = 65536;
constexpr int STEERING_MAX_DNS_SERVERS = 10;

struct SteeringTarget {
  std::vector<uint32_t> addresses;  // network order, in the order of the JSON entries

  void log(int level) const;
};

struct SteeringLocation {
  std::string name;
  std::vector<SteeringTarget> targets;
  GeoInfo geo;  // country and coordinates
  int32_t bonus_rtt = 0;
  bool is_private = false;
  bool localization_cc = false;  // only for clients of the location's own country

  // The name into a buffer of size bytes; empty when the name is 128 characters or longer or
  // does not fit.
  void copyNameTo(char* out, size_t size) const;
};

class SteeringSegment {
 public:
  static int fromJson(const nlohmann::json& json, std::unique_ptr<SteeringSegment>* out);
  static int fromJsonString(const char* text, std::unique_ptr<SteeringSegment>* out);
  static int fromFile(const std::string& path, std::unique_ptr<SteeringSegment>* out);
  static int fromFiles(const std::string& primary, const std::string& backup,
                       std::unique_ptr<SteeringSegment>* out, bool* from_backup);
  // The cached segment of the steering's segment id, refreshed from the segment service when
  // it is stale, forced, or came from the backup. 0 when out holds a segment afterwards.
  static int updateAndLoad(const SteeringArgs& steering, const ICancellation* stop,
                           std::unique_ptr<SteeringSegment>* out);
  static int loadHardcodedSegment(formation_t formation, std::unique_ptr<SteeringSegment>* out);

  size_t locationCount() const { return locations_.size(); }
  // No bounds check: callers stay below locationCount().
  const SteeringLocation& location(size_t index) const { return locations_[index]; }
  const SteeringLocation* findLocation(const char* name) const;
  bool isOutdated() const { return outdated_; }
  void setOutdated(bool outdated) { outdated_ = outdated; }

 private:
  // Throws nlohmann::json exceptions for keys of the wrong type.
  int parse(const nlohmann::json& json);
  // A new segment filled by fill replaces out only when it is whole; a JSON error is logged
  // with the file's name, or as a string's without one.
  static int load(const std::string* file, const std::function<int(SteeringSegment*)>& fill,
                  std::unique_ptr<SteeringSegment>* out);

  std::vector<SteeringLocation> locations_;
  bool outdated_ = false;
};

// The primary and backup cache file names of a segment id (see the .cpp for the table).
struct segment_paths {
  std::string primary;
  std::string backup;
};
bool segment_paths_for(const SteeringArgs& steering, uint32_t segment_id, segment_paths* out);

// The segment service URL of a steering run (the override when set).
std::string segment_generate_server_url(const SteeringArgs& steering);

// Up to STEERING_MAX_DNS_SERVERS addresses (network order) for looking PoP names up: the first
// address of a randomly chosen target of each of the first locations, from the cached segment
// (never downloaded), the default segment, or the built-in one. 0 when at least one was found.
int steering_load_dns_servers(const SteeringArgs& steering, uint32_t* addresses, int* count);
