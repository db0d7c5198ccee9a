#include "Report.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "DemLog.h"
#include "dem-common.h"

namespace vesk::dem {

namespace {

namespace telemetry = ::proto::dem_endpoint_telemetry;
using ::proto::dataflow::measures::Measures;
using ::proto::dataflow::measures::producers::TracerouteMeasure;

constexpr std::int32_t kInternet = ::proto::internet;
constexpr const char* kTunnelInterface = "VESK";

Report::Key statsKey(bool internet, const ::proto::wan_monitor_stats& entry) {
  if (entry.destinations_size() == 0) return {internet ? 1 : 2, "", 0, 0, 0};
  const ::proto::wan_monitor_dst_stats& d = entry.destinations(0);
  return {internet ? 1 : 2, d.destination(), d.spm_monitor_type(), d.spm_destination_type(),
          d.pop_id()};
}

Report::Key tracerouteKey(const Measures& measures) {
  const TracerouteMeasure& t = measures.traceroute();
  return {-static_cast<int>(t.transport_type()), t.destination(), t.monitor_type(),
          t.destination_type(), t.destination_port()};
}

// One destination as the upload carries it. A run that took no sample measured nothing: it is
// all loss, and a round trip is carried only when the probe measured one.
void copyDestination(const ::proto::wan_monitor_dst_stats& from,
                     ::proto::wan_monitor_dst_stats& to) {
  to.set_destination(from.destination());
  to.set_packet_loss(from.sample_count() == 0 ? 100 : from.packet_loss());
  if (from.has_rtt()) to.set_rtt(from.rtt());
  to.set_sample_count(from.sample_count());
  to.set_spm_destination_type(from.spm_destination_type());
  to.set_spm_monitor_type(from.spm_monitor_type());
  if (from.has_pop_id()) to.set_pop_id(from.pop_id());
}

void copyEntries(const std::vector<::proto::wan_monitor_stats>& list, bool tunnel,
                 ::proto::tunnel_last_mile_info& message) {
  for (const ::proto::wan_monitor_stats& entry : list) {
    if (entry.destinations_size() == 0) continue;
    ::proto::wan_monitor_stats* out = message.add_last_mile_stats();
    out->set_timestamp(entry.timestamp());
    for (const ::proto::wan_monitor_dst_stats& d : entry.destinations()) {
      copyDestination(d, *out->add_destinations());
    }
    if (tunnel) out->set_interface_name(kTunnelInterface);
    out->set_spm_transport_type(tunnel ? ::proto::tunnel : ::proto::internet);
    if (entry.has_mac_address()) out->set_mac_address(entry.mac_address());
  }
}

}  // namespace

template <typename T, typename KeyOf>
void Report::admit(std::vector<T>& list, const Key& key, KeyOf keyOf) {
  std::size_t& count = counts_[key];
  if (count < kMaxResultsPerDestination) {
    ++count;
    return;
  }
  const auto oldest =
      std::find_if(list.begin(), list.end(), [&](const T& entry) { return keyOf(entry) == key; });
  if (oldest != list.end()) list.erase(oldest);
  if (!warnedFull_) {
    warnedFull_ = true;
    DEM_LOG(kCommLogger, warn,
            "Report holds {} results of {}: dropping the oldest until it is handed off",
            kMaxResultsPerDestination, std::get<1>(key));
  }
}

void Report::addStats(bool internet, ::proto::wan_monitor_stats entry) {
  std::vector<::proto::wan_monitor_stats>& list = internet ? _internet_stats : _tunnel_stats;
  admit(list, statsKey(internet, entry),
        [internet](const ::proto::wan_monitor_stats& e) { return statsKey(internet, e); });
  list.push_back(std::move(entry));
}

void Report::addTraceroute(Measures measures) {
  admit(_traceroutes, tracerouteKey(measures), tracerouteKey);
  _traceroutes.push_back(std::move(measures));
}

void Report::addProbeResult(std::int32_t transport, const Result& result,
                            const std::optional<std::string>& macAddress) {
  if (const auto* measures = std::get_if<Measures>(&result)) {
    addTraceroute(*measures);
    return;
  }
  const auto& stats = std::get<::proto::wan_monitor_dst_stats>(result);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  ::proto::wan_monitor_stats entry;
  entry.set_timestamp(now.count());
  *entry.add_destinations() = stats;
  if (macAddress) {
    if (std::optional<std::string> mac = normalizeMacAddress(*macAddress)) {
      entry.set_mac_address(std::move(*mac));
    }
  }
  addStats(transport == kInternet, std::move(entry));
}

void Report::append(const Report& other) {
  for (const auto& entry : other._tunnel_stats) addStats(false, entry);
  for (const auto& entry : other._internet_stats) addStats(true, entry);
  for (const auto& measures : other._traceroutes) addTraceroute(measures);
}

Report Report::statisticsOnly() const {
  Report copy;
  for (const auto& entry : _tunnel_stats) copy.addStats(false, entry);
  for (const auto& entry : _internet_stats) copy.addStats(true, entry);
  return copy;
}

Report Report::traceroutesOnly() const {
  Report copy;
  for (const auto& measures : _traceroutes) copy.addTraceroute(measures);
  return copy;
}

CommResult<std::optional<::proto::tunnel_last_mile_info>> fillLastMileInfo(
    const Report& report, std::uint64_t deviceId, std::uint64_t accountId,
    const std::optional<std::string>& deviceName, std::optional<std::uint64_t> userId,
    std::optional<std::uint64_t> siteId) {
  using Result = CommResult<std::optional<::proto::tunnel_last_mile_info>>;
  if (report.isEmpty()) return Result{std::nullopt, telemetry::DEM_FAILURE_REASON_EMPTY_REPORT, ""};
  if (accountId == 0) {
    DEM_LOG(kCommLogger, warn, "Account ID not yet set acnt:{} user:{} site:{}", accountId,
            userId.value_or(0), siteId.value_or(0));
    return Result{std::nullopt, telemetry::DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET, ""};
  }
  if (!userId) {
    DEM_LOG(kCommLogger, warn, "User ID not yet set acnt:{} user:{} site:{}", accountId, 0,
            siteId.value_or(0));
    return Result{std::nullopt, telemetry::DEM_FAILURE_REASON_USER_ID_NOT_SET, ""};
  }
  // The last-mile message carries the ids in 32 bits: one that does not fit is refused rather
  // than sent as its low bits, which name another account, user or site.
  for (const auto& [what, id] : {std::pair{"Account", std::optional<std::uint64_t>(accountId)},
                                 std::pair{"User", userId}, std::pair{"Site", siteId}}) {
    if (id && *id > std::numeric_limits<std::uint32_t>::max()) {
      DEM_LOG(kCommLogger, warn,
              "{} ID {} does not fit the last-mile report's 32 bits: the report is not sent", what,
              *id);
      return Result{std::nullopt, telemetry::DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED, ""};
    }
  }
  ::proto::tunnel_last_mile_info message;
  message.mutable_site_key()->set_account_id(static_cast<std::uint32_t>(accountId));
  message.mutable_site_key()->set_site_id(static_cast<std::uint32_t>(siteId.value_or(0)));
  message.set_device_id(deviceId);
  copyEntries(report.tunnelStats(), true, message);
  copyEntries(report.internetStats(), false, message);
  message.set_interface_name(kTunnelInterface);
  message.set_account_id(static_cast<std::uint32_t>(accountId));
  message.set_user_id(static_cast<std::uint32_t>(*userId));
  if (siteId) message.set_site_id(static_cast<std::uint32_t>(*siteId));
  if (deviceName) message.set_device_name(*deviceName);
  message.set_device_connection_origin(::proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
  return Result{std::move(message), std::nullopt, ""};
}

ProbeMeasure fillTracerouteInfo(const Report& report, std::uint64_t deviceId,
                                std::uint64_t accountId,
                                const std::optional<std::string>& deviceName,
                                std::optional<std::uint32_t> popId,
                                std::optional<std::uint64_t> userId,
                                std::optional<std::uint64_t> siteId) {
  ProbeMeasure result;
  if (report.isTracerouteEmpty()) return result;
  if (accountId == 0 || !userId) {
    DEM_LOG(kCommLogger, err, "User ID not yet set acnt:{} user:{} site:{}", accountId,
            userId.value_or(0), siteId.value_or(0));
    return result;
  }
  for (const Measures& measures : report.traceroutes()) {
    if (measures.measure_case() != Measures::kTraceroute) continue;
    TracerouteMeasure* copy = result.add_traceroutes();
    *copy = measures.traceroute();
    copy->set_user_id(*userId);
    if (popId) copy->set_pop_id(*popId);
    if (deviceName) copy->set_device_name(*deviceName);
    copy->set_device_id(deviceId);
    copy->set_interface(copy->transport_type() == ::proto::tunnel ? kTunnelInterface : "internet");
    if (siteId) copy->set_site_id(*siteId);
  }
  return result;
}

}  // namespace vesk::dem
