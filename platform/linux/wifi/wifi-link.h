// The Wi-Fi link of the device: one synchronous nl80211 query for the wireless interface, the
// access point it is associated with and the station's signal; and a window of signal samples
// that classifies the link as poor, fair or good with hysteresis. Neither is thread-safe: each
// instance belongs to one thread (the Wi-Fi sampler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

struct nl_msg;

namespace vesk {

// Where the query reports its problems; the program that links it installs its own (network
// health's log, the monitoring daemon's "hrdw" logger), else the lines go to the "wifi"
// channel at debug. The query always passes level index 1.
using wifi_log_fn = void (*)(int level_index, const char* text);
void wifi_set_log(wifi_log_fn log);

// The record one query fills; the caller zero-initialises it.
struct Nl80211LinkQuery {
  char interfaceName[32];
  int interfaceIndex;
  int signal;     // dBm
  char ssid[33];  // up to 32 bytes, NUL-terminated
  int ssidError;  // 1 when the access point announced an SSID longer than 32 bytes
  uint8_t bssid[6];
  char bssidText[18];  // "aa:bb:cc:dd:ee:ff"

  // 0, or a negative errno value; the record may hold partial data on failure.
  int query();

  // The valid-message handlers of the three requests (interface dump, scan dump, station),
  // each filling this record from one reply; arg is the record.
  static int onInterface(nl_msg* message, void* arg);
  static int onScan(nl_msg* message, void* arg);
  static int onStation(nl_msg* message, void* arg);
};

// Finds the SSID element (id 0) in a BSS's information elements. Returns true with ssid filled
// (NUL-terminated) when one of at most 32 bytes is found; sets *too_long for a longer one.
bool wifi_ssid_from_elements(const uint8_t* elements, size_t length, char (&ssid)[33],
                             bool* too_long);

struct WifiSignalConfig {
  double poorThreshold = -75.0;  // dBm
  double hysteresis = 3.0;       // dB
  int windowSeconds = 8;
};

enum WifiQuality : int { kWifiUnknown = 0, kWifiPoor = 1, kWifiFair = 2, kWifiGood = 3 };

class WifiSignalWindow {
 public:
  explicit WifiSignalWindow(const WifiSignalConfig& config);

  // Takes effect at the next evaluation.
  void setConfig(const WifiSignalConfig& config);
  // time: nanoseconds of the monotonic clock.
  void addSample(int64_t time, double signalDbm);
  // Drops samples older than the window and reclassifies.
  void evaluate(int64_t now);
  // The mean of the samples now held; none when empty. Drops nothing.
  std::optional<double> average() const;
  void reset();
  int quality() const { return quality_; }

 private:
  double poorThreshold_;
  double hysteresis_;
  int windowSeconds_;
  std::deque<std::pair<double, int64_t>> samples_;  // (dBm, time), oldest first
  int quality_ = kWifiUnknown;
};

// "poor", "fair", "good", or "unknown" for any other value.
const char* wifiQualityName(int quality);

}  // namespace vesk
