/*
 * Keeps the pointers inside the ClientEvent message in step with the error copy and the extra-data
 * records that the event owns.
 */
#include "TelemetryEvent.h"

#include <new>

namespace vesk::vesklib {

TelemetryEvent::TelemetryEvent(const log_desc* log) : log_(log) {
  proto__client_notifications__client_event__init(&event_);
}

// The extra data goes first: a record may point into the client-time tree, which goes last.
TelemetryEvent::~TelemetryEvent() { clearExtraData(); }

void TelemetryEvent::setClientError(const Proto__ClientNotifications__ClientErrors& errors) {
  if (error_ == nullptr) error_ = std::make_unique<pbs::ClientError>();
  error_->get() = errors;
  event_.client_error = error_->ptr();
}

bool TelemetryEvent::addExtraData(pbs::ExtraDataPtr& extra) noexcept {
  if (extra == nullptr) return false;
  try {
    // Both reservations come before the handle is touched, so the two appends below cannot throw
    // and leave a record half taken over.
    extra_.reserve(extra_.size() + 1);
    extra_ptrs_.reserve(extra_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  extra_ptrs_.push_back(extra.get());
  extra_.emplace_back(extra.release(), pbs::ExtraDataDeleter{log_, true});
  // Set again on each append, since a growing vector may have moved the array.
  event_.n_extra_data = extra_ptrs_.size();
  event_.extra_data = extra_ptrs_.data();
  return true;
}

void TelemetryEvent::clearExtraData() noexcept {
  event_.n_extra_data = 0;
  event_.extra_data = nullptr;
  extra_ptrs_.clear();
  extra_.clear();
}

}  // namespace vesk::vesklib
