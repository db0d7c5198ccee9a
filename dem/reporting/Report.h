// The measures of one reporting period: what the synthetic probes handed in, in arrival order,
// and the two building functions that turn them into the last-mile message and the traceroute
// measure of an upload, stamped with the identification the report sink holds.
//
// Every statistics result becomes an entry of its own (one destination each), the tunnel's and
// the internet path's apart; nothing is grouped. A destination keeps at most
// kMaxResultsPerDestination results in a report (the oldest go first, with one warning), so a
// report that is not handed off (identification unknown, the publisher stopped) stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "CommResult.h"
#include "notifications.pb.h"
#include "proto/dataflow/measures/measures.pb.h"

namespace vesk::dem {

using ProbeMeasure = ::proto::dataflow::measures::producers::ProbeMeasure;

class Report {
 public:
  // What one probe run measured: a traceroute, or one destination's statistics.
  using Result =
      std::variant<::proto::dataflow::measures::Measures, ::proto::wan_monitor_dst_stats>;

  static constexpr std::size_t kMaxResultsPerDestination = 1000;
  // Which list, the destination, its monitor and destination types, and its port or PoP: what
  // the bound counts results of.
  using Key = std::tuple<int, std::string, int, int, std::uint32_t>;

  Report() = default;

  // transport: the spm_transport_type of the probe's destination (1 internet; any other value
  // counts as the tunnel). macAddress: the out-of-tunnel interface's MAC as the client daemon
  // gave it; set on the entry only when it normalises to a usable address. A traceroute takes
  // neither.
  void addProbeResult(std::int32_t transport, const Result& result,
                      const std::optional<std::string>& macAddress);
  // Adds every entry of other after this report's own, under the same per-destination bound.
  void append(const Report& other);
  // Copies holding only the statistics, or only the traceroutes.
  Report statisticsOnly() const;
  Report traceroutesOnly() const;

  // No statistics (traceroutes do not count).
  bool isEmpty() const { return _tunnel_stats.empty() && _internet_stats.empty(); }
  bool isTracerouteEmpty() const { return _traceroutes.empty(); }

  const std::vector<::proto::wan_monitor_stats>& tunnelStats() const { return _tunnel_stats; }
  const std::vector<::proto::wan_monitor_stats>& internetStats() const { return _internet_stats; }
  const std::vector<::proto::dataflow::measures::Measures>& traceroutes() const {
    return _traceroutes;
  }

 private:
  void addStats(bool internet, ::proto::wan_monitor_stats entry);
  void addTraceroute(::proto::dataflow::measures::Measures measures);
  // Counts the entry under key; at the bound, erases the oldest entry of key from list first.
  template <typename T, typename KeyOf>
  void admit(std::vector<T>& list, const Key& key, KeyOf keyOf);

  std::vector<::proto::wan_monitor_stats> _tunnel_stats;
  std::vector<::proto::wan_monitor_stats> _internet_stats;
  std::vector<::proto::dataflow::measures::Measures> _traceroutes;
  std::map<Key, std::size_t> counts_;
  bool warnedFull_ = false;
};

// The last-mile message of the report: tunnel entries first, then the internet path's, stamped
// with the identification. Fails, with the reason, for a report without statistics
// (EMPTY_REPORT), an account id 0 (ACCOUNT_ID_NOT_SET), an absent user id (USER_ID_NOT_SET) or an
// account, user or site id the message's 32-bit fields cannot hold (FILL_LAST_MILE_FAILED); all
// but the first log a warning on "comm". The message text is always empty.
CommResult<std::optional<::proto::tunnel_last_mile_info>> fillLastMileInfo(
    const Report& report, std::uint64_t deviceId, std::uint64_t accountId,
    const std::optional<std::string>& deviceName, std::optional<std::uint64_t> userId,
    std::optional<std::uint64_t> siteId);

// The report's traceroutes, stamped with the identification; empty when there is none, or when
// the account id is 0 or the user id absent (then an error on "comm").
ProbeMeasure fillTracerouteInfo(const Report& report, std::uint64_t deviceId,
                                std::uint64_t accountId,
                                const std::optional<std::string>& deviceName,
                                std::optional<std::uint32_t> popId,
                                std::optional<std::uint64_t> userId,
                                std::optional<std::uint64_t> siteId);

}  // namespace vesk::dem
