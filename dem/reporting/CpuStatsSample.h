// One reading of the aggregate CPU line of /proc/stat and the usage between two readings.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace vesk::perf {

struct CpuStats {
  // user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice
  std::array<std::uint64_t, 10> ticks{};
  bool valid = false;
};

// The first word (the line's label, not examined) and ten unsigned numbers; white space, line
// ends included, separates them. Invalid, with the error line on "hrdw", when any is missing.
CpuStats parseCpuStats(std::istream& in);
// parseCpuStats of the file; invalid with "Failed to open <path>" when it cannot be opened.
CpuStats collectCpuStats(const std::string& path);

// Percent busy between two readings: 0 when either is invalid or the totals are equal (a
// first reading, an idle interval too short to tick); nothing when a counter went backwards
// (the totals, or idle beyond the total: a CPU taken offline, a counter reset), never a wrapped
// value. Guest time is part of user time already and is not added to the total.
std::optional<double> cpuUsage(const CpuStats& previous, const CpuStats& current);

// The current and the previous reading.
class CpuStatsSample {
 public:
  explicit CpuStatsSample(std::string path) : path_(std::move(path)) {}
  // Takes a new reading; true when it and the one before are both valid.
  bool iterate();
  std::optional<double> usage() const { return cpuUsage(previous_, current_); }

 private:
  std::string path_;
  CpuStats previous_;
  CpuStats current_;
};

}  // namespace vesk::perf
