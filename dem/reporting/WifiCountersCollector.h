// The Wi-Fi signal (id 5, dBm) and SSID (id 6) of the associated access point, from one nl80211
// link query per sample; and wifi_log, this daemon's sink for the query's lines.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CounterCollector.h"
#include "wifi-link.h"

namespace vesk::perf {

// The query's lines on "hrdw" (function name "wifi_log"): level index 0 info, 1 error, 2 debug;
// any other index at debug.
void wifi_log(int levelIndex, const char* text);

class WifiCountersCollector final : public CounterCollector {
 public:
  // Fills a zeroed record; 0 on success, as Nl80211LinkQuery::query.
  using LinkQuery = std::function<int(Nl80211LinkQuery&)>;

  // Installs wifi_log as the query's sink. query: the nl80211 query unless a test gives another.
  explicit WifiCountersCollector(LinkQuery query = {});

  void iterateCounters() override;
  void addCounter(std::int32_t id) override { addSupportedCounter(id); }
  std::optional<CounterValue> getCounter(std::int32_t id) override;
  bool supportedCounter(std::int32_t id) override {
    return supportedAmong(id, kWifiSignal, kWifiSsid);
  }

 private:
  struct Sample {
    std::string ssid;
    double signal = 0;  // dBm
  };
  LinkQuery query_;
  std::optional<Sample> sample_;
};

}  // namespace vesk::perf
