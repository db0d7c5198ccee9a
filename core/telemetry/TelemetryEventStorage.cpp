#include "TelemetryEventStorage.h"

#include <arpa/inet.h>

#include "ScopeGuard.h"
#include "vesk-assert.h"
#include "vesk-errors.h"

namespace vesk::vesklib {

namespace {

const char* protectLevelName(int value) {
  return proto_enum_value_name(value, &proto__client_anti_tamper__protect_level__descriptor);
}
const char* overrideReasonName(int value) {
  return proto_enum_value_name(value, &proto__client_anti_tamper__override_reason__descriptor);
}
const char* antiTamperErrorName(int value) {
  return proto_enum_value_name(value,
                               &proto__client_anti_tamper__anti_tamper_error_code__descriptor);
}
const char* flagText(bool value) { return value ? "true" : "false"; }

}  // namespace

TelemetryEventStorage::TelemetryEventStorage(const log_desc* log) : log_(log) {
  proto__client_notifications__client_notifications__init(&notification_);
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
  if (!info.has_num_of_sdp_users || info.num_of_sdp_users != n) {
    VLOG_I(log_, "%s: num_of_sdp_users: %u => %u", __func__,
           info.has_num_of_sdp_users ? info.num_of_sdp_users : 0u, n);
    info.has_num_of_sdp_users = 1;
    info.num_of_sdp_users = n;
  }
}

void TelemetryEventStorage::setTotalNumOfSdpUsers(uint32_t n) {
  Proto__ClientNotifications__ClientUserInfo& info = user_info_.get();
  VLOG_D(log_, "%s: totalNumOfSdpUsers: %u", __func__, n);
  if (!info.has_total_num_of_sdp_users || info.total_num_of_sdp_users != n) {
    VLOG_I(log_, "%s: total_num_of_sdp_users: %u => %u", __func__,
           info.has_total_num_of_sdp_users ? info.total_num_of_sdp_users : 0u, n);
    info.has_total_num_of_sdp_users = 1;
    info.total_num_of_sdp_users = n;
  }
}

std::map<int32_t, uint64_t>& TelemetryEventStorage::clientStats() {
  if (!stats_) stats_.emplace();
  return stats_->values();
}

bool TelemetryEventStorage::setAntiTamperProtectLevel(
    const vesk_telemetry_antitamper_protect_level* level) {
  Proto__ClientAntiTamper__ProtectState& state = anti_tamper_.protectState().get();
  bool changed = false;
  if (level != nullptr) {
    if (!state.has_config_protect_level ||
        state.config_protect_level != level->config_protect_level) {
      VLOG_I(log_, "%s: config_protect_level: %s => %s", __func__,
             protectLevelName(state.has_config_protect_level ? state.config_protect_level : 0),
             protectLevelName(level->config_protect_level));
      state.has_config_protect_level = 1;
      state.config_protect_level =
          static_cast<Proto__ClientAntiTamper__ProtectLevel>(level->config_protect_level);
      changed = true;
    }
    if (!state.has_actual_protect_level ||
        state.actual_protect_level != level->actual_protect_level) {
      VLOG_I(log_, "%s: actual_protect_level: %s => %s", __func__,
             protectLevelName(state.has_actual_protect_level ? state.actual_protect_level : 0),
             protectLevelName(level->actual_protect_level));
      state.has_actual_protect_level = 1;
      state.actual_protect_level =
          static_cast<Proto__ClientAntiTamper__ProtectLevel>(level->actual_protect_level);
      changed = true;
    }
    if (!state.has_override_reason || state.override_reason != level->override_reason) {
      VLOG_I(log_, "%s: override_reason: %s => %s", __func__,
             overrideReasonName(state.has_override_reason ? state.override_reason : 0),
             overrideReasonName(level->override_reason));
      state.has_override_reason = 1;
      state.override_reason =
          static_cast<Proto__ClientAntiTamper__OverrideReason>(level->override_reason);
      changed = true;
    }
    return changed;
  }
  if (state.has_config_protect_level) {
    VLOG_I(log_, "%s: config_protect_level: %s => none", __func__,
           protectLevelName(state.config_protect_level));
    state.has_config_protect_level = 0;
    changed = true;
  }
  if (state.has_actual_protect_level) {
    VLOG_I(log_, "%s: actual_protect_level: %s => none", __func__,
           protectLevelName(state.actual_protect_level));
    state.has_actual_protect_level = 0;
    changed = true;
  }
  if (state.has_override_reason) {
    VLOG_I(log_, "%s: override_reason: %s => none", __func__,
           overrideReasonName(state.override_reason));
    state.has_override_reason = 0;
    changed = true;
  }
  return changed;
}

bool TelemetryEventStorage::setAntiTamperCrashCount(uint32_t count) {
  Proto__ClientAntiTamper__AntiTamperInfo& info = anti_tamper_.get();
  if (info.has_recent_system_crash_count && info.recent_system_crash_count == count) return false;
  VLOG_I(log_, "%s: recent_system_crash_count: %u => %u", __func__,
         info.has_recent_system_crash_count ? info.recent_system_crash_count : 0u, count);
  info.has_recent_system_crash_count = 1;
  info.recent_system_crash_count = count;
  return true;
}

bool TelemetryEventStorage::setAntiTamperError(const vesk_telemetry_antitamper_error* error) {
  Proto__ClientAntiTamper__AntiTamperError& stored = anti_tamper_.error().get();
  bool changed = false;
  if (error != nullptr) {
    if (!stored.has_error_code || stored.error_code != error->error_code) {
      VLOG_I(log_, "%s: error_code: %s => %s", __func__,
             antiTamperErrorName(stored.has_error_code ? stored.error_code : 0),
             antiTamperErrorName(error->error_code));
      stored.has_error_code = 1;
      stored.error_code =
          static_cast<Proto__ClientAntiTamper__AntiTamperErrorCode>(error->error_code);
      changed = true;
    }
    if (!stored.has_os_error_code || stored.os_error_code != error->os_error_code) {
      VLOG_I(log_, "%s: os_error_code: %u => %u", __func__,
             stored.has_os_error_code ? stored.os_error_code : 0u, error->os_error_code);
      stored.has_os_error_code = 1;
      stored.os_error_code = error->os_error_code;
      changed = true;
    }
    return changed;
  }
  if (stored.has_error_code) {
    VLOG_I(log_, "%s: error_code: %s => none", __func__, antiTamperErrorName(stored.error_code));
    stored.has_error_code = 0;
    changed = true;
  }
  if (stored.has_os_error_code) {
    VLOG_I(log_, "%s: os_error_code: %u => none", __func__, stored.os_error_code);
    stored.has_os_error_code = 0;
    changed = true;
  }
  return changed;
}

void TelemetryEventStorage::addEvent(std::unique_ptr<TelemetryEvent> event) {
  if (event == nullptr) return;
  events_.push_back(std::move(event));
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
  notification_.stats = nullptr;
}

std::vector<uint8_t> TelemetryEventStorage::packData() {
  notification_.stats = stats_ ? stats_->buildMessage() : nullptr;
  event_ptrs_.clear();
  event_ptrs_.reserve(events_.size());
  for (const auto& event : events_) event_ptrs_.push_back(&event->event());
  VESK_ASSERT(notification_.n_events == events_.size());
  notification_.events = event_ptrs_.empty() ? nullptr : event_ptrs_.data();
  ScopeGuard unlink([this] {
    notification_.events = nullptr;
    event_ptrs_.clear();
  });

  size_t size = proto__client_notifications__client_notifications__get_packed_size(&notification_);
  VLOG_D(log_, "%s: n_events=%zu, data size: %zu", __func__, events_.size(), size);
  std::vector<uint8_t> packed(size, 0);
  proto__client_notifications__client_notifications__pack(&notification_, packed.data());
  return packed;
}

}  // namespace vesk::vesklib
