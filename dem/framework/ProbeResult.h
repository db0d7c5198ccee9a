// What one probe run yields: the measures of a traceroute, or the statistics of one destination;
// empty when the run has nothing to report. The framework copies and moves it only whole.
#pragma once

#include <optional>
#include <variant>

#include "notifications.pb.h"
#include "proto/dataflow/measures/measures.pb.h"

namespace vesk::dem {

using ProbeResult = std::optional<
    std::variant<::proto::dataflow::measures::Measures, ::proto::wan_monitor_dst_stats>>;

}  // namespace vesk::dem
