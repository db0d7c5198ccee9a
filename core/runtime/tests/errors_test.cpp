#include <gtest/gtest.h>
#include <protobuf-c/protobuf-c.h>

#include <climits>

#include "vesk-errors.h"

namespace {

TEST(ErrorNames, SignIgnoredAndEndOfTable) {
  EXPECT_STREQ(error_to_str(7), "ERR_OS");
  EXPECT_STREQ(error_to_str(-7), "ERR_OS");
  EXPECT_STREQ(error_to_str(0), "ERR_OK");
  EXPECT_STREQ(error_to_str(-19), "ERR_NOT_SUPPORTED");
  EXPECT_STREQ(error_to_str(100), "ERR_UPDATE_GEOINFO");
  EXPECT_STREQ(error_to_str(102), "ERR_NETWORK_UNREACHABLE");
  EXPECT_STREQ(error_to_str(109), "ERR_NETWORK_CHANGE_IN_PREFLIGHT");
  EXPECT_STREQ(error_to_str(110), "BAD_ERR_CODE");
  EXPECT_STREQ(error_to_str(-110), "BAD_ERR_CODE");
  EXPECT_STREQ(error_to_str(INT_MIN), "BAD_ERR_CODE");
  // 101 was never assigned: it has no name, and the start-up self-check knows it.
  EXPECT_STREQ(error_to_str(101), "BAD_ERR_CODE");
  EXPECT_TRUE(error_verify_total_error_strings());
}

TEST(ErrorNames, EveryAssignedCodeHasItsOwnName) {
  for (int code = 0; code < ERR_CODE_END; code++) {
    if (code == 101) continue;
    std::string name = error_to_str(code);
    EXPECT_TRUE(name.starts_with("ERR_")) << code;
    EXPECT_STREQ(error_to_str(-code), name.c_str());
  }
}

TEST(ErrorClasses, CriticalAndOsOrWaitFailures) {
  struct {
    int32_t code;
    bool critical;
    bool os_or_wait;
  } cases[] = {
      {ERR_OK, false, false},
      {ERR_OS, true, true},
      {-ERR_OS, true, true},
      {ERR_USER_INTERRUPTED, true, false},
      {ERR_MEM, true, false},
      {ERR_CERT_FAILED, true, false},
      {ERR_UPDATE_GEOINFO, true, false},
      {104, false, false},
      {105, true, true},
      {106, true, true},
      {107, true, true},
      {108, true, true},
      {109, false, false},
      {110, true, false},
      {200, true, false},
      {INT_MIN, true, false},
      {ERR_SSL, false, false},
      {-ERR_TIMEOUT, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_is_critical(c.code), c.critical) << c.code;
    EXPECT_EQ(error_is_os_or_wait_failure(c.code), c.os_or_wait) << c.code;
  }
}

TEST(ErrorNames, FastReconnectionTypes) {
  EXPECT_STREQ(fast_reconnection_type_name(0), "non existing fast reconnection type");
  EXPECT_STREQ(fast_reconnection_type_name(1), "FR_DISABLED");
  EXPECT_STREQ(fast_reconnection_type_name(2), "FR_STICKINESS_DURING_CONNECTING_ONLY");
  EXPECT_STREQ(fast_reconnection_type_name(3), "FR_STICKINESS");
  EXPECT_STREQ(fast_reconnection_type_name(4), "FR_MULTI_TUNNEL");
  EXPECT_STREQ(fast_reconnection_type_name(5), "non existing fast reconnection type");
}

// A flat enumeration as protobuf-c's generator lays it out: values in number order, an index
// sorted by name, and ranges over the values.
const ProtobufCEnumValue kValues[] = {
    {"ALPHA", "T__ALPHA", 0}, {"BETA", "T__BETA", 1}, {"GAMMA", "T__GAMMA", 5}};
const ProtobufCEnumValueIndex kByName[] = {{"ALPHA", 0}, {"BETA", 1}, {"GAMMA", 2}};
const ProtobufCIntRange kRanges[] = {{0, 0}, {5, 2}, {0, 3}};
const ProtobufCEnumDescriptor kEnum = {PROTOBUF_C__ENUM_DESCRIPTOR_MAGIC,
                                       "t.E",
                                       "E",
                                       "T",
                                       "t",
                                       3,
                                       kValues,
                                       3,
                                       kByName,
                                       2,
                                       kRanges,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};

TEST(ProtoEnumNames, LookupsByNumberAndExactName) {
  EXPECT_STREQ(proto_enum_value_name(1, &kEnum), "BETA");
  EXPECT_STREQ(proto_enum_value_name(5, &kEnum), "GAMMA");
  EXPECT_STREQ(proto_enum_value_name(3, &kEnum), "UNKNOWN");
  int value = -1;
  EXPECT_TRUE(proto_enum_value_from_name("GAMMA", &kEnum, &value));
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(proto_enum_value_from_name("gamma", &kEnum, &value));
  EXPECT_FALSE(proto_enum_value_from_name("DELTA", &kEnum, &value));
  EXPECT_FALSE(proto_enum_value_from_name("ALPHA", &kEnum, nullptr));
}

}  // namespace
