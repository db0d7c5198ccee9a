// One recorded telemetry event: the ClientEvent message with everything it points at. The event
// owns its copy of the error detail and its extra-data records (released through
// telemetryFreeExtraData), and keeps alive the client-time tree that an extra-data record may
// point at without owning it.
#pragma once

#include <memory>
#include <vector>

#include "ClientRecords.h"
#include "ExtraDataUtils.h"
#include "client_notifications.pb-c.h"
#include "vesk-log.h"

namespace vesk::vesklib::pbs {
class ClientTimeInformation;  // the client-time tree, held by shared reference
}

namespace vesk::vesklib {

class TelemetryEvent {
 public:
  // Extra data is released with `log` as the releasing owner's descriptor.
  explicit TelemetryEvent(const log_desc* log);
  TelemetryEvent(const TelemetryEvent&) = delete;
  TelemetryEvent& operator=(const TelemetryEvent&) = delete;
  ~TelemetryEvent();

  Proto__ClientNotifications__ClientEvent& event() { return event_; }
  const Proto__ClientNotifications__ClientEvent& event() const { return event_; }

  // The event's own copy of an error detail becomes its client_error.
  void setClientError(const Proto__ClientNotifications__ClientErrors& errors);
  const pbs::ClientError* clientError() const { return error_.get(); }

  // Appends the record to the event's extra data and takes it over (the handle is left empty).
  // On failure (no memory) it returns false and the handle still holds the record.
  bool addExtraData(pbs::ExtraDataPtr& extra) noexcept;
  // Releases every extra-data record the event holds.
  void clearExtraData() noexcept;

  // Keeps the client-time tree alive as long as the event.
  void keepClientTimeInfo(std::shared_ptr<pbs::ClientTimeInformation> info) {
    client_time_ = std::move(info);
  }

 private:
  const log_desc* log_;
  Proto__ClientNotifications__ClientEvent event_;
  std::unique_ptr<pbs::ClientError> error_;
  std::vector<pbs::ExtraDataPtr> extra_;
  std::vector<pbs::ExtraData*> extra_ptrs_;  // what event_.extra_data points at
  std::shared_ptr<pbs::ClientTimeInformation> client_time_;
};

}  // namespace vesk::vesklib
