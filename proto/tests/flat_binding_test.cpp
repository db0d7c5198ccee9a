// Names, descriptors and type checks of the flat binding that the procedural core relies on.
#include <cstring>
#include <string>
#include <type_traits>

#include "dtls_commands_v2.pb-c.h"
#include "test_support.h"
#include "vesk-errors.h"

namespace vesk_proto_flat_binding_test {

// The generator's names for messages, functions, enumerations and their constants.
static_assert(std::is_same_v<decltype(Proto__DtlsCmdV2__Command::correlation_id), uint32_t>);
// is_same_v asks for the exact type, so a change of width or sign in a field stops the build here
// instead of converting silently in the code that uses it. decltype on a qualified member name
// needs no object.
static_assert(std::is_same_v<decltype(Proto__DtlsCmdV2__DtlsJitterStats::ofo_packets), uint32_t>);
static_assert(
    std::is_same_v<decltype(Proto__DtlsCmdV2__ConnInfo::dest_type), Proto__EdgeboxDestType>);
static_assert(
    std::is_same_v<decltype(Proto__DtlsCmdV2__ChangeVeskSrvRange::account_srv_to), uint32_t>);
static_assert(
    std::is_same_v<decltype(Proto__DtlsCmdV2__Command::command_id), Proto__DtlsCmdV2__CommandId>);
static_assert(std::is_same_v<decltype(Proto__DtlsCmdV2__Command::command_type),
                             Proto__DtlsCmdV2__CommandType>);
static_assert(std::is_same_v<decltype(Proto__DtlsCmdV2__DisconnectReq::reason),
                             Proto__DtlsCmdV2__DisconnectReason>);
// A repeated field becomes a pointer plus an n_ count, and that count is size_t whatever the
// element type is.
static_assert(
    std::is_same_v<decltype(Proto__DtlsCmdV2__RegisterVpnClientReq::n_all_mac_addresses), size_t>);
static_assert(
    std::is_same_v<decltype(Proto__DtlsCmdV2__AlwaysOnBypassRequest::bypass_timestamp), int64_t>);
// Binary data carries a length beside its pointer, so a payload may hold zero bytes; it is not a C
// string.
static_assert(std::is_same_v<decltype(Proto__DtlsCmdV2__EchoReq::payload), ProtobufCBinaryData>);
static_assert(std::is_same_v<decltype(Proto__DtlsCmdV2__GetStatsReq::upstream_pkt_lost), double>);
static_assert(PROTO__DTLS_CMD_V2__COMMAND__ID__echo == 0);
static_assert(PROTO__DTLS_CMD_V2__COMMAND__ID__change_vesk_srv_range == 26);
static_assert(PROTO__DTLS_CMD_V2__COMMAND__TYPE__response == 1);
static_assert(PROTO__DTLS_CMD_V2__DISCONNECT_REASON__EDGEBOX_UNASSIGNED == 4);
// 0x80000 is 1 << 19, a single bit, so the constant can be combined with others in one flag word.
static_assert(
    PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_support_user_notifications ==
    0x80000);

// The typed pointers do the checking: a changed signature fails to compile and an absent function
// fails to link, both before the test can run.
TEST(FlatBinding, FunctionNames) {
  // One of each of the six functions, under the generator's function-style names.
  size_t (*size_fn)(const Proto__DtlsCmdV2__GetBypassAddressesActivityLogResp*) =
      proto__dtls_cmd_v2__get_bypass_addresses_activity_log_resp__get_packed_size;
  // An underscore goes in only before a capital that follows a non-capital. In
  // DeviceOnPremADJoined the D and J follow capitals, so ADJoined becomes adjoined and not
  // ad_joined.
  void (*init_fn)(Proto__DtlsCmdV2__DeviceOnPremADJoined*) =
      proto__dtls_cmd_v2__device_on_prem_adjoined__init;
  // pack receives no buffer size; the caller must provide at least the number of bytes that
  // get_packed_size returns for the same message.
  size_t (*pack_fn)(const Proto__DtlsCmdV2__ChangeVeskSrvRange*, uint8_t*) =
      proto__dtls_cmd_v2__change_vesk_srv_range__pack;
  size_t (*to_buffer_fn)(const Proto__DtlsCmdV2__Command*, ProtobufCBuffer*) =
      proto__dtls_cmd_v2__command__pack_to_buffer;
  Proto__DtlsCmdV2__Command* (*unpack_fn)(ProtobufCAllocator*, size_t, const uint8_t*) =
      proto__dtls_cmd_v2__command__unpack;
  // Releases what unpack returned, and has to be given the same allocator; null selects the
  // default one in both calls.
  void (*free_fn)(Proto__DtlsCmdV2__Command*, ProtobufCAllocator*) =
      proto__dtls_cmd_v2__command__free_unpacked;
  EXPECT_NE(size_fn, nullptr);
  EXPECT_NE(init_fn, nullptr);
  EXPECT_NE(pack_fn, nullptr);
  EXPECT_NE(to_buffer_fn, nullptr);
  EXPECT_NE(unpack_fn, nullptr);
  EXPECT_NE(free_fn, nullptr);
}

TEST(FlatBinding, Descriptors) {
  const ProtobufCMessageDescriptor& cmd = proto__dtls_cmd_v2__command__descriptor;
  EXPECT_STREQ(cmd.name, "proto.dtls_cmd_v2.Command");
  EXPECT_STREQ(cmd.short_name, "Command");
  EXPECT_STREQ(cmd.c_name, "Proto__DtlsCmdV2__Command");
  EXPECT_STREQ(cmd.package_name, "proto.dtls_cmd_v2");
  // unpack allocates this many bytes for a message, so the descriptor and the struct in the header
  // must agree.
  EXPECT_EQ(cmd.sizeof_message, sizeof(Proto__DtlsCmdV2__Command));
  // An assertion that ends the test, because indexes 2 and 3 are read below.
  ASSERT_EQ(cmd.n_fields, 4u);
  EXPECT_EQ(cmd.fields[2].label, PROTOBUF_C_LABEL_REQUIRED);
  EXPECT_EQ(cmd.fields[2].type, PROTOBUF_C_TYPE_FIXED32);
  // The index is a position in number order, not the field number: the fourth field, at index 3,
  // has number 10.
  EXPECT_EQ(cmd.fields[3].id, 10u);

  const ProtobufCEnumDescriptor& id = proto__dtls_cmd_v2__command__id__descriptor;
  // The enumeration belongs to the package itself, not to Command: its own name is Command_Id, and
  // that underscore plus the one put before the capital gives command__id in the symbol.
  EXPECT_STREQ(id.name, "proto.dtls_cmd_v2.Command_Id");
  EXPECT_EQ(id.n_values, 30u);
  EXPECT_STREQ(proto_enum_value_name(25, &id), "report_never_off_bypass");
  EXPECT_STREQ(proto_enum_value_name(30, &id), "UNKNOWN");
  EXPECT_STREQ(proto_enum_value_name(1, &proto__dtls_cmd_v2__command__type__descriptor),
               "response");
  EXPECT_STREQ(proto_enum_value_name(13, &proto__dtls_cmd_v2__disconnect_reason__descriptor),
               "POSTURE_CONFIG_VERSION_CHANGED");
  EXPECT_STREQ(proto_enum_value_name(2, &proto__dtls_cmd_v2__device_posture_result__descriptor),
               "POSTURE_CONFIG_CHANGED");

  // None of the file's fields is packed, deprecated or in a oneof.
  const ProtobufCMessageDescriptor* all[] = {
      &proto__dtls_cmd_v2__register_vpn_client_req__descriptor,
      &proto__dtls_cmd_v2__device_posture_product__descriptor,
      &proto__dtls_cmd_v2__report_never_off_bypass_req__descriptor,
      &proto__dtls_cmd_v2__register_resp__descriptor};
  for (const ProtobufCMessageDescriptor* d : all) {
    // Each property is one bit of flags, so a single comparison with zero rules out all three.
    for (unsigned i = 0; i < d->n_fields; ++i) EXPECT_EQ(d->fields[i].flags, 0u) << d->name;
  }
}

// A message of another type handed to a typed function stops the program.
TEST(FlatBindingDeathTest, WrongMessageTypeAsserts) {
  // In this style the child process starts the test program again and runs this test up to the
  // death statement, so the lines before it execute there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Proto__DtlsCmdV2__EchoReq echo;
  // init stores the address of EchoReq's descriptor in the message base; without it the check
  // would read an indeterminate pointer.
  proto__dtls_cmd_v2__echo_req__init(&echo);
  // The cast changes the static type only. Both structs begin with the same base, which still
  // points to EchoReq's descriptor.
  const auto* wrong = reinterpret_cast<const Proto__DtlsCmdV2__Command*>(&echo);
  // Passes only if the child dies and its error output matches this text, so the generated code
  // must be built with assert enabled.
  EXPECT_DEATH(proto__dtls_cmd_v2__command__get_packed_size(wrong),
               "message->base.descriptor == &proto__dtls_cmd_v2__command__descriptor");
}

}  // namespace vesk_proto_flat_binding_test
