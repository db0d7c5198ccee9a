// The name of each task type, as its log lines and Task::typeName() show it: the action's class
// name. The daemon's action types are named here; any other action type (a test's) names
// itself with a static member kTaskName.
#pragma once

#include <string_view>

namespace vesk::dem {

class TracerouteProbe;
class PingProbe;
class TCPConnectProbe;
class DNSProbe;
class HTTPProbe;
class HTTPSProbe;
class GetConfigAction;
class ReportPublisher;
class TelemetryPublisher;
class HWMetricAction;

template <typename T>
inline constexpr std::string_view taskTypeName = T::kTaskName;

template <>
inline constexpr std::string_view taskTypeName<TracerouteProbe> = "TracerouteProbe";
template <>
inline constexpr std::string_view taskTypeName<PingProbe> = "PingProbe";
template <>
inline constexpr std::string_view taskTypeName<TCPConnectProbe> = "TCPConnectProbe";
template <>
inline constexpr std::string_view taskTypeName<DNSProbe> = "DNSProbe";
template <>
inline constexpr std::string_view taskTypeName<HTTPProbe> = "HTTPProbe";
template <>
inline constexpr std::string_view taskTypeName<HTTPSProbe> = "HTTPSProbe";
template <>
inline constexpr std::string_view taskTypeName<GetConfigAction> = "GetConfigAction";
template <>
inline constexpr std::string_view taskTypeName<ReportPublisher> = "ReportPublisher";
template <>
inline constexpr std::string_view taskTypeName<TelemetryPublisher> = "TelemetryPublisher";
template <>
inline constexpr std::string_view taskTypeName<HWMetricAction> = "HWMetricAction";

}  // namespace vesk::dem
