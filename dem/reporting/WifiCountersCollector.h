// The Wi-Fi signal (id 5, dBm) and SSID (id 6) of the associated access point, from one nl80211
// link query per sample; and wifi_log, this daemon's sink for the query's lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CounterCollector.h"
#include "wifi-link.h"

namespace vesk::perf {

// The query's lines on "hrdw" (function name "wifi_log"): level index 0 info, 1 error, 2 debug;
// any other index at debug. During a collector's query they are gathered for it instead.
void wifi_log(int levelIndex, const char* text);

class WifiCountersCollector final : public CounterCollector {
 public:
  // Fills a zeroed record; 0 on success, as Nl80211LinkQuery::query.
  using LinkQuery = std::function<int(Nl80211LinkQuery&)>;

  // Installs wifi_log as the query's sink. query: the nl80211 query unless a test gives another.
  explicit WifiCountersCollector(LinkQuery query = {});

  // One query a sample. What the query says, and that it failed, is logged at its levels when
  // it differs from what the previous sample's query said, and at trace level while it repeats:
  // a machine without Wi-Fi says so once, not once a second.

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
  using QueryLines = std::vector<std::pair<int, std::string>>;  // level index, text

  LinkQuery query_;
  std::optional<Sample> sample_;
  QueryLines lastLines_;     // what the previous query said
  bool lastFailed_ = false;  // whether it failed
};

}  // namespace vesk::perf
