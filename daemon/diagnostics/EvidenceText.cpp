/*
 * Builds short evidence strings from text lists and JSON answers. summarizeLocationJson reads each
 * value under several key spellings through the two field readers, which return an empty string
 * when nothing fits, and joins what it found with joinEvidenceList.
 */
#include "EvidenceText.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "steering-build-config.h"

namespace vesk::diag {

// constinit demands a compile-time value, so other statics can read the URL during their own
// initialisation.
constinit const std::string_view geolocationFallbackUrl =
    vesk::steering_config::kExternalGeoinfoUrl;

std::string joinEvidenceList(const std::vector<std::string>& texts, size_t maxCount) {
  if (texts.empty()) return "no addresses";
  std::string joined;
  // Five texts with a maxCount of 3 give "a, b, c (+2 more)".
  const size_t shown = std::min(maxCount, texts.size());
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) joined += ", ";
    joined += texts[i];
  }
  if (texts.size() > maxCount) joined += fmt::format(" (+{} more)", texts.size() - maxCount);
  return joined;
}

std::string firstStringField(const nlohmann::json& object,
                             std::initializer_list<const char*> keys) {
  if (!object.is_object()) return {};
  for (const char* key : keys) {
    auto it = object.find(key);
    // The type test has to come first, since get_ref throws on a value that is not a string. An
    // empty string does not end the search; the next key is tried.
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

std::string firstNumberField(const nlohmann::json& object, const char* key1, const char* key2) {
  if (!object.is_object()) return {};
  for (const char* key : {key1, key2}) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number()) return fmt::format("{}", it->get<double>());
  }
  return {};
}

std::string summarizeLocationJson(std::string_view text) {
  const nlohmann::json answer =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // Malformed text gives a discarded value instead of an exception, and that is no object either.
  if (!answer.is_object()) return {};

  const std::string country = firstStringField(answer, {"country", "country_code", "countryCode"});
  std::string loc = firstStringField(answer, {"loc", "location"});
  if (loc.empty()) {
    const std::string lat = firstNumberField(answer, "latitude", "lat");
    const std::string lon = firstNumberField(answer, "longitude", "lon");
    // Coordinates count only as a pair: latitude 52.5 and longitude 13.4 become "52.5,13.4", while
    // one alone is dropped.
    if (!lat.empty() && !lon.empty()) loc = fmt::format("{},{}", lat, lon);
  }
  const std::string city = firstStringField(answer, {"city"});
  const std::string region = firstStringField(answer, {"region", "region_name", "regionName"});
  const std::string ip = firstStringField(answer, {"ip", "external_ip", "externalIp"});

  std::vector<std::string> parts;
  if (!country.empty()) parts.push_back("country " + country);
  if (!region.empty()) parts.push_back("region " + region);
  if (!city.empty()) parts.push_back("city " + city);
  if (!loc.empty()) parts.push_back("loc " + loc);
  if (!ip.empty()) parts.push_back("ip " + ip);
  // Without this return joinEvidenceList would answer "no addresses" for a location with no known
  // field.
  if (parts.empty()) return {};
  return joinEvidenceList(parts, parts.size());
}

}  // namespace vesk::diag
