// The client's location for steering: the two cache files "geoinfo.json" and
// "geoinfo-backup.json" in the steering work folder, the refresh from the provider's
// geolocation service (an outside service as fallback), and the rules that decide when a
// location reported from outside means a reconnect. Results are 0 or a positive ERR_* code.
// Logs on the module "steering".
#pragma once

#include <cstdint>
#include <string>

#include "GeoInfo.h"
#include "SteeringArgs.h"

constexpr char GEOINFO_FILE_NAME[] = "geoinfo.json";
constexpr char GEOINFO_BACKUP_FILE_NAME[] = "geoinfo-backup.json";
constexpr char GEOINFO_SERVICE_PATH[] = "/pub/getMyLocation";
// Service answers are at most this long; a longer one counts as a failed request.
constexpr size_t GEOINFO_RESPONSE_MAX = 4095;
// Locations at most this far apart are the same place.
constexpr double GEOINFO_SAME_PLACE_KM = 20;

struct geoinfo_paths {
  std::string primary;
  std::string backup;
};
// False when there is no work folder or a path would be too long.
bool geoinfo_paths_for(const char* work_folder, geoinfo_paths* out);

// One file: ERR_BAD_GEOINFO_FILE when it cannot be read, parsed or holds no valid record; a
// record without a time stamp takes the file's modification time.
int geoinfo_load_file(const std::string& path, GeoInfo* out);
// The JSON form without the time stamp, replacing the file: ERR_OS when it cannot be written.
int geoinfo_save_file(const std::string& path, const GeoInfo& geo);
// The primary, else the backup (from_backup tells which); a loaded primary without a backup
// gets one.
int load_geoinfo_from_files(const geoinfo_paths& paths, GeoInfo* out, bool* from_backup);
// Writes both files.
int geoinfo_backup(const geoinfo_paths& paths, const GeoInfo& geo);

// The provider's service of a formation, with its path; empty for a formation without one.
std::string get_geoinfo_url_by_formation(formation_t formation);

// The location steering works with: the per-network store, else the primary file while it is
// younger than the update interval; otherwise a refresh from the services, falling back to the
// old record (reported as outdated) when the refresh fails.
int steering_update_and_load_geoinfo(const SteeringArgs* steering, GeoInfo* out);

// Stores a location reported from outside unless it matches the stored one (same place, same
// external address). reconnect is set when the new location is more than reconnect_km from the
// stored one.
int steering_update_geoinfo(const GeoInfo& geo, const char* work_folder, uint32_t max_age_minutes,
                            int reconnect_km, bool* updated, bool* reconnect);

// Stores the location steering settled on after a PoP country conflict.
int steering_save_geoinfo(const char* work_folder, const GeoInfo* geo);
