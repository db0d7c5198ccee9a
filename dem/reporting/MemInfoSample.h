// MemTotal and MemAvailable from /proc/meminfo and the memory usage they give.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace vesk::perf {

struct MemInfoEntry {
  std::string key;  // with its trailing ':'
  std::uint64_t value = 0;
  std::string unit;  // empty when the row has none
};

using MemInfoEntries = std::array<MemInfoEntry, 2>;  // "MemTotal:", "MemAvailable:"

MemInfoEntries memInfoEntries();

// Reads every row (key, number, optional unit; empty lines skipped, a later row of a key wins),
// then fills the entries in order. False with an error line on "hrdw" for a row without a
// number (entries untouched) or a missing key (the entries before it filled).
bool parseMemInfo(std::istream& in, MemInfoEntries& entries);
// parseMemInfo of the file; false with "Failed to open <path>" when it cannot be opened.
bool readMemInfo(const std::string& path, MemInfoEntries& entries);

// Percent of MemTotal not available, in 0..100; nothing for a MemTotal of 0.
std::optional<double> memoryUsage(const MemInfoEntries& entries);

class MemInfoSample {
 public:
  explicit MemInfoSample(std::string path) : path_(std::move(path)) {}
  bool iterate();
  // Nothing before the first complete read: the entries hold no measurement yet.
  std::optional<double> usage() const;

 private:
  std::string path_;
  MemInfoEntries entries_ = memInfoEntries();
  bool read_ = false;
};

}  // namespace vesk::perf
