// The readable twin of the two reports (the last-mile message and the traceroute envelope): a
// JSON value per message, members sorted by name, the enumerations by their texts, and its text
// with an indent of 4. It is written to the log and, stand-alone, to the result files; nothing
// reads it back. The conversions are the JSON library's hooks, found by argument-dependent
// lookup, so they live in the schemas' namespaces.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "notifications.pb.h"
#include "proto/dataflow/measures/measures.pb.h"

namespace proto {
void to_json(nlohmann::json& json, const tunnel_last_mile_info& message);
void to_json(nlohmann::json& json, const UserKey& key);
void to_json(nlohmann::json& json, const wan_monitor_stats& stats);
void to_json(nlohmann::json& json, const wan_monitor_dst_stats& stats);
}  // namespace proto

namespace proto::dataflow::measures {
void to_json(nlohmann::json& json, const Measures& measures);
}  // namespace proto::dataflow::measures

namespace proto::dataflow::measures::producers {
void to_json(nlohmann::json& json, const TracerouteMeasure& measure);
void to_json(nlohmann::json& json, const TracerouteMeasure_Cycle& cycle);
void to_json(nlohmann::json& json, const TracerouteMeasure_Sequence& sequence);
void to_json(nlohmann::json& json, const TracerouteMeasure_Hop& hop);
}  // namespace proto::dataflow::measures::producers

namespace vesk::dem {

// The text form: indent 4, UTF-8 as it is, bytes that are not UTF-8 replaced by U+FFFD (a bad
// byte in a name never costs the report).
std::string reportJsonText(const nlohmann::json& json);

}  // namespace vesk::dem
