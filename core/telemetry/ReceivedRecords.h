// Records that reach telemetry packed from another process: the monitoring daemon's report
// about itself, read with the flat binding before it is attached to an event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dem_endpoint_telemetry.pb-c.h"
#include "vesk-unique.h"

namespace vesk::vesklib::pbs {

using DemTelemetryPtr = pbc_ptr<Proto__DemEndpointTelemetry__DemEndpointTelemetry>;

// The report, or none when the bytes do not unpack or hold a field numbered 0 at any depth.
// protobuf-c keeps such a field (when its tag was written in more than one byte) and packs it
// again in one byte, which no reader accepts, protobuf-c included: an upload carrying it could
// not be read at all, with every other event in it. The bus classes refuse such bytes too.
DemTelemetryPtr telemetryUnpackDemTelemetry(const uint8_t* data, size_t size);

}  // namespace vesk::vesklib::pbs
