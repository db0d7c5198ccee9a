/*
 * Converts the last-mile message and the traceroute envelope to JSON, level by level: each
 * conversion fills its own members and lets the library call the conversion of the nested type for
 * each element. Repeated fields start as an empty array, so an empty list still appears as one.
 * Members guarded by a presence test are left out when unset, while those written without a test
 * show the field's default. The text is produced separately, at the end.
 */
#include "ReportJson.h"

#include "ProbingEnumTexts.h"

namespace proto {

void to_json(nlohmann::json& json, const UserKey& key) {
  json = nlohmann::json{{"account_id", key.account_id()}, {"site_id", key.site_id()}};
}

void to_json(nlohmann::json& json, const wan_monitor_dst_stats& stats) {
  json = nlohmann::json{
      {"sample_count", stats.sample_count()},
      {"packet_loss", stats.packet_loss()},
      {"destination", stats.destination()},
      {"spm_monitor_type", stats.spm_monitor_type()},
      {"spm_destination_type", stats.spm_destination_type()},
  };
  // An unmeasured round trip has no value to show (the upload does not carry one either).
  if (stats.has_rtt()) json["rtt"] = stats.rtt();
  // Left out when unset, so that a missing PoP cannot be mistaken for PoP 0.
  if (stats.has_pop_id()) json["pop_id"] = stats.pop_id();
}

void to_json(nlohmann::json& json, const wan_monitor_stats& stats) {
  json = nlohmann::json{
      {"timestamp", stats.timestamp()},
      {"interface_name", stats.interface_name()},
      {"spm_transport_type", stats.spm_transport_type()},
      {"destinations", nlohmann::json::array()},
  };
  // Each push_back converts the entry through the overload above. The array already exists from
  // the initial list, so a report entry without destinations shows [].
  for (const wan_monitor_dst_stats& d : stats.destinations()) json["destinations"].push_back(d);
  if (stats.has_mac_address()) json["mac_address"] = stats.mac_address();
}

void to_json(nlohmann::json& json, const tunnel_last_mile_info& message) {
  json = nlohmann::json{
      {"site_key", message.site_key()},
      {"device_id", message.device_id()},
      {"interface_name", message.interface_name()},
      {"pop_id", message.pop_id()},
      {"physical_port", message.physical_port()},
      {"account_id", message.account_id()},
      {"user_id", message.user_id()},
      {"site_id", message.site_id()},
      {"last_mile_stats", nlohmann::json::array()},
  };
  for (const wan_monitor_stats& s : message.last_mile_stats()) json["last_mile_stats"].push_back(s);
  if (message.has_device_name()) json["device_name"] = message.device_name();
  if (message.has_device_connection_origin()) {
    json["device_connection_origin"] =
        DeviceConnectionOrigin_Name(message.device_connection_origin());
  }
}

}  // namespace proto

namespace proto::dataflow::measures::producers {

void to_json(nlohmann::json& json, const TracerouteMeasure_Hop& hop) {
  // Set to an object first because a fresh JSON value is null: a hop with no field set then gives
  // {} and keeps its place in the sequence.
  json = nlohmann::json::object();
  if (hop.has_ttl()) json["ttl"] = hop.ttl();
  if (hop.has_ip()) json["ip"] = hop.ip();
  if (hop.has_rtt()) json["rtt"] = hop.rtt();
}

void to_json(nlohmann::json& json, const TracerouteMeasure_Sequence& sequence) {
  // The double braces matter: a list of pairs that each begin with a string becomes an object,
  // here {"hops": []}, and not an array.
  json = nlohmann::json{{"hops", nlohmann::json::array()}};
  for (const TracerouteMeasure_Hop& hop : sequence.hops()) json["hops"].push_back(hop);
}

void to_json(nlohmann::json& json, const TracerouteMeasure_Cycle& cycle) {
  json = nlohmann::json{{"sequences", nlohmann::json::array()}};
  for (const TracerouteMeasure_Sequence& s : cycle.sequences()) json["sequences"].push_back(s);
}

void to_json(nlohmann::json& json, const TracerouteMeasure& measure) {
  json = nlohmann::json{
      {"interface", measure.interface()},
      {"destination", measure.destination()},
      {"spm_transport_type", measure.transport_type()},
      {"spm_monitor_type", measure.monitor_type()},
      {"spm_destination_type", measure.destination_type()},
      {"pop_id", measure.pop_id()},
      {"site_id", measure.site_id()},
      {"device_name", measure.device_name()},
      {"sample_interval", measure.sample_interval()},
      {"time_stamp", measure.time_stamp()},
      {"user_id", measure.user_id()},
      {"prob_id", measure.prob_id()},
      {"cycles", nlohmann::json::array()},
  };
  for (const TracerouteMeasure_Cycle& c : measure.cycles()) json["cycles"].push_back(c);
}

}  // namespace proto::dataflow::measures::producers

namespace proto::dataflow::measures {

void to_json(nlohmann::json& json, const Measures& measures) {
  json = nlohmann::json::object();
  if (measures.has_common()) {
    json["common"] = nlohmann::json::object();
    if (measures.common().has_account_id()) {
      json["common"]["account_id"] = measures.common().account_id();
    }
  }
  // The measure is a oneof, so at most one branch applies. With another measure, or none, the
  // result holds just the common part, or {} when that is unset too.
  if (measures.measure_case() == Measures::kProbeMeasure) {
    // Filled as an array of its own, so that a probe measure without traceroutes gives [] and not
    // null.
    nlohmann::json traceroutes = nlohmann::json::array();
    for (const auto& t : measures.probe_measure().traceroutes()) traceroutes.push_back(t);
    json["probe_measure"] = nlohmann::json{{"traceroutes", std::move(traceroutes)}};
  } else if (measures.measure_case() == Measures::kTraceroute) {
    json["traceroute"] = measures.traceroute();
  }
}

}  // namespace proto::dataflow::measures

namespace vesk::dem {

std::string reportJsonText(const nlohmann::json& json) {
  // The replace handler is needed because the library's default throws on bytes that are not
  // UTF-8. The false keeps other characters as they are instead of escaping them to ASCII.
  return json.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk::dem
