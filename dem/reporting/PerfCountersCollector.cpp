#include "PerfCountersCollector.h"

#include "DemLog.h"

namespace vesk::perf {

PerfCountersCollector::PerfCountersCollector(const std::string& procRoot)
    : cpu_(procRoot + "/stat"), memory_(procRoot + "/meminfo") {}

void PerfCountersCollector::iterateCounters() {
  if (!cpu_.iterate()) DEM_LOG(dem::kHardwareLogger, info, "cpuStatSample.iterate() failed");
  if (!memory_.iterate()) DEM_LOG(dem::kHardwareLogger, info, "_memInfoSample.iterate() failed");
}

std::optional<CounterValue> PerfCountersCollector::getCounter(std::int32_t id) {
  if (!supportedCounter(id)) return std::nullopt;
  const std::optional<double> usage = id == kCpuUsage ? cpu_.usage() : memory_.usage();
  if (!usage) return std::nullopt;
  return CounterValue{*usage};
}

}  // namespace vesk::perf
