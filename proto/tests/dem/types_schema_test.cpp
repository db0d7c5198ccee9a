// The shared small types: the byte examples of each message.
#include "types.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

TEST(SmallTypesSchema, ByteExamples) {
  check_wire_table({
      wire_case<proto::UserKey>(
          "site 0 is written because it is set",
          [](auto& m) {
            m.set_account_id(5);
            m.set_site_id(0);
          },
          "08 05 10 00"),
      wire_case<proto::UserKey>(
          "account 300, site 7",
          [](auto& m) {
            m.set_account_id(300);
            m.set_site_id(7);
          },
          "08 AC 02 10 07"),
      wire_case<proto::UserKey>(
          "a key without its site", [](auto& m) { m.set_account_id(5); }, "08 05")
          .uninitialized(),
      wire_case<proto::ip_range>(
          "a range without its end", [](auto& m) { m.set_range_from(5); }, "08 05")
          .uninitialized(),
      wire_case<proto::Password>(
          "the first share type takes ten bytes", [](auto& m) { m.set_pwtype(proto::NA); },
          "18 FF FF FF FF FF FF FF FF FF 01"),
      wire_case<proto::Password>(
          "nothing set still reads NA", [](auto&) {}, "",
          [](const proto::Password& m) {
            EXPECT_FALSE(m.has_pwtype());
            EXPECT_EQ(m.pwtype(), proto::NA);
          }),
      wire_case<proto::Password>(
          "share type 18 is kept as an unknown field",
          [](auto& m) {
            m.set_pwuid("u");
            m.mutable_unknown_fields()->AddVarint(3, 18);
          },
          "18 12 0A 01 75",
          [](const proto::Password& m) {
            EXPECT_FALSE(m.has_pwtype());
            EXPECT_EQ(m.pwtype(), proto::NA);
          })
          .writes("0A 01 75 18 12"),
      wire_case<proto::Password>(
          "prime 4 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(4, 4); }, "20 04",
          [](const proto::Password& m) { EXPECT_EQ(m.pwprime(), proto::P_NA); }),
      wire_case<proto::MaskedIp>(
          "an empty address", [](auto&) {}, ""),
      wire_case<proto::encryptedPayload>(
          "cipher text and iv carry any bytes",
          [](auto& m) {
            m.set_cipher_text(std::string("\xFF\xFE", 2));
            m.set_iv(std::string("\x00\xFF", 2));
          },
          "0A 02 FF FE 12 02 00 FF")
          .not_utf8(),
      wire_case<proto::UserKey>(
          "no bytes", [](auto&) {}, "")
          .uninitialized(),
      wire_case<proto::ip_range>(
          "no bytes", [](auto&) {}, "")
          .uninitialized(),
  });
}

}  // namespace
}  // namespace vesk_dem_schema_test
