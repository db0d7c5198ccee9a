// Wire forms of the user-awareness message (flat binding) and of the monitoring daemon's
// telemetry report, which is bound twice: the classes of the bus and the flat binding of the
// client's telemetry read and write the same bytes, each by its own rules for unknown numbers.
#include <google/protobuf/stubs/logging.h>

#include <string>

#include "dem_endpoint_telemetry.pb-c.h"
#include "dem_endpoint_telemetry.pb.h"
#include "schema_test_util.h"
#include "ua.pb-c.h"
#include "vesk-unique.h"

namespace vesk_telemetry_schema_test {

using UaMessage = Proto__UaV1__UaMessage;
using FlatDem = Proto__DemEndpointTelemetry__DemEndpointTelemetry;
namespace dem = proto::dem_endpoint_telemetry;

// A report with one logged-on user: the nonce keeps its zero bytes and the tokens their exact
// bytes, through the flat binding and through protoc.
TEST(UaWire, NonceAndTokensSurviveByteForByte) {
  const std::string nonce("\0ab\0\0c", 6);
  const std::string token = "eyJ0eXAi.a-b_c+/=\x7f";
  UaMessage msg;
  proto__ua_v1__ua_message__init(&msg);
  msg.message_version = const_cast<char*>("0.6.0");
  msg.has_nonce = 1;
  msg.nonce.len = nonce.size();
  msg.nonce.data = const_cast<uint8_t*>(data_of(nonce));
  msg.has_os_type = 1;
  msg.os_type = PROTO__CLIENT_OS_TYPE__OS_LINUX;
  Proto__UaV1__LogonSession session;
  proto__ua_v1__logon_session__init(&session);
  session.auth_package = const_cast<char*>("local_unix");
  session.has_local = 1;
  session.local = 1;
  session.sdp_token = const_cast<char*>(token.c_str());
  Proto__UaV1__LogonSession* sessions[] = {&session};
  msg.n_logon_sessions = 1;
  msg.logon_sessions = sessions;
  std::string wire = flat_pack(msg);
  EXPECT_NE(wire.find(nonce), std::string::npos);
  EXPECT_NE(wire.find(token), std::string::npos);

  vesk::pbc_ptr<UaMessage> back(
      proto__ua_v1__ua_message__unpack(nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->has_nonce);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->nonce.data), back->nonce.len), nonce);
  ASSERT_EQ(back->n_logon_sessions, 1u);
  EXPECT_EQ(back->logon_sessions[0]->sdp_token, token);
  EXPECT_EQ(back->logon_sessions[0]->ua_token, nullptr);
  EXPECT_EQ(protoc_decode("proto.ua_v1.UaMessage", "ua.proto", wire),
            "message_version: \"0.6.0\"\nnonce: \"\\000ab\\000\\000c\"\nos_type: OS_LINUX\n"
            "logon_sessions {\n  auth_package: \"local_unix\"\n  local: true\n"
            "  sdp_token: \"eyJ0eXAi.a-b_c+/=\\177\"\n}\n");
}

// Without logon sessions there is no field 30; three addresses are three field-40 elements.
TEST(UaWire, RepeatedFieldsAndEmptySessions) {
  UaMessage msg;
  proto__ua_v1__ua_message__init(&msg);
  msg.has_device_id = 1;
  msg.device_id = 9;
  uint32_t addresses[] = {1, 2, 0x0100000a};
  msg.n_ip_addresses = 3;
  msg.ip_addresses = addresses;
  const std::string tag40 = {static_cast<char>(0xc0), 0x02};
  EXPECT_EQ(flat_pack(msg), std::string({static_cast<char>(0xb8), 0x01, 0x09}) + tag40 + '\x01' +
                                tag40 + '\x02' + tag40 +
                                std::string({static_cast<char>(0x8a), static_cast<char>(0x80),
                                             static_cast<char>(0x80), 0x08}));
}

std::string event_report_bytes() {
  dem::DemEndpointTelemetry report;
  report.mutable_state()->set_tunnel_state(dem::DEM_TUNNEL_STATE_CONNECTED);
  report.mutable_state()->set_traceroute(true);
  report.mutable_state()->set_service(false);
  report.set_trigger(dem::DEM_TELEMETRY_TRIGGER_EVENT);
  report.mutable_event()->set_event_type(dem::DEM_EVENT_TYPE_REPORT);
  report.mutable_event()->set_result(dem::DEM_EVENT_RESULT_FAILURE);
  report.mutable_event()->set_failure_reason(dem::DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX);
  report.mutable_event()->set_error_msg("HTTP 503");
  return report.SerializeAsString();
}

// The bus classes write a report that the flat binding reads field for field, and the flat
// binding packs it back to the same bytes, which the classes parse again.
TEST(DemTelemetryWire, ClassAndFlatBindingsAgree) {
  std::string wire = event_report_bytes();
  vesk::pbc_ptr<FlatDem> flat(proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(
      nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(flat, nullptr);
  ASSERT_NE(flat->state, nullptr);
  EXPECT_TRUE(flat->state->has_service);
  EXPECT_FALSE(flat->state->service);
  EXPECT_EQ(flat->state->tunnel_state,
            PROTO__DEM_ENDPOINT_TELEMETRY__DEM_TUNNEL_STATE__DEM_TUNNEL_STATE_CONNECTED);
  EXPECT_EQ(flat->body_case, PROTO__DEM_ENDPOINT_TELEMETRY__DEM_ENDPOINT_TELEMETRY__BODY_EVENT);
  EXPECT_EQ(
      flat->event->failure_reason,
      PROTO__DEM_ENDPOINT_TELEMETRY__DEM_FAILURE_REASON__DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX);
  EXPECT_STREQ(flat->event->error_msg, "HTTP 503");
  EXPECT_FALSE(flat->has_occurrence_count);
  std::string repacked = flat_pack(*flat);
  EXPECT_EQ(repacked, wire);
  dem::DemEndpointTelemetry again;
  ASSERT_TRUE(again.ParseFromString(repacked));
  EXPECT_EQ(again.event().error_msg(), "HTTP 503");
}

// An event type the schema does not list (6): the classes read it as unset (the default,
// SDP_UPDATE) and write the 6 out again from the unknown fields; the flat binding keeps the
// number itself and packs it unchanged. Either way the number travels on.
TEST(DemTelemetryWire, UnknownEventTypeTravelsOn) {
  const std::string wire = {0x10, 0x01, 0x1a, 0x02, 0x08, 0x06};
  dem::DemEndpointTelemetry report;
  ASSERT_TRUE(report.ParseFromString(wire));
  EXPECT_TRUE(report.has_event());
  EXPECT_FALSE(report.event().has_event_type());
  EXPECT_EQ(report.event().event_type(), dem::DEM_EVENT_TYPE_SDP_UPDATE);
  EXPECT_EQ(report.SerializeAsString(), wire);

  vesk::pbc_ptr<FlatDem> flat(proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(
      nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(flat, nullptr);
  ASSERT_EQ(flat->body_case, PROTO__DEM_ENDPOINT_TELEMETRY__DEM_ENDPOINT_TELEMETRY__BODY_EVENT);
  EXPECT_TRUE(flat->event->has_event_type);
  EXPECT_EQ(flat->event->event_type, 6);
  EXPECT_EQ(flat_pack(*flat), wire);
}

// Presence in both bindings: a tunnel state set to 0 is written, an unset one is not; an empty
// state set in full keeps all three fields; an empty event body is field 3 of length 0 and
// reads as its defaults (1, 1, 1, empty).
TEST(DemTelemetryWire, PresenceRules) {
  dem::DemEndpointTelemetry report;
  report.mutable_state();
  EXPECT_EQ(report.SerializeAsString(), std::string({0x0a, 0x00}));
  report.mutable_state()->set_tunnel_state(dem::DEM_TUNNEL_STATE_UNKNOWN);
  EXPECT_EQ(report.SerializeAsString(), std::string({0x0a, 0x02, 0x08, 0x00}));
  report.mutable_state()->set_traceroute(false);
  report.mutable_state()->set_service(false);
  report.set_trigger(dem::DEM_TELEMETRY_TRIGGER_PERIODIC);
  const std::string periodic = {0x0a, 0x06, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x10, 0x02};
  EXPECT_EQ(report.SerializeAsString(), periodic);

  FlatDem flat;
  proto__dem_endpoint_telemetry__dem_endpoint_telemetry__init(&flat);
  Proto__DemEndpointTelemetry__DemState state;
  proto__dem_endpoint_telemetry__dem_state__init(&state);
  state.has_tunnel_state = state.has_traceroute = state.has_service = 1;
  flat.state = &state;
  flat.has_trigger = 1;
  flat.trigger =
      PROTO__DEM_ENDPOINT_TELEMETRY__DEM_TELEMETRY_TRIGGER__DEM_TELEMETRY_TRIGGER_PERIODIC;
  EXPECT_EQ(flat_pack(flat), periodic);

  dem::DemEndpointTelemetry event_only;
  event_only.mutable_event();
  EXPECT_EQ(event_only.SerializeAsString(), std::string({0x1a, 0x00}));
  dem::DemEndpointTelemetry read;
  ASSERT_TRUE(read.ParseFromString(std::string({0x1a, 0x00})));
  EXPECT_FALSE(read.has_trigger());
  EXPECT_EQ(read.trigger(), dem::DEM_TELEMETRY_TRIGGER_EVENT);
  EXPECT_EQ(read.event().event_type(), dem::DEM_EVENT_TYPE_SDP_UPDATE);
  EXPECT_EQ(read.event().result(), dem::DEM_EVENT_RESULT_SUCCESS);
  EXPECT_EQ(read.event().failure_reason(), dem::DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED);
  EXPECT_EQ(read.event().error_msg(), "");
}

// A text that is not UTF-8 is accepted by both readers.
TEST(DemTelemetryWire, ErrorTextNeedNotBeUtf8) {
  const std::string wire = {0x1a, 0x04, 0x22, 0x02, static_cast<char>(0xc3), 0x28};
  google::protobuf::LogSilencer quiet;
  dem::DemEndpointTelemetry report;
  EXPECT_TRUE(report.ParseFromString(wire));
  EXPECT_EQ(report.event().error_msg(), std::string({static_cast<char>(0xc3), 0x28}));
  vesk::pbc_ptr<FlatDem> flat(proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(
      nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(std::string(flat->event->error_msg), std::string({static_cast<char>(0xc3), 0x28}));
}

}  // namespace vesk_telemetry_schema_test
