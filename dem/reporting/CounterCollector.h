// The OS counters behind the hardware metrics, answered by number: 1 CPU usage and 4 memory usage
// (percent, doubles), 5 the Wi-Fi signal (dBm, a double) and 6 the Wi-Fi SSID (text). Ids 0 to 7
// are valid; 0, 2, 3 and 7 are answered by no collector. A collector samples on
// iterateCounters() and getCounter() reads what the last sample left. None of them locks: the
// hardware-metrics action iterates and reads one after the other on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vesk::perf {

inline constexpr std::int32_t kCpuUsage = 1;
inline constexpr std::int32_t kMemoryUsage = 4;
inline constexpr std::int32_t kWifiSignal = 5;
inline constexpr std::int32_t kWifiSsid = 6;

// The alternatives in the order peers of the interface know them; the collectors here give only
// text and doubles.
using CounterValue = std::variant<std::int32_t, std::uint32_t, float, std::string, double>;

class CounterCollector {
 public:
  virtual ~CounterCollector() = default;
  virtual void iterateCounters() = 0;
  virtual void addCounter(std::int32_t id) = 0;
  virtual std::optional<CounterValue> getCounter(std::int32_t id) = 0;
  virtual bool supportedCounter(std::int32_t id) = 0;

  // What the owners asked for; getCounter does not depend on it.
  const std::set<std::int32_t>& requestedCounters() const { return counters_; }

 protected:
  // The leaf collectors' addCounter: records the id when supportedCounter() takes it.
  void addSupportedCounter(std::int32_t id) {
    if (supportedCounter(id)) counters_.insert(id);
  }
  // The leaf collectors' supportedCounter: true for the given ids; false for any other, with the
  // debug line "Invalid counter <id>" on "hrdw" for one outside 0..7.
  static bool supportedAmong(std::int32_t id, std::int32_t first, std::int32_t second);

 private:
  std::set<std::int32_t> counters_;
};

// Asks its collectors in list order; the first answer wins.
class CompositeCounterCollector final : public CounterCollector {
 public:
  explicit CompositeCounterCollector(std::vector<std::unique_ptr<CounterCollector>> collectors);

  void iterateCounters() override;
  void addCounter(std::int32_t id) override;
  std::optional<CounterValue> getCounter(std::int32_t id) override;
  bool supportedCounter(std::int32_t id) override;

 private:
  std::vector<std::unique_ptr<CounterCollector>> collectors_;
};

}  // namespace vesk::perf
