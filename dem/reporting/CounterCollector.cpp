/*
 * Holds the id check that leaf collectors share, and a composite that passes sampling and
 * registration on to each of its collectors but stops at the first one that answers a query.
 */
#include "CounterCollector.h"

#include <utility>

#include "DemLog.h"

namespace vesk::perf {

bool CounterCollector::supportedAmong(std::int32_t id, std::int32_t first, std::int32_t second) {
  if (id < 0 || id > 7) {
    DEM_LOG(dem::kHardwareLogger, debug, "Invalid counter {}", id);
    return false;
  }
  return id == first || id == second;
}

CompositeCounterCollector::CompositeCounterCollector(
    std::vector<std::unique_ptr<CounterCollector>> collectors)
    : collectors_(std::move(collectors)) {}

void CompositeCounterCollector::iterateCounters() {
  for (const auto& collector : collectors_) collector->iterateCounters();
}

// The composite records nothing itself, so its own requestedCounters() stays empty; the ids are
// kept by the collectors below it.
void CompositeCounterCollector::addCounter(std::int32_t id) {
  for (const auto& collector : collectors_) collector->addCounter(id);
}

std::optional<CounterValue> CompositeCounterCollector::getCounter(std::int32_t id) {
  for (const auto& collector : collectors_) {
    if (std::optional<CounterValue> value = collector->getCounter(id)) return value;
  }
  return std::nullopt;
}

bool CompositeCounterCollector::supportedCounter(std::int32_t id) {
  for (const auto& collector : collectors_) {
    if (collector->supportedCounter(id)) return true;
  }
  return false;
}

}  // namespace vesk::perf
