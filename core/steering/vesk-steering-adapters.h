// What a tunnel creation's steering reads of the library context: its settings, answered from
// the context's creation arguments and library settings at each call
// (VeskContexSteeringSettings), and its phase reports and sleeps, which go to the daemon's
// callbacks and the context's cancellable sleep (VeskContextSteeringCallbacks). Both borrow the
// context and live no longer than the steering run they serve.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "ISteeringCallbacks.h"
#include "ISteeringSettings.h"
#include "SteeringArgs.h"
#include "device-info.h"

struct VeskContext;

// The connect-time id under which steering's sleeps are counted.
constexpr int VESK_SLEEP_REASON_STEERING = 36;

// The OS name of a device record's OS type, as the user agent carries it.
const char* steering_os_name(int32_t os_type);

// The geolocation refresh interval in minutes: the general setting, or with adaptive set the
// setting of the network type (1 Wi-Fi, 2 cellular; the general one for any other).
uint32_t context_geoinfo_update_interval_minutes(const VeskContext* context, bool adaptive,
                                                 int32_t network_type);

// Whether the connection cache keeps the network's geolocation ("geoinfo_enabled", or the
// account's value "geoinfo_enabled_gp" while the first is -1).
bool context_connection_cache_geoinfo_enabled(const VeskContext* context);

class VeskContexSteeringSettings final : public ISteeringSettings {
 public:
  explicit VeskContexSteeringSettings(VeskContext* context) : context_(context) {}

  formation_t formation() const override;
  const char* workFolder() const override;
  const char* caPath() const override;
  bool allowTcpConnection() const override;
  bool forceTcpConnection() const override;
  // "vesk-sdp-client/<version>-<os>"; nothing is written when the device record could not be
  // had.
  void clientGeoinfoUserAgent(char* buffer, int size) const override;
  uint32_t segmentId() const override;
  const char* segmentUuid() const override;
  const char* segmentUrlOverride() const override;
  const char* geoinfoUrl() const override;
  const char* countryLimitationsUrl() const override;
  bool forceSegmentUpdate() const override;
  uint32_t segmentUpdateIntervalMinutes() const override;
  uint32_t geoinfoUpdateIntervalMinutes(bool adaptive) const override;
  uint32_t countryLimitationsUpdateIntervalMinutes() const override;
  uint32_t fixedRtt() const override;
  uint32_t countryPrioritiseMaxRtt() const override;
  uint32_t countryPreferredMaxRttDiff() const override;
  uint32_t candidatesPerLocation() const override;
  uint32_t numCandidates() const override;
  uint32_t numCandidatesUsa() const override;
  // 0 to 100; a stored value above 100 reads as the default.
  int8_t distanceWeight0To100() const override;
  uint32_t penaltyMsToDistanceKm() const override;
  bool enableExternalGeoinfoServer() const override;
  bool checkPopGeoResponse() const override;
  uint8_t probeRetries() const override;
  uint8_t udpCandidatesBeforeTcpFallback() const override;
  int32_t reconnectDistanceKm() const override;
  const device_info* deviceInfo() const override;
  int32_t networkType() const override;
  bool testOnly() const override;
  const char* reportPath() const override;
  nat64_args* nat64Args() const override;
  const std::unordered_set<std::string>& dtlsPortSwapCountries() const override;
  bool isSaPopSelectionFlow() const override { return false; }

 private:
  // The context's device record, fetched through the daemon's callback the first time it is
  // needed; false when that fetch failed.
  bool fetchDeviceInfo() const;

  VeskContext* context_;
  mutable device_info device_{};
  mutable bool fetched_ = false;
  mutable bool device_ok_ = false;
  std::unordered_set<std::string> port_swap_countries_;  // none in this client
};

class VeskContextSteeringCallbacks final : public IPhaseReport, public ICancellableSleep {
 public:
  explicit VeskContextSteeringCallbacks(VeskContext* context) : context_(context) {}

  // A phase opens: the daemon's steering-phase slot; it closes: the steering-progress slot.
  void beginPhase(const char* name) override;
  void endPhase() override;
  // True when the time ran out, false when the context was asked to stop.
  bool sleep(uint32_t seconds) override;

 private:
  VeskContext* context_;
};
