/*
 * Turns the text of the two JSON documents into an OfficeInfo and a SyntheticProbingConfig. The
 * helpers in the unnamed namespace report a bad value by throwing, and the two public parsers
 * catch it, so a failure at any depth ends as an error line and false. Office information is built
 * in a copy, while the configuration is written in place and cleared again after a failure. A
 * destination with an unusable host and an incomplete predefined one are only logged and passed
 * over, so the rest of the document still counts.
 */
#include "CommConfigUtils.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "DNSMessage.h"
#include "DemLog.h"
#include "ProbingEnumTexts.h"
#include "TaskHelpers.h"

namespace vesk::dem {

namespace {

using nlohmann::json;

// A JSON number as an unsigned field of type T: integers keep their low bits, a floating-point
// number is truncated toward zero, a boolean counts as 0 or 1; any other type is the library's
// type error. A floating-point number whose integer part no 64-bit integer holds is refused:
// converting it would be undefined.
template <typename T>
T numberAs(const json& value) {
  if (!value.is_number_float()) return value.get<T>();
  const double truncated = std::trunc(value.get<double>());
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The upper bound is 2^64, which a double holds exactly, and is itself refused; the lower bound
  // -2^63 still fits a signed 64-bit integer.
  if (!std::isfinite(truncated) || truncated < -kTwoTo63 || truncated >= 2 * kTwoTo63) {
    throw std::out_of_range(fmt::format("number {} is out of range", value.dump()));
  }
  // Negative numbers go through the signed type, because converting one straight from double to an
  // unsigned type is undefined: -1.9 truncates to -1 and becomes 4294967295 in a 32-bit field.
  if (truncated < 0) return static_cast<T>(static_cast<std::int64_t>(truncated));
  return static_cast<T>(static_cast<std::uint64_t>(truncated));
}

// A JSON string read as a signed decimal number the way strtoll reads it (leading blanks and a
// sign, up to the first other character, 0 without digits, held at the ends of the range), kept
// as its 64-bit pattern.
std::uint64_t signedText(const json& value) {
  const std::string text = value.get<std::string>();
  // The text "-1" comes out as 18446744073709551615. A JSON number in place of the string has
  // already thrown above.
  return static_cast<std::uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

std::uint32_t withFloor(std::uint32_t seconds, std::chrono::seconds floor, std::string_view what) {
  return static_cast<std::uint32_t>(intervalWithFloor(seconds, floor, kCommLogger, what).count());
}

// Host, monitor type, transport and user interval are read with at(), which throws when the key is
// missing. Nothing catches that before parseDemConfigJson(), so one such destination fails the
// whole document.
proto::SyntheticProbingDestinations readDestination(const json& element) {
  proto::SyntheticProbingDestinations destination;
  destination.set_host(element.at("host").get<std::string>());
  destination.set_monitor_type(element.at("monitor_type").get<proto::spm_monitor_type>());
  destination.set_transport(element.at("transport").get<proto::spm_transport_type>());
  if (element.contains("destination_type")) {
    destination.set_destination_type(
        element.at("destination_type").get<proto::spm_destination_type>());
  }
  destination.set_interval_user(numberAs<std::uint32_t>(element.at("interval_user")));
  if (element.contains("dst_port_ho")) {
    destination.set_dst_port_ho(numberAs<std::uint32_t>(element.at("dst_port_ho")));
  }
  if (element.contains("id")) destination.set_id(numberAs<std::uint32_t>(element.at("id")));
  return destination;
}

// Tests only that the keys are there. A value of the wrong type passes here and then throws in
// readPredefined(), which fails the document instead of skipping the entry.
bool isCompletePredefined(const json& element) {
  return element.is_object() && element.contains("monitor_type") && element.contains("transport") &&
         element.contains("destination_type") && element.contains("interval_user");
}

proto::SyntheticProbingDestinations readPredefined(const json& element) {
  proto::SyntheticProbingDestinations destination;
  destination.set_monitor_type(element.at("monitor_type").get<proto::spm_monitor_type>());
  destination.set_transport(element.at("transport").get<proto::spm_transport_type>());
  destination.set_destination_type(
      element.at("destination_type").get<proto::spm_destination_type>());
  destination.set_interval_user(numberAs<std::uint32_t>(element.at("interval_user")));
  if (element.contains("id")) destination.set_id(numberAs<std::uint32_t>(element.at("id")));
  return destination;
}

void readDestinations(const json& list, proto::SyntheticProbingConfig& config) {
  std::size_t position = 0;
  // Walks an array's elements, an object's member values, nothing for null.
  for (const json& element : list) {
    // Counted before a skip, so a logged position is the entry's place in the document, starting
    // at 1.
    ++position;
    proto::SyntheticProbingDestinations destination = readDestination(element);
    if (const auto why = destinationHostError(destination.host())) {
      DEM_LOG(kCommLogger, warn,
              "Skipping the destination at position {}: its host is not usable ({})", position,
              *why);
      continue;
    }
    // Comes after the host check because the host becomes part of the label handed over for the
    // log.
    destination.set_interval_user(withFloor(destination.interval_user(), kProbeIntervalFloor,
                                            "interval_user of " + destination.host()));
    *config.add_destinations() = std::move(destination);
  }
}

// The predefined destinations when "apply_predefined_destinations" is true.
void readPredefinedDestinations(const json& object, proto::SyntheticProbingConfig& config) {
  const auto list = object.find("predefined_destinations");
  if (list != object.end()) {
    std::size_t position = 0;
    for (const json& element : *list) {
      ++position;
      if (!isCompletePredefined(element)) {
        // With the replace handler dump() does not throw on invalid UTF-8, so logging a skipped
        // entry cannot fail the document.
        DEM_LOG(kCommLogger, warn, "Skipping incomplete predefined destination: {}",
                element.dump(-1, ' ', false, json::error_handler_t::replace));
        continue;
      }
      proto::SyntheticProbingDestinations destination = readPredefined(element);
      destination.set_interval_user(
          withFloor(destination.interval_user(), kProbeIntervalFloor,
                    fmt::format("interval_user of predefined destination {}", position)));
      *config.add_predefined_destinations() = std::move(destination);
    }
  }
  // Decided by the entries kept, not by those listed: three incomplete ones leave the size at 0
  // and the flag false. The caller must have emptied the list first, or old entries would count.
  if (config.predefined_destinations_size() > 0) {
    config.set_apply_predefined_destinations(true);
    return;
  }
  DEM_LOG(kCommLogger, warn, "No usable predefined destinations (keeping default probes)");
  config.set_apply_predefined_destinations(false);
}

void readConfiguration(const json& document, proto::SyntheticProbingConfig& config) {
  const json& object = document.at("proto.SyntheticProbingConfig");
  const bool enabled = object.at("enabled").get<bool>();
  config.set_enabled(enabled);
  // The default is set first and stays for a disabled document even if it names an interval:
  // enabled false with 300 gives 120, enabled true with 3 gives 10.
  config.set_report_interval(120);
  if (enabled && object.contains("report_interval")) {
    config.set_report_interval(withFloor(numberAs<std::uint32_t>(object.at("report_interval")),
                                         kModuleIntervalFloor, "report_interval"));
  }
  config.clear_destinations();
  readDestinations(object.at("destinations"), config);
  config.clear_predefined_destinations();
  if (!object.contains("apply_predefined_destinations")) return;
  if (!object.at("apply_predefined_destinations").get<bool>()) {
    config.set_apply_predefined_destinations(false);
    return;
  }
  readPredefinedDestinations(object, config);
}

}  // namespace

std::optional<std::string> destinationHostError(std::string_view host) {
  for (const char c : host) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass
    // for a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::string("a control character");
    if (byte == ' ') return std::string("white space");
  }
  return dnsNameError(host);
}

bool CommConfigUtils::parseOfficeInfo(std::string_view text, OfficeInfo& info) const {
  if (text.empty()) {
    DEM_LOG(kCommLogger, err, "Failed (or empty) office_info json");
    return false;
  }
  DEM_LOG(kCommLogger, trace, "officeInfoJson {}", text);
  try {
    const json document = json::parse(text);
    OfficeInfo read = info;
    read.account_id = numberAs<std::uint64_t>(document.at("acc"));
    read.revision = signedText(document.at("revision_dem"));
    read.enable_in_office = document.at("enable_dem_in_office_mode").get<bool>();
    read.gw_ip = document.at("gw_ip").get<std::string>();
    if (document.contains("user_id")) read.user_id = signedText(document.at("user_id"));
    if (document.contains("site_id")) read.site_id = signedText(document.at("site_id"));
    // Unlike the optional ids, these two do not carry over from the copy: a document without
    // account_configuration turns traceroute off.
    read.service_enabled = false;
    read.traceroute_enabled = false;
    const auto account = document.find("account_configuration");
    if (account != document.end() && account->is_object()) {
      const auto traceroute = account->find("vpn_client_dem_traceroute_enable");
      if (traceroute != account->end()) {
        // Only the string "1" enables it; "true" reads as off, and the number 1 throws, which
        // refuses the document.
        read.traceroute_enabled = traceroute->get<std::string>() == "1";
      }
    }
    info = std::move(read);
    return true;
  } catch (const std::exception& e) {
    DEM_LOG(kCommLogger, err, "Failed to parse office_info json. Exception: {}", e.what());
    return false;
  }
}

bool CommConfigUtils::parseDemConfigJson(std::string_view text,
                                         proto::SyntheticProbingConfig& config) const {
  if (text.empty()) {
    DEM_LOG(kCommLogger, err, "Failed (or empty) json config");
    return false;
  }
  DEM_LOG(kCommLogger, debug, "configJson {}", text);
  try {
    readConfiguration(json::parse(text), config);
    return true;
  } catch (const std::exception& e) {
    // Entries read before the throw are already in config: if the third destination lacks its
    // transport, the first two were added and are dropped here.
    config.set_enabled(false);
    config.set_report_interval(120);
    config.clear_destinations();
    config.clear_predefined_destinations();
    DEM_LOG(kCommLogger, err, "Failed to parse config json. Exception: {}", e.what());
    return false;
  }
}

}  // namespace vesk::dem
