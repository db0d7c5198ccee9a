// The texts of the probing enumerations wherever they cross JSON: the configuration documents
// name a destination's monitor type, transport and destination type by text, and the JSON form
// of the reports writes them back. Each table's first row is the fallback in both directions: a
// text outside the table (or any JSON value that is not one of its strings) reads as the first
// value, a value outside the table writes as the first text. So `traceroute_tcp`, which has no
// row, writes as "icmp".
//
// These are nlohmann/json's conversion hooks for the three types, found by argument-dependent
// lookup, so they live in the schemas' namespace. Each table is a function-local static, built
// once by whichever thread converts first and only read afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include "enums.pb.h"

namespace proto {

NLOHMANN_JSON_SERIALIZE_ENUM(spm_monitor_type, {
                                                   {icmp, "icmp"},
                                                   {http, "http"},
                                                   {https, "https"},
                                                   {dns, "dns"},
                                                   {tcp, "tcp"},
                                                   {traceroute, "traceroute"},
                                               })

NLOHMANN_JSON_SERIALIZE_ENUM(spm_transport_type, {
                                                     {internet, "internet"},
                                                     {tunnel, "tunnel"},
                                                 })

NLOHMANN_JSON_SERIALIZE_ENUM(spm_destination_type, {
                                                       {internet_dest, "internet_dest"},
                                                       {wan_dest, "wan_dest"},
                                                       {pop_dest, "pop_dest"},
                                                       {lan_gw_dest, "lan_gw_dest"},
                                                   })

}  // namespace proto
