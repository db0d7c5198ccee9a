/*
 * Builds one ClientNotifications message whose pointers lead to texts and records held by the same
 * object. Setters store a value together with its has_ flag or pointer, so that an absent value
 * and a zero stay different in the report. Events wait in a list, and n_events follows each change
 * to it, while the pointer array the message needs exists only inside packData. The message must
 * therefore be packed through packData and not directly: with events queued, n_events is above 0
 * while the events pointer is null. Calls must not overlap, since they share the one message.
 */
#include "TelemetryEventStorage.h"

#include <arpa/inet.h>

#include <string>

#include "ScopeGuard.h"
#include "vesk-assert.h"
#include "vesk-errors.h"

namespace vesk::vesklib {

namespace {

// How an optional value reads in the change lines: an enumeration by its name, a number as is.
using ValueText = std::string (*)(int64_t);

std::string protectLevelName(int64_t value) {
  return proto_enum_value_name(static_cast<int>(value),
                               &proto__client_anti_tamper__protect_level__descriptor);
}
std::string overrideReasonName(int64_t value) {
  return proto_enum_value_name(static_cast<int>(value),
                               &proto__client_anti_tamper__override_reason__descriptor);
}
std::string antiTamperErrorName(int64_t value) {
  return proto_enum_value_name(static_cast<int>(value),
                               &proto__client_anti_tamper__anti_tamper_error_code__descriptor);
}
// The counts and codes arrive here widened to int64_t, so a 32-bit unsigned value prints as a
// positive number.
std::string numberText(int64_t value) { return std::to_string(value); }
const char* flagText(bool value) { return value ? "true" : "false"; }

// Stores value in an optional field that is absent or holds another value, with the line
// "<caller>: <label>: <old> => <new>" (an absent old value reads as 0); true when stored.
template <typename Field, typename Value>
bool storeChanged(const log_desc* log, const char* caller, const char* label, ValueText text,
                  protobuf_c_boolean& has, Field& field, Value value) {
  // Both sides are widened to int64_t so that enumerations and numbers compare alike. The flag is
  // tested first: a first value of 0 in an absent field is a change, logged as "0 => 0" for a
  // number, stored, and answered with true.
  if (has && static_cast<int64_t>(field) == static_cast<int64_t>(value)) return false;
  vesk_log(log, LOG_LEVEL_INFO, caller, __LINE__, "%s: %s: %s => %s", caller, label,
           text(has ? static_cast<int64_t>(field) : 0).c_str(),
           text(static_cast<int64_t>(value)).c_str());
  has = 1;
  field = static_cast<Field>(value);
  return true;
}

// Makes a present optional field absent, with the line "<caller>: <label>: <old> => none".
template <typename Field>
bool removePresent(const log_desc* log, const char* caller, const char* label, ValueText text,
                   protobuf_c_boolean& has, const Field& field) {
  if (!has) return false;
  vesk_log(log, LOG_LEVEL_INFO, caller, __LINE__, "%s: %s: %s => none", caller, label,
           text(static_cast<int64_t>(field)).c_str());
  // Only the flag is cleared and the old value stays in the field. That does no harm to a later
  // storeChanged, which looks at the flag first: removing 5 and then storing 5 again counts as a
  // change.
  has = 0;
  return true;
}

}  // namespace

TelemetryEventStorage::TelemetryEventStorage(const log_desc* log) : log_(log) {
  proto__client_notifications__client_notifications__init(&notification_);
  // These two pointers are set once and clear() leaves them alone. They lead to members of this
  // same object, so a copied or moved storage would point into the old one.
  notification_.user_info = user_info_.ptr();
  notification_.client_anti_tamper_info = anti_tamper_.ptr();
}

TelemetryEventStorage::~TelemetryEventStorage() { clear(); }

void TelemetryEventStorage::setPopIp(uint32_t address) {
  if (address != 0) {
    in_addr addr{};
    addr.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    pop_ip_text_ = text;
    notification_.has_pop_ip = 1;
    notification_.pop_ip = address;
    // Fetched after the assignment, because assigning a string may move its buffer. The same holds
    // for the PoP name in setServerInfo.
    notification_.pop_ip_string = pop_ip_text_.data();
  } else {
    pop_ip_text_.clear();
    notification_.has_pop_ip = 0;
    notification_.pop_ip = 0;
    notification_.pop_ip_string = nullptr;
  }
  VLOG_D(log_, "%s: telemetry pop ip: %s", __func__, pop_ip_text_.c_str());
}

void TelemetryEventStorage::setServerInfo(const char* name, uint32_t id) {
  notification_.has_pop_id = 1;
  notification_.pop_id = id;
  if (name != nullptr) {
    pop_name_ = name;
    notification_.pop_name = pop_name_.data();
  } else {
    pop_name_.clear();
    notification_.pop_name = nullptr;
  }
}

void TelemetryEventStorage::setClientError(const Proto__ClientNotifications__ClientErrors* errors) {
  if (errors != nullptr) {
    // An absent or zero legacy code leaves the latest_error of an earlier call in place, while
    // client_error is replaced each time. Only a null argument or clear() removes latest_error.
    if (errors->has_legacy_errors && errors->legacy_errors != 0) {
      notification_.has_latest_error = 1;
      notification_.latest_error = errors->legacy_errors;
    }
    error_.get() = *errors;
    notification_.client_error = error_.ptr();
  } else {
    notification_.has_latest_error = 0;
    error_.reset();
    notification_.client_error = nullptr;
  }
}

void TelemetryEventStorage::setSdpUserInfo(const uint8_t* local_split_tunnel) {
  Proto__ClientNotifications__ClientUserInfo& info = user_info_.get();
  if (local_split_tunnel != nullptr) {
    bool value = *local_split_tunnel != 0;
    VLOG_D(log_, "%s: localSplitTunnel: %s", __func__, flagText(value));
    // Compared as truth values: with 1 stored, an input byte of 2 is also true, so nothing is
    // logged or written.
    if (!info.has_local_split_tunnel || (info.local_split_tunnel != 0) != value) {
      VLOG_I(log_, "%s: local_split_tunnel: %s => %s", __func__,
             info.has_local_split_tunnel ? flagText(info.local_split_tunnel) : "none",
             flagText(value));
      info.has_local_split_tunnel = 1;
      info.local_split_tunnel = value;
    }
  } else {
    VLOG_D(log_, "%s: reset", __func__);
    if (info.has_local_split_tunnel) {
      VLOG_I(log_, "%s: local_split_tunnel: %s => none", __func__,
             flagText(info.local_split_tunnel));
      info.has_local_split_tunnel = 0;
    }
  }
}

void TelemetryEventStorage::setNumOfSdpUsers(uint32_t n) {
  Proto__ClientNotifications__ClientUserInfo& info = user_info_.get();
  VLOG_D(log_, "%s: numOfSdpUsers: %u", __func__, n);
  storeChanged(log_, __func__, "num_of_sdp_users", numberText, info.has_num_of_sdp_users,
               info.num_of_sdp_users, n);
}

void TelemetryEventStorage::setTotalNumOfSdpUsers(uint32_t n) {
  Proto__ClientNotifications__ClientUserInfo& info = user_info_.get();
  VLOG_D(log_, "%s: totalNumOfSdpUsers: %u", __func__, n);
  storeChanged(log_, __func__, "total_num_of_sdp_users", numberText,
               info.has_total_num_of_sdp_users, info.total_num_of_sdp_users, n);
}

// The reference is good only until the next clear(), which destroys the map. Fetch it again for
// each use instead of keeping it.
std::map<int32_t, uint64_t>& TelemetryEventStorage::clientStats() {
  if (!stats_) stats_.emplace();
  return stats_->values();
}

bool TelemetryEventStorage::setAntiTamperProtectLevel(
    const vesk_telemetry_antitamper_protect_level* level) {
  Proto__ClientAntiTamper__ProtectState& state = anti_tamper_.protectState().get();
  if (level != nullptr) {
    // Each result goes into its own variable before they are combined. Joining the calls directly
    // with || would stop at the first change and leave the later fields unstored.
    bool config = storeChanged(log_, __func__, "config_protect_level", protectLevelName,
                               state.has_config_protect_level, state.config_protect_level,
                               level->config_protect_level);
    bool actual = storeChanged(log_, __func__, "actual_protect_level", protectLevelName,
                               state.has_actual_protect_level, state.actual_protect_level,
                               level->actual_protect_level);
    bool reason =
        storeChanged(log_, __func__, "override_reason", overrideReasonName,
                     state.has_override_reason, state.override_reason, level->override_reason);
    return config || actual || reason;
  }
  bool config = removePresent(log_, __func__, "config_protect_level", protectLevelName,
                              state.has_config_protect_level, state.config_protect_level);
  bool actual = removePresent(log_, __func__, "actual_protect_level", protectLevelName,
                              state.has_actual_protect_level, state.actual_protect_level);
  bool reason = removePresent(log_, __func__, "override_reason", overrideReasonName,
                              state.has_override_reason, state.override_reason);
  return config || actual || reason;
}

bool TelemetryEventStorage::setAntiTamperCrashCount(uint32_t count) {
  Proto__ClientAntiTamper__AntiTamperInfo& info = anti_tamper_.get();
  return storeChanged(log_, __func__, "recent_system_crash_count", numberText,
                      info.has_recent_system_crash_count, info.recent_system_crash_count, count);
}

bool TelemetryEventStorage::setAntiTamperError(const vesk_telemetry_antitamper_error* error) {
  Proto__ClientAntiTamper__AntiTamperError& stored = anti_tamper_.error().get();
  if (error != nullptr) {
    bool code = storeChanged(log_, __func__, "error_code", antiTamperErrorName,
                             stored.has_error_code, stored.error_code, error->error_code);
    bool os = storeChanged(log_, __func__, "os_error_code", numberText, stored.has_os_error_code,
                           stored.os_error_code, error->os_error_code);
    return code || os;
  }
  // Clearing an error that was never stored finds both flags unset and returns false, which lets
  // the manager skip the event.
  bool code = removePresent(log_, __func__, "error_code", antiTamperErrorName,
                            stored.has_error_code, stored.error_code);
  bool os = removePresent(log_, __func__, "os_error_code", numberText, stored.has_os_error_code,
                          stored.os_error_code);
  return code || os;
}

void TelemetryEventStorage::addEvent(std::unique_ptr<TelemetryEvent> event) {
  if (event == nullptr) return;
  events_.push_back(std::move(event));
  // Must change together with the list, here and in dropOldestEvent and clear(), because packData
  // asserts that the two agree.
  notification_.n_events = events_.size();
}

void TelemetryEventStorage::dropOldestEvent() {
  if (events_.empty()) return;
  events_.pop_front();
  notification_.n_events = events_.size();
}

void TelemetryEventStorage::clear() {
  events_.clear();
  event_ptrs_.clear();
  notification_.n_events = 0;
  notification_.events = nullptr;
  notification_.has_latest_error = 0;
  error_.reset();
  notification_.client_error = nullptr;
  stats_.reset();
  // The next packData sets this again from whatever statistics have been gathered by then, or
  // leaves it null.
  notification_.stats = nullptr;
}

std::vector<uint8_t> TelemetryEventStorage::packData() {
  // Built anew for each pack, so values added or changed since the last one are included.
  notification_.stats = stats_ ? stats_->buildMessage() : nullptr;
  event_ptrs_.clear();
  event_ptrs_.reserve(events_.size());
  // The array borrows the messages from events_, so no event may be added or dropped until packing
  // is done.
  for (const auto& event : events_) event_ptrs_.push_back(&event->event());
  VESK_ASSERT(notification_.n_events == events_.size());
  notification_.events = event_ptrs_.empty() ? nullptr : event_ptrs_.data();
  // Runs on each way out from here, including an exception from allocating the output, so the
  // message is not left pointing at an array that is about to be emptied.
  ScopeGuard unlink([this] {
    notification_.events = nullptr;
    event_ptrs_.clear();
  });

  // The pack call below takes no buffer size and writes as many bytes as the message needs at that
  // moment. Nothing in the message may change between the two calls, or the write would not match
  // the buffer.
  size_t size = proto__client_notifications__client_notifications__get_packed_size(&notification_);
  VLOG_D(log_, "%s: n_events=%zu, data size: %zu", __func__, events_.size(), size);
  std::vector<uint8_t> packed(size, 0);
  proto__client_notifications__client_notifications__pack(&notification_, packed.data());
  return packed;
}

}  // namespace vesk::vesklib
