#include "WifiCountersCollector.h"

#include <cstring>
#include <utility>

#include "DemLog.h"

namespace vesk::perf {

void wifi_log(int levelIndex, const char* text) {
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

WifiCountersCollector::WifiCountersCollector(LinkQuery query) : query_(std::move(query)) {
  if (!query_) query_ = [](Nl80211LinkQuery& record) { return record.query(); };
  wifi_set_log(&wifi_log);
}

void WifiCountersCollector::iterateCounters() {
  Nl80211LinkQuery record{};
  if (query_(record) != 0) {
    sample_.reset();
    DEM_LOG(dem::kHardwareLogger, debug, "failed to get Wifi Counters");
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
