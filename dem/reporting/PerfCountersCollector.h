// CPU usage (id 1) from /proc/stat and memory usage (id 4) from /proc/meminfo.
#pragma once

#include <string>

#include "CounterCollector.h"
#include "CpuStatsSample.h"
#include "MemInfoSample.h"

namespace vesk::perf {

class PerfCountersCollector final : public CounterCollector {
 public:
  // procRoot: where "stat" and "meminfo" are read ("/proc"; tests point at fixtures).
  explicit PerfCountersCollector(const std::string& procRoot = "/proc");

  // A new CPU reading, then a memory read; a failure of one does not stop the other.
  void iterateCounters() override;
  void addCounter(std::int32_t id) override { addSupportedCounter(id); }
  // 1: busy percent between the last two CPU readings (0 after the first); 4: memory in use.
  // Nothing where the readings give no figure (see cpuUsage and MemInfoSample::usage).
  std::optional<CounterValue> getCounter(std::int32_t id) override;
  bool supportedCounter(std::int32_t id) override {
    return supportedAmong(id, kCpuUsage, kMemoryUsage);
  }

 private:
  CpuStatsSample cpu_;
  MemInfoSample memory_;
};

}  // namespace vesk::perf
