/*
 * Unpacks a received report with protobuf-c's default allocator and drops it again if the
 * zero-field check finds something.
 */
#include "ReceivedRecords.h"

#include "vesk-pbc-received.h"

namespace vesk::vesklib::pbs {

DemTelemetryPtr telemetryUnpackDemTelemetry(const uint8_t* data, size_t size) {
  DemTelemetryPtr report(
      proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(nullptr, size, data));
  if (report != nullptr && pbc_holds_field_zero(&report->base)) report.reset();
  return report;
}

}  // namespace vesk::vesklib::pbs
