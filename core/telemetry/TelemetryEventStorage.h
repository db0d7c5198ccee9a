// The telemetry report under construction: one ClientNotifications header that describes the
// client, device, PoP, state and user, the events recorded since the last upload, the
// anti-tamper and SDP user information that every upload carries, and the client statistics.
// The telemetry manager owns one for its life and calls it only under its lock; the storage
// has no lock of its own.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClientRecords.h"
#include "TelemetryEvent.h"
#include "client_notifications.pb-c.h"
#include "vesk-log.h"
#include "vesk-telemetry-records.h"

namespace vesk::vesklib {

class TelemetryEventStorage {
 public:
  explicit TelemetryEventStorage(const log_desc* log);
  TelemetryEventStorage(const TelemetryEventStorage&) = delete;
  TelemetryEventStorage& operator=(const TelemetryEventStorage&) = delete;
  ~TelemetryEventStorage();

  // The report header. The manager writes the client, device, account, mode and state fields
  // directly; texts it points at must outlive the storage's use of them. user_info and
  // client_anti_tamper_info always point at the storage's own records.
  Proto__ClientNotifications__ClientNotifications& notification() { return notification_; }
  const Proto__ClientNotifications__ClientNotifications& notification() const {
    return notification_;
  }

  // address: the 32-bit word of the PoP's in_addr; 0 removes the PoP address.
  void setPopIp(uint32_t address);
  // A null name removes the PoP name; the id is always stored.
  void setServerInfo(const char* name, uint32_t id);
  // Keeps a copy as the upload's error detail; a legacy code other than 0 becomes
  // latest_error. Null removes both.
  void setClientError(const Proto__ClientNotifications__ClientErrors* errors);

  // The first byte of the SDP user information (local split tunnel); null removes it.
  void setSdpUserInfo(const uint8_t* local_split_tunnel);
  void setNumOfSdpUsers(uint32_t n);
  void setTotalNumOfSdpUsers(uint32_t n);

  // Statistic id -> value, created empty on first use.
  std::map<int32_t, uint64_t>& clientStats();

  // Each returns whether the stored state changed; null removes the values.
  bool setAntiTamperProtectLevel(const vesk_telemetry_antitamper_protect_level* level);
  bool setAntiTamperCrashCount(uint32_t count);
  bool setAntiTamperError(const vesk_telemetry_antitamper_error* error);
  const pbs::ClientAntiTamperInfo& antiTamperInfo() const { return anti_tamper_; }

  void addEvent(std::unique_ptr<TelemetryEvent> event);
  size_t eventCount() const { return events_.size(); }
  // Drops the oldest event with what it owns; nothing when there is none.
  void dropOldestEvent();

  // Drops the events with what they own, the error detail and the statistics; the client,
  // PoP, state, user and anti-tamper facts stay.
  void clear();

  // The packed report; the storage is unchanged (the caller clears it after the upload).
  std::vector<uint8_t> packData();

 private:
  const log_desc* log_;
  Proto__ClientNotifications__ClientNotifications notification_;
  std::list<std::unique_ptr<TelemetryEvent>> events_;                 // oldest first
  std::vector<Proto__ClientNotifications__ClientEvent*> event_ptrs_;  // only while packing
  pbs::ClientError error_;
  std::string pop_ip_text_;
  std::string pop_name_;
  pbs::ClientUserInfo user_info_;
  std::optional<pbs::ClientStats> stats_;
  pbs::ClientAntiTamperInfo anti_tamper_;
};

}  // namespace vesk::vesklib
