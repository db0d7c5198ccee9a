/*
 * Each run asks the telemetry sink for one snapshot; a failed send is only logged at debug level,
 * and nothing is kept or resent in that run.
 */
#include "TelemetryPublisher.h"

#include "DemLog.h"

namespace vesk::dem {

TelemetryPublisher::TelemetryPublisher(DualContext& context, ICommTelemetry& telemetry,
                                       std::uint64_t intervalSeconds)
    : Action(context, std::nullopt), telemetry_(telemetry), interval_(intervalSeconds) {}

void TelemetryPublisher::workImpl() {
  if (!telemetry_.sendPeriodicTelemetry()) {
    DEM_LOG(kMainLogger, debug, "Failed sending periodic telemetry");
  }
}

void TelemetryPublisher::stopImpl() { DEM_LOG(kMainLogger, debug, "Stopping TelemetryPublisher"); }

}  // namespace vesk::dem
