// Device password management: the byte examples of each message.
#include "central_pwd_mgmt.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

TEST(PasswordManagementSchema, ByteExamples) {
  check_wire_table({
      wire_case<proto::device_password_status>(
          "an empty status", [](auto&) {}, ""),
      wire_case<proto::set_password_request>(
          "an empty request", [](auto&) {}, ""),
      wire_case<proto::set_password_response>(
          "an empty response", [](auto&) {}, ""),
      wire_case<proto::device_password_status>(
          "false is written when set", [](auto& m) { m.set_is_enabled(false); }, "18 00",
          [](const proto::device_password_status& m) { EXPECT_TRUE(m.has_is_enabled()); }),
      wire_case<proto::set_password_request>(
          "a correlation id", [](auto& m) { m.set_correlation_id(1); }, "08 01"),
      wire_case<proto::set_password_request>(
          "fields come in number order whatever order they were set in",
          [](auto& m) {
            m.set_new_password("n");
            m.set_correlation_id(1);
          },
          "08 01 1A 01 6E"),
      wire_case<proto::set_password_response>(
          "an empty status is present", [](auto& m) { m.mutable_password_status(); }, "12 00",
          [](const proto::set_password_response& m) { EXPECT_TRUE(m.has_password_status()); }),
      wire_case<proto::device_password_status>(
          "configuration 4 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 4); }, "08 04",
          [](const proto::device_password_status& m) { EXPECT_FALSE(m.has_configuration()); }),
      wire_case<proto::set_password_response>(
          "result 6 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 6); }, "08 06",
          [](const proto::set_password_response& m) { EXPECT_FALSE(m.has_result()); }),
      wire_case<proto::set_password_response>(
          "a status given twice is merged, the later fields winning",
          [](auto& m) {
            m.mutable_password_status()->set_is_expired(false);
            m.mutable_password_status()->set_is_enabled(true);
          },
          "12 04 10 01 18 01 12 02 10 00")
          .writes("12 04 10 00 18 01"),
  });
}

}  // namespace
}  // namespace vesk_dem_schema_test
