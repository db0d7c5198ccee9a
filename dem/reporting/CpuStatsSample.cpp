#include "CpuStatsSample.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "DemLog.h"

namespace vesk::perf {

namespace {
// Wide enough for the difference of any two 64-bit readings and the sum of eight of them.
__extension__ using Wide = __int128;
}  // namespace

CpuStats parseCpuStats(std::istream& in) {
  CpuStats stats;
  std::string label;
  in >> label;
  for (std::uint64_t& ticks : stats.ticks) in >> ticks;
  if (!in) {
    DEM_LOG(dem::kHardwareLogger, err, "Error in file stream during parsing of /proc/stat");
    return CpuStats{};
  }
  stats.valid = true;
  return stats;
}

CpuStats collectCpuStats(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    DEM_LOG(dem::kHardwareLogger, err, "Failed to open {}", path);
    return CpuStats{};
  }
  return parseCpuStats(in);
}

std::optional<double> cpuUsage(const CpuStats& previous, const CpuStats& current) {
  if (!previous.valid || !current.valid) return 0.0;
  // Differences of each counter, signed and wide enough for any two 64-bit readings: a counter
  // that went backwards gives a negative difference, never a wrapped one.
  const auto delta = [&](std::size_t i) {
    return static_cast<Wide>(current.ticks[i]) - static_cast<Wide>(previous.ticks[i]);
  };
  Wide total = 0;
  for (std::size_t i = 0; i < 8; ++i) total += delta(i);
  const Wide idle = delta(3) + delta(4);
  if (total == 0) return 0.0;
  if (total < 0 || idle < 0 || idle > total) return std::nullopt;
  const double usage = 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
  return std::clamp(usage, 0.0, 100.0);
}

bool CpuStatsSample::iterate() {
  previous_ = std::exchange(current_, collectCpuStats(path_));
  return previous_.valid && current_.valid;
}

}  // namespace vesk::perf
