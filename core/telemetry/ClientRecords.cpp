#include "ClientRecords.h"

namespace vesk::vesklib::pbs {

ClientAntiTamperInfo& ClientAntiTamperInfo::operator=(const ClientAntiTamperInfo& other) {
  if (this != &other) {
    info_ = other.info_;
    protect_state_ = other.protect_state_;
    error_ = other.error_;
    link();
  }
  return *this;
}

void ClientAntiTamperInfo::swap(ClientAntiTamperInfo& other) noexcept {
  std::swap(info_, other.info_);
  protect_state_.swap(other.protect_state_);
  error_.swap(other.error_);
  link();
  other.link();
}

void ClientAntiTamperInfo::reset() {
  proto__client_anti_tamper__anti_tamper_info__init(&info_);
  protect_state_.reset();
  error_.reset();
  link();
}

// curr_bypass is never reported.
void ClientAntiTamperInfo::link() {
  info_.curr_protect_state = protect_state_.ptr();
  info_.curr_error = error_.ptr();
  info_.curr_bypass = nullptr;
}

ClientStats& ClientStats::operator=(const ClientStats& other) {
  if (this != &other) {
    values_ = other.values_;
    reset();
  }
  return *this;
}

void ClientStats::reset() {
  proto__client_notifications__client_stats__init(&stats_);
  items_.clear();
  item_ptrs_.clear();
}

Proto__ClientNotifications__ClientStats* ClientStats::buildMessage() {
  reset();
  items_.reserve(values_.size());
  for (const auto& [id, value] : values_) {
    Proto__ClientNotifications__ClientStatsItem item;
    proto__client_notifications__client_stats_item__init(&item);
    item.has_id = item.has_value = 1;
    item.id = static_cast<uint32_t>(id);
    item.value = value;
    items_.push_back(item);
  }
  for (auto& item : items_) item_ptrs_.push_back(&item);
  stats_.n_stats = item_ptrs_.size();
  stats_.stats = item_ptrs_.empty() ? nullptr : item_ptrs_.data();
  return &stats_;
}

std::span<const RecordShape> storageRecordShapes() {
  static const RecordShape shapes[] = {
      {&proto__client_notifications__client_errors__descriptor, 3},
      {&proto__client_notifications__client_user_info__descriptor, 3},
      {&proto__client_anti_tamper__protect_state__descriptor, 3},
      {&proto__client_anti_tamper__anti_tamper_info__descriptor, 4},
      {&proto__client_anti_tamper__anti_tamper_error__descriptor, 2},
      {&proto__client_notifications__client_stats__descriptor, 1},
      {&proto__client_notifications__client_stats_item__descriptor, 2},
  };
  return shapes;
}

Proto__ClientNotifications__ClientErrors errorRecord(uint32_t legacy_code, int veskd_code) {
  Proto__ClientNotifications__ClientErrors errors;
  proto__client_notifications__client_errors__init(&errors);
  errors.has_general_error = 1;
  errors.general_error = PROTO__CLIENT_NOTIFICATIONS__GENERAL_CLIENT_ERROR__ERR_SET;
  if (veskd_code != 0) {
    errors.has_veskd_errors = 1;
    errors.veskd_errors = static_cast<Proto__DtlsCmdV2__VpnUserRegResult>(veskd_code);
  } else {
    errors.has_legacy_errors = 1;
    errors.legacy_errors = static_cast<Proto__ClientNotifications__ClientErrorCode>(legacy_code);
  }
  return errors;
}

bool copyEventErrors(const Proto__ClientNotifications__ClientErrors& errors,
                     Proto__ClientNotifications__ClientErrors& copy,
                     Proto__ClientNotifications__ClientEvent& event) {
  proto__client_notifications__client_errors__init(&copy);
  bool copied = false;
  if (errors.has_legacy_errors && errors.legacy_errors != 0) {
    copy.has_legacy_errors = 1;
    copy.legacy_errors = errors.legacy_errors;
    event.has_error_code = 1;
    event.error_code = errors.legacy_errors;
    copied = true;
  }
  if (errors.has_veskd_errors && errors.veskd_errors != 0) {
    copy.has_veskd_errors = 1;
    copy.veskd_errors = errors.veskd_errors;
    event.has_error_code = 1;
    event.error_code = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_OK;
    copied = true;
  }
  if (copied) {
    copy.has_general_error = 1;
    copy.general_error = errors.general_error;
  }
  return copied;
}

uint32_t errorNumber(int code) {
  return code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
}

}  // namespace vesk::vesklib::pbs
