/*
 * Runs one link query per sample and keeps its outcome for later reads. While the query runs, a
 * thread-local pointer diverts its log lines into a local list, so they can be compared with the
 * previous run's before being written. getCounter runs no query: it reads what the last
 * iterateCounters left.
 */
#include "WifiCountersCollector.h"

#include <cstring>
#include <utility>

#include "DemLog.h"

namespace vesk::perf {

namespace {

// The lines of the query under way on this thread, when a collector gathers them.
thread_local std::vector<std::pair<int, std::string>>* gathered = nullptr;

void logAt(int levelIndex, const std::string& text, bool repeated) {
  if (repeated) {
    DEM_LOG(dem::kHardwareLogger, trace, "{}", text);
    return;
  }
  switch (levelIndex) {
    case 0:
      DEM_LOG(dem::kHardwareLogger, info, "{}", text);
      break;
    case 1:
      DEM_LOG(dem::kHardwareLogger, err, "{}", text);
      break;
    default:
      DEM_LOG(dem::kHardwareLogger, debug, "{}", text);
      break;
  }
}

}  // namespace

void wifi_log(int levelIndex, const char* text) {
  if (gathered != nullptr) {
    gathered->emplace_back(levelIndex, text);
    return;
  }
  logAt(levelIndex, text, false);
}

WifiCountersCollector::WifiCountersCollector(LinkQuery query) : query_(std::move(query)) {
  if (!query_) query_ = [](Nl80211LinkQuery& record) { return record.query(); };
  wifi_set_log(&wifi_log);
}

void WifiCountersCollector::iterateCounters() {
  Nl80211LinkQuery record{};
  QueryLines lines;
  gathered = &lines;
  int result = 0;
  try {
    result = query_(record);
  } catch (...) {
    // The list is local to this call, so a pointer left set would have the next wifi_log on this
    // thread write into a destroyed vector. The previous sample and lines stay as they were.
    gathered = nullptr;
    throw;
  }
  gathered = nullptr;
  const bool failed = result != 0;
  // Outcome and lines must both match, in order. On the first pass a failure without lines still
  // differs, since lastFailed_ starts false.
  const bool repeated = failed == lastFailed_ && lines == lastLines_;
  for (const auto& [levelIndex, text] : lines) logAt(levelIndex, text, repeated);
  lastLines_ = std::move(lines);
  lastFailed_ = failed;
  if (failed) {
    // Without this, getCounter would keep returning the last good reading after the link is lost.
    sample_.reset();
    if (repeated) {
      DEM_LOG(dem::kHardwareLogger, trace, "failed to get Wifi Counters");
    } else {
      DEM_LOG(dem::kHardwareLogger, debug, "failed to get Wifi Counters");
    }
    return;
  }
  // The record's SSID is terminated inside its field; a query that left it unterminated gives
  // at most the field's bytes.
  sample_ = Sample{std::string(record.ssid, strnlen(record.ssid, sizeof(record.ssid))),
                   static_cast<double>(record.signal)};
}

std::optional<CounterValue> WifiCountersCollector::getCounter(std::int32_t id) {
  if (!supportedCounter(id) || !sample_) return std::nullopt;
  if (id == kWifiSsid) return CounterValue{sample_->ssid};
  return CounterValue{sample_->signal};
}

}  // namespace vesk::perf
