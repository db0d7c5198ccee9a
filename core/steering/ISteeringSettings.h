// What steering reads of its configuration (ISteeringSettings) and, for the periodic PoP
// selection, of the tunnel it runs beside (ISteeringRuntimeArgs). The library context answers
// the settings at connect time; the PoP selection answers them from its own copy.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "formation.h"
#include "utils/base/vesk_addr.h"

struct device_info;

class ISteeringSettings {
 public:
  virtual ~ISteeringSettings() = default;

  virtual formation_t formation() const = 0;
  virtual const char* workFolder() const = 0;
  // The CA bundle or folder for downloads; null for the configured default.
  virtual const char* caPath() const = 0;
  virtual bool allowTcpConnection() const = 0;
  // Asked only when TCP is allowed.
  virtual bool forceTcpConnection() const = 0;
  // The geolocation request's user agent into a buffer of size bytes.
  virtual void clientGeoinfoUserAgent(char* buffer, int size) const = 0;
  virtual uint32_t segmentId() const = 0;
  virtual const char* segmentUuid() const = 0;
  virtual const char* segmentUrlOverride() const = 0;
  virtual const char* geoinfoUrl() const = 0;
  virtual const char* countryLimitationsUrl() const = 0;
  virtual bool forceSegmentUpdate() const = 0;
  virtual uint32_t segmentUpdateIntervalMinutes() const = 0;
  // With adaptive set, the interval may depend on the network type.
  virtual uint32_t geoinfoUpdateIntervalMinutes(bool adaptive) const = 0;
  virtual uint32_t countryLimitationsUpdateIntervalMinutes() const = 0;
  virtual uint32_t fixedRtt() const = 0;
  virtual uint32_t countryPrioritiseMaxRtt() const = 0;
  virtual uint32_t countryPreferredMaxRttDiff() const = 0;
  virtual uint32_t candidatesPerLocation() const = 0;
  virtual uint32_t numCandidates() const = 0;
  virtual uint32_t numCandidatesUsa() const = 0;
  virtual int8_t distanceWeight0To100() const = 0;
  virtual uint32_t penaltyMsToDistanceKm() const = 0;
  virtual bool enableExternalGeoinfoServer() const = 0;
  virtual bool checkPopGeoResponse() const = 0;
  virtual uint8_t probeRetries() const = 0;
  virtual uint8_t udpCandidatesBeforeTcpFallback() const = 0;
  virtual int32_t reconnectDistanceKm() const = 0;
  // The device record (owned elsewhere, may be null).
  virtual const device_info* deviceInfo() const = 0;
  virtual int32_t networkType() const = 0;
  virtual bool testOnly() const = 0;
  virtual const char* reportPath() const = 0;
  // Never null.
  virtual nat64_args* nat64Args() const = 0;
  // Countries whose primary and secondary probe ports are swapped.
  virtual const std::unordered_set<std::string>& dtlsPortSwapCountries() const = 0;
  virtual bool isSaPopSelectionFlow() const = 0;
};

// A socket address with a flag that says whether it is set.
struct steering_local_address {
  sockaddr_storage address;  // 128 bytes
  bool present;
};

class ISteeringRuntimeArgs {
 public:
  virtual uint32_t accountId() const = 0;
  // The user id in the low 32 bits and its presence flag above them.
  virtual uint64_t userId() const = 0;
  virtual uint16_t primaryPort() const = 0;
  virtual uint16_t secondaryPort() const = 0;
  virtual steering_local_address localAddress() const = 0;
  virtual ~ISteeringRuntimeArgs() = default;
};
