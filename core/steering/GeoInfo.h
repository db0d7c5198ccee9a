// The client's own location as a geolocation service sees it: country, coordinates and the
// external address, with its JSON form. Segment locations carry one too (country and
// coordinates only). Logs on the module "steering".
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

constexpr size_t GEOINFO_IP_MAX = 45;

struct GeoInfo {
  bool valid = false;
  double latitude = 0;   // -90..90
  double longitude = 0;  // -180..180
  char country_code[3] = {};
  char external_ip[GEOINFO_IP_MAX + 1] = {};  // empty when the service gave none
  int64_t timestamp = 0;                      // seconds since the epoch; 0 for none
  bool test = false;

  GeoInfo() = default;
  // Valid when the country is exactly two letters and both coordinates are in range;
  // otherwise invalid and empty.
  GeoInfo(const char* country, double lat, double lon);
  // The JSON form ("country", "loc", optional "test", "ip", "timestamp"); invalid (with the
  // reason logged) when a required key is missing or wrong. Never throws.
  explicit GeoInfo(const nlohmann::json& json);

  void clear() { *this = GeoInfo(); }
  // The JSON form; "timestamp" only when asked for and set.
  nlohmann::json toJson(bool with_timestamp) const;
  // Same country (ignoring case) and no more than km apart.
  bool isClose(const GeoInfo* other, double km) const;
  // The record block at the given level.
  void log(int level) const;
};

// Where steering keeps a location per network (the connection cache implements it).
class IGeoInfoStorage {
 public:
  // Stores the location for the current network.
  virtual void storeGeoInfo(const GeoInfo& geo) = 0;
  // The stored location of the current network; false when there is none.
  virtual bool loadGeoInfo(GeoInfo* out) = 0;

 protected:
  ~IGeoInfoStorage() = default;
};
