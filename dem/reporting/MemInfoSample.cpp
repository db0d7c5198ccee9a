#include "MemInfoSample.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "DemLog.h"

namespace vesk::perf {

MemInfoEntries memInfoEntries() {
  return {MemInfoEntry{"MemTotal:"}, MemInfoEntry{"MemAvailable:"}};
}

bool parseMemInfo(std::istream& in, MemInfoEntries& entries) {
  std::map<std::string, std::pair<std::uint64_t, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream row(line);
    std::string key;
    std::uint64_t value = 0;
    if (!(row >> key >> value)) {
      DEM_LOG(dem::kHardwareLogger, err, "Error parsing /proc/meminfo row");
      return false;
    }
    std::string unit;
    row >> unit;
    rows[key] = {value, unit};
  }
  for (MemInfoEntry& entry : entries) {
    const auto found = rows.find(entry.key);
    if (found == rows.end()) {
      DEM_LOG(dem::kHardwareLogger, err, "Missing key from parsed /proc/meminfo: {}", entry.key);
      return false;
    }
    entry.value = found->second.first;
    entry.unit = found->second.second;
  }
  return true;
}

bool readMemInfo(const std::string& path, MemInfoEntries& entries) {
  std::ifstream in(path);
  if (!in.is_open()) {
    DEM_LOG(dem::kHardwareLogger, err, "Failed to open {}", path);
    return false;
  }
  return parseMemInfo(in, entries);
}

std::optional<double> memoryUsage(const MemInfoEntries& entries) {
  const std::uint64_t total = entries[0].value;
  const std::uint64_t available = entries[1].value;
  if (total == 0) return std::nullopt;
  // In double: an available figure above the total is 0 % used, not a wrapped difference.
  const double used = static_cast<double>(total) - static_cast<double>(available);
  return std::clamp(100.0 * used / static_cast<double>(total), 0.0, 100.0);
}

bool MemInfoSample::iterate() {
  const bool ok = readMemInfo(path_, entries_);
  read_ = read_ || ok;
  return ok;
}

std::optional<double> MemInfoSample::usage() const {
  if (!read_) return std::nullopt;
  return memoryUsage(entries_);
}

}  // namespace vesk::perf
