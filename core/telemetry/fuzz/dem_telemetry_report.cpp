// The monitoring daemon's telemetry report as the client's telemetry receives it: bytes from
// the other daemon, read with the flat binding (telemetryUnpackDemTelemetry), attached to an
// event, packed into an upload and released with the event. Whatever the bytes, the upload
// reads back, it carries the report as the reader understood it (unknown fields included), and
// every record is released once.
#include <cstdlib>
#include <memory>
#include <string>

#include "ReceivedRecords.h"
#include "TelemetryEventStorage.h"
#include "fuzz_support.h"
#include "vesk-unique.h"

namespace {
log_desc g_fuzz_log = LOG_DESC_INIT("telem_fuzz", LOG_LEVEL_VERBOSE);

std::string packed(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  if (protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data())) != out.size()) {
    std::abort();
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pbs = vesk::vesklib::pbs;
  pbs::DemTelemetryPtr report = pbs::telemetryUnpackDemTelemetry(data, size);
  if (report == nullptr) return 0;
  const std::string as_read = packed(&report->base);

  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&g_fuzz_log);
  if (extra == nullptr) std::abort();
  extra->dem_endpoint_telemetry = report.release();
  auto event = std::make_unique<vesk::vesklib::TelemetryEvent>(&g_fuzz_log);
  event->event().has_event_type = 1;
  event->event().event_type = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__DEM_TELEMETRY;
  if (!event->addExtraData(extra)) std::abort();
  vesk::vesklib::TelemetryEventStorage storage(&g_fuzz_log);
  storage.addEvent(std::move(event));
  std::vector<uint8_t> upload = storage.packData();

  vesk::pbc_ptr<Proto__ClientNotifications__ClientNotifications> back(
      proto__client_notifications__client_notifications__unpack(nullptr, upload.size(),
                                                                upload.data()));
  if (back == nullptr || back->n_events != 1 || back->events[0]->n_extra_data != 1) std::abort();
  const auto* carried = back->events[0]->extra_data[0]->dem_endpoint_telemetry;
  if (carried == nullptr || packed(&carried->base) != as_read) std::abort();
  storage.clear();
  return 0;
}
