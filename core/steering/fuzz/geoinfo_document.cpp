// A geolocation document as a geolocation service answers it or a cache file holds it: reading
// it must never throw, and a record it accepts is a real place that writes back to itself.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "GeoInfo.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  GeoInfo geo(json);
  if (!geo.valid) {
    if (geo.country_code[0] != '\0' || geo.external_ip[0] != '\0') abort();
    return 0;
  }
  if (std::strlen(geo.country_code) != 2 ||
      !std::isalpha(static_cast<unsigned char>(geo.country_code[0])) ||
      !std::isalpha(static_cast<unsigned char>(geo.country_code[1]))) {
    abort();
  }
  if (!(geo.latitude >= -90 && geo.latitude <= 90 && geo.longitude >= -180 &&
        geo.longitude <= 180)) {
    abort();
  }
  if (std::strlen(geo.external_ip) > GEOINFO_IP_MAX) abort();
  GeoInfo again(geo.toJson(true));
  if (!again.valid || !again.isClose(&geo, 1) ||
      std::strcmp(again.external_ip, geo.external_ip) != 0) {
    abort();
  }
  return 0;
}
