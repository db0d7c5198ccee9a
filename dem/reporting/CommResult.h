// The outcome of every communication step of the monitoring daemon (one HTTP exchange, a
// configuration fetch, a report send): a value, the failure's reason when the step failed, and
// its text. A success has no reason and an empty message; a step may also end with a false value
// and no reason (nothing new, a cancelled send), which telemetry does not count as a failure.
#pragma once

#include <optional>
#include <string>

#include "dem_endpoint_telemetry.pb.h"

namespace vesk::dem {

using DemFailureReason = ::proto::dem_endpoint_telemetry::DemFailureReason;

template <typename T, typename E = DemFailureReason>
struct CommResult {
  T value{};
  std::optional<E> failureReason;
  std::string message;

  bool operator==(const CommResult&) const = default;
};

}  // namespace vesk::dem
