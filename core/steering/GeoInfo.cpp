#include "GeoInfo.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/base/vesk_addr.h"
#include "vesk-log-modules.h"

namespace {

log_desc& ld = ld_steering;

bool is_two_letters(const std::string& text) {
  return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
         std::isalpha(static_cast<unsigned char>(text[1])) != 0;
}

bool in_range(double lat, double lon) {
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

void copy_text(char* out, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// "%.3f,%3f": three decimals for the latitude, the default six for the longitude, as the
// service and every cache file written so far have it.
std::string loc_text(double lat, double lon) {
  char text[128];
  std::snprintf(text, sizeof(text), "%.3f,%3f", lat, lon);
  return text;
}

}  // namespace

GeoInfo::GeoInfo(const char* country, double lat, double lon) {
  if (country == nullptr || !is_two_letters(country) || !in_range(lat, lon)) return;
  copy_text(country_code, sizeof(country_code), country);
  latitude = lat;
  longitude = lon;
  valid = true;
}

GeoInfo::GeoInfo(const nlohmann::json& json) {
  try {
    if (!json.is_object() || !json.contains("country") || !json["country"].is_string()) {
      VLOG_E(&ld, "Missing or invalid country field");
      return;
    }
    const std::string country = json["country"].get<std::string>();
    if (country.size() > 2) {
      VLOG_E(&ld, "Country code too long: %s", country.c_str());
      return;
    }
    if (!is_two_letters(country)) {
      VLOG_E(&ld, "Invalid country code: %s", country.c_str());
      return;
    }
    if (!json.contains("loc")) {
      VLOG_E(&ld, "Missing coordinates");
      return;
    }
    const nlohmann::json& loc_value = json["loc"];
    const std::string loc = loc_value.is_string() ? loc_value.get<std::string>() : loc_value.dump();
    double lat = 0;
    double lon = 0;
    if (!loc_value.is_string() || std::sscanf(loc.c_str(), "%lf,%lf", &lat, &lon) != 2 ||
        !in_range(lat, lon)) {
      VLOG_E(&ld, "Invalid coordinates: %s", loc.c_str());
      return;
    }
    bool is_test = json.contains("test") && json["test"].get<bool>();
    std::string ip;
    if (json.contains("ip")) ip = json["ip"].get<std::string>();
    int64_t stamp = 0;
    if (json.contains("timestamp") && json["timestamp"].is_number()) {
      stamp = json["timestamp"].get<int64_t>();
    }
    copy_text(country_code, sizeof(country_code), country);
    copy_text(external_ip, sizeof(external_ip), ip);
    latitude = lat;
    longitude = lon;
    test = is_test;
    timestamp = stamp;
    valid = true;
  } catch (const std::exception& e) {
    VLOG_E(&ld, "Exception in GeoInfo constructor: %s", e.what());
    clear();
  }
}

nlohmann::json GeoInfo::toJson(bool with_timestamp) const {
  nlohmann::json json;
  json["country"] = std::string(country_code);
  json["loc"] = loc_text(latitude, longitude);
  if (test) json["test"] = true;
  if (external_ip[0] != '\0') json["ip"] = std::string(external_ip);
  if (with_timestamp && timestamp != 0) json["timestamp"] = timestamp;
  return json;
}

bool GeoInfo::isClose(const GeoInfo* other, double km) const {
  if (other == nullptr) {
    VLOG_E(&ld, "Got NULL references");
    return false;
  }
  if (strcasecmp(country_code, other->country_code) != 0) {
    VLOG_D(&ld, "Different country codes: (geo_info1=%s) and (geo_info2=%s)", country_code,
           other->country_code);
    return false;
  }
  double distance = geo_distance_km(latitude, longitude, other->latitude, other->longitude);
  VLOG_D(&ld, "%f km apart: (geo_info1: %.3f,%3f) (geo_info2: %.3f,%3f)", distance, latitude,
         longitude, other->latitude, other->longitude);
  return distance <= km;
}

void GeoInfo::log(int level) const {
  VLOG(&ld, level, "========== geo info ==========");
  VLOG(&ld, level, "ok         : %s", valid ? "TRUE" : "FALSE");
  VLOG(&ld, level, "coords     : %.3f,%3f", latitude, longitude);
  VLOG(&ld, level, "country    : %s", country_code);
  if (external_ip[0] != '\0') VLOG(&ld, level, "external_ip: %s", external_ip);
  if (test) VLOG(&ld, level, "test       : TRUE");
  VLOG(&ld, level, "=================================");
}
