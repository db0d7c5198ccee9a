// The /proc readers of the hardware counters on any file contents: the input up to its first NUL
// byte as /proc/stat, the rest as /proc/meminfo. A reading is valid with its ten numbers or
// invalid with none; a usage, when there is one, is a finite percentage; a refused memory file
// changes no entry but the ones before a missing key.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "CpuStatsSample.h"
#include "MemInfoSample.h"
#include "fuzz_support.h"

namespace {

void check_percent(const std::optional<double>& usage) {
  if (usage && !(std::isfinite(*usage) && *usage >= 0 && *usage <= 100)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [stat, meminfo] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));

  std::istringstream statIn{std::string(stat)};
  const vesk::perf::CpuStats reading = vesk::perf::parseCpuStats(statIn);
  if (!reading.valid) {
    for (std::uint64_t ticks : reading.ticks) {
      if (ticks != 0) abort();
    }
  }
  vesk::perf::CpuStats base;
  base.valid = true;
  base.ticks = {1000, 10, 300, 5000, 20, 0, 7, 0, 0, 0};
  check_percent(vesk::perf::cpuUsage(base, reading));
  check_percent(vesk::perf::cpuUsage(reading, base));
  check_percent(vesk::perf::cpuUsage(reading, reading));

  vesk::perf::MemInfoEntries entries = vesk::perf::memInfoEntries();
  entries[0].value = 8000000;
  entries[1].value = 2000000;
  const vesk::perf::MemInfoEntries before = entries;
  std::istringstream memIn{std::string(meminfo)};
  const bool ok = vesk::perf::parseMemInfo(memIn, entries);
  if (entries[0].key != "MemTotal:" || entries[1].key != "MemAvailable:") abort();
  if (!ok && entries[1].value != before[1].value) abort();
  check_percent(vesk::perf::memoryUsage(entries));
  return 0;
}
