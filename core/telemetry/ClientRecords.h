// Owning wrappers of the flat records the telemetry report keeps by value: the error detail,
// the SDP user information, the anti-tamper state and the client statistics. Each embeds its
// record, resets it with the generated initialiser, and copies, moves and swaps it field by
// field with its presence flags. The records are written for a known number of fields (listed
// in storageRecordShapes(), checked against the descriptors by a unit test).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "ExtraDataUtils.h"
#include "client_notifications.pb-c.h"

namespace vesk::vesklib::pbs {

// A record whose fields are all numbers, enumerations or flags: copying the struct copies every
// value and presence flag, and nothing is owned.
template <typename Record, void (*Init)(Record*)>
class ScalarRecord {
 public:
  ScalarRecord() { reset(); }
  ScalarRecord(const ScalarRecord&) = default;
  ScalarRecord& operator=(const ScalarRecord&) = default;
  explicit ScalarRecord(const Record& record) : record_(record) {}

  void reset() { Init(&record_); }
  Record& get() { return record_; }
  const Record& get() const { return record_; }
  Record* ptr() { return &record_; }
  void swap(ScalarRecord& other) noexcept { std::swap(record_, other.record_); }

 private:
  Record record_;
};

using ClientError = ScalarRecord<Proto__ClientNotifications__ClientErrors,
                                 proto__client_notifications__client_errors__init>;
using ClientUserInfo = ScalarRecord<Proto__ClientNotifications__ClientUserInfo,
                                    proto__client_notifications__client_user_info__init>;
using ClientAntiTamperProtectState = ScalarRecord<Proto__ClientAntiTamper__ProtectState,
                                                  proto__client_anti_tamper__protect_state__init>;
using ClientAntiTamperError = ScalarRecord<Proto__ClientAntiTamper__AntiTamperError,
                                           proto__client_anti_tamper__anti_tamper_error__init>;

// The anti-tamper information of an upload with its own protection-state and error records,
// which its curr_protect_state and curr_error always point at.
class ClientAntiTamperInfo {
 public:
  ClientAntiTamperInfo() { reset(); }
  ClientAntiTamperInfo(const ClientAntiTamperInfo& other) { *this = other; }
  ClientAntiTamperInfo& operator=(const ClientAntiTamperInfo& other);
  void swap(ClientAntiTamperInfo& other) noexcept;

  void reset();
  Proto__ClientAntiTamper__AntiTamperInfo& get() { return info_; }
  const Proto__ClientAntiTamper__AntiTamperInfo& get() const { return info_; }
  Proto__ClientAntiTamper__AntiTamperInfo* ptr() { return &info_; }
  ClientAntiTamperProtectState& protectState() { return protect_state_; }
  const ClientAntiTamperProtectState& protectState() const { return protect_state_; }
  ClientAntiTamperError& error() { return error_; }
  const ClientAntiTamperError& error() const { return error_; }

 private:
  void link();

  Proto__ClientAntiTamper__AntiTamperInfo info_;
  ClientAntiTamperProtectState protect_state_;
  ClientAntiTamperError error_;
};

// Client statistics by id, and the item records built from them for packing.
class ClientStats {
 public:
  ClientStats() { reset(); }
  ClientStats(const ClientStats& other) : values_(other.values_) { reset(); }
  ClientStats& operator=(const ClientStats& other);

  void reset();
  std::map<int32_t, uint64_t>& values() { return values_; }
  const std::map<int32_t, uint64_t>& values() const { return values_; }
  // Builds one item per statistic, in ascending id order, and returns the message that points
  // at them; valid until the next call or a change of the values.
  Proto__ClientNotifications__ClientStats* buildMessage();

 private:
  Proto__ClientNotifications__ClientStats stats_;
  std::map<int32_t, uint64_t> values_;
  std::vector<Proto__ClientNotifications__ClientStatsItem> items_;
  std::vector<Proto__ClientNotifications__ClientStatsItem*> item_ptrs_;
};

std::span<const RecordShape> storageRecordShapes();

// An error record as the collectors' hooks make it: general_error ERR_SET and one code, the
// legacy one, or the PoP's registration result when veskd_code is not 0.
Proto__ClientNotifications__ClientErrors errorRecord(uint32_t legacy_code, int veskd_code = 0);

// What an event keeps of an error record that has general_error: the legacy code (which
// becomes the event's error_code) and the PoP's code (which makes error_code 0), each when not
// 0, with general_error. False, and nothing set, when it holds neither code.
bool copyEventErrors(const Proto__ClientNotifications__ClientErrors& errors,
                     Proto__ClientNotifications__ClientErrors& copy,
                     Proto__ClientNotifications__ClientEvent& event);

// The number of an error code of either sign; the report carries numbers.
uint32_t errorNumber(int code);

}  // namespace vesk::vesklib::pbs
