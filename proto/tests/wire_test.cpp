// Wire forms of the tunnel control schema: the byte examples through the flat binding, read back
// by protoc, and the handling of missing, unknown and undeclared data in both bindings.
#include <google/protobuf/stubs/logging.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "dtls_commands_v2.pb.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-unique.h"

namespace vesk_proto_wire_test {

namespace pb = proto::dtls_cmd_v2;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

template <typename T, size_t (*Size)(const T*), size_t (*Pack)(const T*, uint8_t*)>
std::string flat_pack(const T& msg) {
  std::string out(Size(&msg), '\0');
  size_t written = Pack(&msg, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(written, out.size());
  return out;
}

const uint8_t* data_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// protoc --decode of the bytes as a message of the tunnel schema (--decode_raw without a type).
std::string protoc_decode(const std::string& type, const std::string& wire) {
  return vesk::test::protoc_decode(type, "dtls_commands_v2.proto", wire);
}

using FlatCommand = vesk::pbc_ptr<Proto__DtlsCmdV2__Command>;

// An echo response with correlation id 1 and the payload "abc": required fields are always
// written, command_id 0 included, in the order of their numbers.
TEST(TunnelWire, EchoResponseExample) {
  Proto__DtlsCmdV2__EchoResp resp;
  proto__dtls_cmd_v2__echo_resp__init(&resp);
  resp.has_payload = 1;
  resp.payload.len = 3;
  resp.payload.data = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("abc"));
  std::string payload =
      flat_pack<Proto__DtlsCmdV2__EchoResp, proto__dtls_cmd_v2__echo_resp__get_packed_size,
                proto__dtls_cmd_v2__echo_resp__pack>(resp);

  Proto__DtlsCmdV2__Command cmd;
  proto__dtls_cmd_v2__command__init(&cmd);
  cmd.command_id = PROTO__DTLS_CMD_V2__COMMAND__ID__echo;
  cmd.command_type = PROTO__DTLS_CMD_V2__COMMAND__TYPE__response;
  cmd.correlation_id = 1;
  cmd.has_command_payload = 1;
  cmd.command_payload.len = payload.size();
  cmd.command_payload.data = const_cast<uint8_t*>(data_of(payload));
  std::string wire =
      flat_pack<Proto__DtlsCmdV2__Command, proto__dtls_cmd_v2__command__get_packed_size,
                proto__dtls_cmd_v2__command__pack>(cmd);
  EXPECT_EQ(wire, bytes({0x08, 0x00, 0x10, 0x01, 0x1d, 0x01, 0x00, 0x00, 0x00, 0x52, 0x05, 0x0a,
                         0x03, 0x61, 0x62, 0x63}));

  EXPECT_EQ(protoc_decode("proto.dtls_cmd_v2.Command", wire),
            "command_id: echo\ncommand_type: response\ncorrelation_id: 1\n"
            "command_payload: \"\\n\\003abc\"\n");
  EXPECT_EQ(protoc_decode("proto.dtls_cmd_v2.EchoResp", payload), "payload: \"abc\"\n");

  // The class binding writes the same bytes for the same message.
  pb::EchoResp cls_resp;
  cls_resp.set_payload("abc");
  pb::Command cls;
  cls.set_command_id(pb::echo);
  cls.set_command_type(pb::response);
  cls.set_correlation_id(1);
  cls.set_command_payload(cls_resp.SerializeAsString());
  EXPECT_EQ(cls.SerializeAsString(), wire);
}

// The empty certificate step of the Linux client.
TEST(TunnelWire, EmptyCertificateStepExample) {
  Proto__DtlsCmdV2__CertificateVpnClientReq req;
  proto__dtls_cmd_v2__certificate_vpn_client_req__init(&req);
  req.has_os_type = 1;
  req.os_type = PROTO__CLIENT_OS_TYPE__OS_LINUX;
  req.has_status = 1;
  req.status = PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__no_certificate;
  std::string wire = flat_pack<Proto__DtlsCmdV2__CertificateVpnClientReq,
                               proto__dtls_cmd_v2__certificate_vpn_client_req__get_packed_size,
                               proto__dtls_cmd_v2__certificate_vpn_client_req__pack>(req);
  EXPECT_EQ(wire, bytes({0x08, 0x03, 0x20, 0x01}));
  EXPECT_EQ(protoc_decode("proto.dtls_cmd_v2.CertificateVpnClientReq", wire),
            "os_type: OS_LINUX\nstatus: no_certificate\n");
  EXPECT_EQ(protoc_decode("", wire), "1: 3\n4: 1\n");
}

// A Command lacking any required field is refused by both bindings.
TEST(TunnelWire, CommandWithoutRequiredFieldIsRefused) {
  const std::string cases[] = {
      bytes({0x08, 0x00, 0x10, 0x01}),                                // no correlation_id
      bytes({0x10, 0x01, 0x1d, 0x01, 0x00, 0x00, 0x00}),              // no command_id
      bytes({0x08, 0x00, 0x1d, 0x01, 0x00, 0x00, 0x00, 0x52, 0x00}),  // no command_type
  };
  for (const std::string& wire : cases) {
    FlatCommand flat(proto__dtls_cmd_v2__command__unpack(nullptr, wire.size(), data_of(wire)));
    EXPECT_EQ(flat, nullptr);
    pb::Command cls;
    EXPECT_FALSE(cls.ParseFromString(wire));
  }
  // With all three it unpacks; a present, empty payload stays present.
  std::string complete = bytes({0x08, 0x09, 0x10, 0x00, 0x1d, 0x04, 0x03, 0x02, 0x01, 0x52, 0x00});
  FlatCommand flat(
      proto__dtls_cmd_v2__command__unpack(nullptr, complete.size(), data_of(complete)));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->command_id, PROTO__DTLS_CMD_V2__COMMAND__ID__reconnect);
  EXPECT_EQ(flat->correlation_id, 0x01020304u);
  EXPECT_TRUE(flat->has_command_payload);
  EXPECT_EQ(flat->command_payload.len, 0u);
  pb::Command cls;
  ASSERT_TRUE(cls.ParseFromString(complete));
  EXPECT_TRUE(cls.has_command_payload());
}

TEST(TunnelWire, TruncatedInputIsRefused) {
  std::string wire = bytes({0x08, 0x00, 0x10, 0x01, 0x1d, 0x01, 0x00, 0x00, 0x00, 0x52, 0x05});
  FlatCommand flat(proto__dtls_cmd_v2__command__unpack(nullptr, wire.size(), data_of(wire)));
  EXPECT_EQ(flat, nullptr);
  pb::Command cls;
  EXPECT_FALSE(cls.ParseFromString(wire));
}

// Every optional field absent packs to nothing, and nothing unpacks to the initial value,
// whose enumeration fields hold their first declared value.
TEST(TunnelWire, EmptyMessages) {
  Proto__DtlsCmdV2__ReportStabilityLevel level;
  proto__dtls_cmd_v2__report_stability_level__init(&level);
  EXPECT_EQ(proto__dtls_cmd_v2__report_stability_level__get_packed_size(&level), 0u);
  vesk::pbc_ptr<Proto__DtlsCmdV2__ReportStabilityLevel> read(
      proto__dtls_cmd_v2__report_stability_level__unpack(nullptr, 0, data_of("")));
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->has_stability_level);
  EXPECT_EQ(read->stability_level, PROTO__EDGEBOX_STABILITY_LEVEL__DEFCON_ALFA);

  // The non-zero initial values of the file.
  Proto__DtlsCmdV2__ConnInfo info;
  proto__dtls_cmd_v2__conn_info__init(&info);
  EXPECT_EQ(info.dest_type, PROTO__EDGEBOX_DEST_TYPE__preferredIP);
  Proto__DtlsCmdV2__DevicePostureProperty property;
  proto__dtls_cmd_v2__device_posture_property__init(&property);
  EXPECT_EQ(property.id, PROTO__DTLS_CMD_V2__DEVICE_POSTURE_PROPERTY_ID__version);

  pb::ReportStabilityLevel cls;
  EXPECT_EQ(cls.SerializeAsString(), "");
  EXPECT_EQ(cls.stability_level(), proto::DEFCON_ALFA);

  // Freeing nothing does nothing.
  proto__dtls_cmd_v2__command__free_unpacked(nullptr, nullptr);
}

// Fields of numbers the message does not declare survive a round trip in both bindings.
TEST(TunnelWire, UnknownFieldsSurvive) {
  // EchoReq payload "x", then field 7 (varint 5), then field 9 (bytes "yz").
  std::string wire = bytes({0x0a, 0x01, 0x78, 0x38, 0x05, 0x4a, 0x02, 0x79, 0x7a});
  vesk::pbc_ptr<Proto__DtlsCmdV2__EchoReq> flat(
      proto__dtls_cmd_v2__echo_req__unpack(nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->base.n_unknown_fields, 2u);
  std::string again =
      flat_pack<Proto__DtlsCmdV2__EchoReq, proto__dtls_cmd_v2__echo_req__get_packed_size,
                proto__dtls_cmd_v2__echo_req__pack>(*flat);
  EXPECT_EQ(again, wire);

  pb::EchoReq cls;
  ASSERT_TRUE(cls.ParseFromString(wire));
  EXPECT_EQ(cls.payload(), "x");
  EXPECT_EQ(cls.GetReflection()->GetUnknownFields(cls).field_count(), 2);
  EXPECT_EQ(cls.SerializeAsString(), wire);
}

// An undeclared reason: the class binding keeps it among the unknown fields and writes it
// back; the flat binding stores the number, which names as "UNKNOWN".
TEST(TunnelWire, UndeclaredEnumerationNumber) {
  std::string wire = bytes({0x18, 0x17});
  pb::ReconnectReq cls;
  ASSERT_TRUE(cls.ParseFromString(wire));
  EXPECT_FALSE(cls.has_reason());
  EXPECT_EQ(cls.reason(), proto::USER_CONNECT);
  EXPECT_EQ(cls.SerializeAsString(), wire);

  vesk::pbc_ptr<Proto__DtlsCmdV2__ReconnectReq> flat(
      proto__dtls_cmd_v2__reconnect_req__unpack(nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(flat, nullptr);
  EXPECT_TRUE(flat->has_reason);
  EXPECT_EQ(static_cast<int>(flat->reason), 23);
  EXPECT_STREQ(proto_enum_value_name(flat->reason, &proto__conn_reason__descriptor), "UNKNOWN");
  std::string again =
      flat_pack<Proto__DtlsCmdV2__ReconnectReq, proto__dtls_cmd_v2__reconnect_req__get_packed_size,
                proto__dtls_cmd_v2__reconnect_req__pack>(*flat);
  EXPECT_EQ(again, wire);

  // The same for the posture report's os_type.
  pb::DevicePostureReportReq report;
  ASSERT_TRUE(report.ParseFromString(bytes({0x10, 0x0c})));
  EXPECT_FALSE(report.has_os_type());
  EXPECT_EQ(report.SerializeAsString(), bytes({0x10, 0x0c}));
}

// Undeclared elements of a repeated enumeration go to the unknown fields one by one; the
// declared ones stay in order, packed or not.
TEST(TunnelWire, RepeatedEnumerationWithUndeclaredElement) {
  const std::string encodings[] = {bytes({0x28, 0x01, 0x28, 0x63, 0x28, 0x03}),
                                   bytes({0x2a, 0x03, 0x01, 0x63, 0x03})};
  for (const std::string& wire : encodings) {
    pb::DevicePosturePolicyResp cls;
    ASSERT_TRUE(cls.ParseFromString(wire));
    ASSERT_EQ(cls.product_type_size(), 2);
    EXPECT_EQ(cls.product_type(0), proto::antimalware);
    EXPECT_EQ(cls.product_type(1), proto::firewall);
    const auto& unknown = cls.GetReflection()->GetUnknownFields(cls);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 5);
    EXPECT_EQ(unknown.field(0).varint(), 99u);

    vesk::pbc_ptr<Proto__DtlsCmdV2__DevicePosturePolicyResp> flat(
        proto__dtls_cmd_v2__device_posture_policy_resp__unpack(nullptr, wire.size(),
                                                               data_of(wire)));
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(flat->n_product_type, 3u);
    EXPECT_EQ(static_cast<int>(flat->product_type[1]), 99);
  }
}

// A property lacks a required field: neither it nor a report holding it is initialized, and
// such bytes parse in neither binding.
TEST(TunnelWire, PropertyWithoutValueIsIncomplete) {
  pb::DevicePostureReportReq report;
  pb::DevicePostureProduct* product = report.add_products();
  product->set_type(proto::client_sdp);
  pb::DevicePostureProperty* property = product->add_properties();
  property->set_id(pb::version);
  EXPECT_FALSE(property->IsInitialized());
  EXPECT_FALSE(report.IsInitialized());
  std::string wire = report.SerializePartialAsString();
  pb::DevicePostureReportReq back;
  EXPECT_FALSE(back.ParseFromString(wire));
  vesk::pbc_ptr<Proto__DtlsCmdV2__DevicePostureReportReq> flat(
      proto__dtls_cmd_v2__device_posture_report_req__unpack(nullptr, wire.size(), data_of(wire)));
  EXPECT_EQ(flat, nullptr);

  property->set_value("6.0.1.9678");
  EXPECT_TRUE(report.IsInitialized());
  ASSERT_TRUE(back.ParseFromString(report.SerializeAsString()));
}

// Text that is not UTF-8 is written unchanged; the runtime logs one line naming the field.
TEST(TunnelWire, NonUtf8TextIsKeptAndLogged) {
  static std::vector<std::string>* lines = new std::vector<std::string>;
  lines->clear();
  google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string& message) {
        lines->push_back(message);
      });
  pb::OsInfo info;
  info.set_name(std::string("\xff\xfe", 2));
  std::string wire = info.SerializeAsString();
  google::protobuf::SetLogHandler(previous);
  EXPECT_EQ(wire, bytes({0x12, 0x02, 0xff, 0xfe}));
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE((*lines)[0].find("proto.dtls_cmd_v2.OsInfo.name"), std::string::npos) << (*lines)[0];
}

}  // namespace vesk_proto_wire_test
