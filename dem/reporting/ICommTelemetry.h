// The telemetry sink of the monitoring module: its state snapshot on a period, and one event for
// each connectivity update applied, report or traceroute report sent, and configuration fetched.
// Each operation answers whether the message went out (a skipped one counts as sent).
#pragma once

#include <optional>
#include <string>

#include "CommResult.h"

namespace vesk::dem {

class ICommTelemetry {
 public:
  virtual ~ICommTelemetry() = default;

  virtual bool sendPeriodicTelemetry() = 0;
  virtual bool sendSdpUpdateEvent() = 0;
  virtual bool sendReportEvent(bool ok, std::optional<DemFailureReason> reason,
                               const std::string& error) = 0;
  virtual bool sendTracerouteReportEvent(bool ok, std::optional<DemFailureReason> reason,
                                         const std::string& error) = 0;
  // Sent only for a failure.
  virtual bool sendDemConfigEvent(bool ok, std::optional<DemFailureReason> reason,
                                  const std::string& error) = 0;
  virtual bool sendSpmConfigEvent(bool ok, std::optional<DemFailureReason> reason,
                                  const std::string& error) = 0;
};

}  // namespace vesk::dem
