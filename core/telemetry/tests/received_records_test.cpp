// The monitoring daemon's report as telemetry reads it: numbers the client does not know travel
// on in the upload, and a report that would make the upload unreadable is refused.
#include <memory>
#include <string>

#include "ReceivedRecords.h"
#include "TelemetryEventStorage.h"
#include "telemetry_test_util.h"

namespace vesk_telemetry_test {

namespace pbs = vesk::vesklib::pbs;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<uint8_t> upload_with(pbs::DemTelemetryPtr report) {
  vesk::vesklib::TelemetryEventStorage storage(&g_test_log);
  auto event = std::make_unique<vesk::vesklib::TelemetryEvent>(&g_test_log);
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&g_test_log);
  extra->dem_endpoint_telemetry = report.release();
  EXPECT_TRUE(event->addExtraData(extra));
  storage.addEvent(std::move(event));
  return storage.packData();
}

// An event type (6) and a field (9) the schema does not list reach the upload as received.
TEST(ReceivedRecords, UnknownNumbersTravelOn) {
  const std::string report = {0x10, 0x01, 0x1a, 0x02, 0x08, 0x06, 0x4a, 0x01, 'A'};
  pbs::DemTelemetryPtr read = pbs::telemetryUnpackDemTelemetry(bytes_of(report), report.size());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->event->event_type, 6);
  std::vector<uint8_t> upload = upload_with(std::move(read));
  EXPECT_EQ(vesk::test::protoc_decode("proto.client_notifications.ClientNotifications",
                                      "client_notifications.proto",
                                      std::string(upload.begin(), upload.end())),
            "user_info {\n}\nclient_anti_tamper_info {\n  curr_protect_state {\n  }\n"
            "  curr_error {\n  }\n}\nevents {\n  extra_data {\n    dem_endpoint_telemetry {\n"
            "      trigger: DEM_TELEMETRY_TRIGGER_EVENT\n      event {\n        1: 6\n      }\n"
            "      9: \"A\"\n    }\n  }\n}\n");
}

// protobuf-c reads a field numbered 0 from a tag of two bytes and writes it back in one, which no
// reader takes: the upload around it would be lost whole. Such a report is refused, wherever
// the field sits.
TEST(ReceivedRecords, FieldNumberedZeroIsRefused) {
  const std::string zero = {static_cast<char>(0x82), 0x00, 0x01, 'z'};  // field 0, length 1
  const std::string cases[] = {
      std::string({0x10, 0x02}) + zero,
      std::string({0x0a, 0x06, 0x08, 0x01}) + zero,  // inside state
      std::string({0x1a, 0x06, 0x08, 0x02}) + zero,  // inside the event
      // field 0 as a fixed32 (what the fuzzer found)
      std::string({0x1a, 0x00, 0x1a, 0x00, 0x1a, 0x00, 0x1a, 0x00, static_cast<char>(0x85), 0x00,
                   0x1a, 0x00, 0x1a, 0x00}),
  };
  for (const std::string& report : cases) {
    // The flat binding alone takes it, and what it packs does not read back.
    vesk::pbc_ptr<Proto__DemEndpointTelemetry__DemEndpointTelemetry> raw(
        proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(nullptr, report.size(),
                                                                      bytes_of(report)));
    ASSERT_NE(raw, nullptr);
    std::string repacked = pack(raw.get());
    EXPECT_EQ(proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(
                  nullptr, repacked.size(), bytes_of(repacked)),
              nullptr);

    EXPECT_EQ(pbs::telemetryUnpackDemTelemetry(bytes_of(report), report.size()), nullptr);
  }
  const std::string broken = {0x1a, 0x05, 0x08};
  EXPECT_EQ(pbs::telemetryUnpackDemTelemetry(bytes_of(broken), broken.size()), nullptr);
}

}  // namespace vesk_telemetry_test
