/*
 * Checks the posture message functions with literal input, reading the results back as JSON, as
 * protobuf bytes, and through protoc and python3-protobuf. linux_report supplies the report that
 * the JSON tests share; the other tests build their own input. Operating system facts pass through
 * an os_info_texts array into the OsInfo message, where an empty text means a value that is not
 * known, so the tests zero that array first. The second group of tests covers the parts added to a
 * report, the decision taken on its answer, and the detected networks message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "posture-messages.h"
#include "proto_peers.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-unique.h"
#include "wire_bytes.h"

namespace {

namespace pb = proto::dtls_cmd_v2;

// The OS entry is added first, so products(0) is the OS and products(1) the client; the checks
// that index into products rely on this order.
pb::DevicePostureReportReq linux_report() {
  pb::DevicePostureReportReq report;
  report.set_oesis_version("4.3.1234.0");
  posture_add_os_entry(&report, 3, "Debian GNU/Linux 12");
  posture_add_client_entry(&report, 3, "6.0.1.9678");
  report.set_capabilities(POSTURE_REPORT_CAPABILITIES);
  report.set_posture_config_version(7);
  return report;
}

// Looks for single pairs, so the order of keys is left open. capabilities stands in quotes because
// protobuf's JSON mapping writes 64-bit integers as strings, while product_id and
// posture_config_version stand bare.
TEST(PostureMessages, ClientAndOsEntriesCarryTheirFixedPairsInCompactJson) {
  std::string json;
  ASSERT_EQ(posture_report_to_json(linux_report(), false, &json), 0);
  for (const char* pair :
       {"\"type\":\"client_sdp\"", "\"product_id\":3", "\"vendor_name\":\"Vesk Networks\"",
        "\"product_name\":\"Vesk Client\"", "\"capabilities\":\"17399\"", "\"type\":\"client_os\"",
        "\"vendor_name\":\"OS\"", "\"product_name\":\"linux\"", "\"id\":\"version\"",
        "\"value\":\"6.0.1.9678\"", "\"posture_config_version\":7"}) {
    EXPECT_NE(json.find(pair), std::string::npos) << pair << " in " << json;
  }
  EXPECT_EQ(json.find('\n'), std::string::npos) << json;
  EXPECT_EQ(json.find("\": "), std::string::npos) << json;
  // The OS entry has no ids.
  const pb::DevicePostureReportReq report = linux_report();
  // An unset id is not an id of 0. The OS entry has neither id, while the client entry lacks only
  // the vendor id and carries product_id 3.
  EXPECT_FALSE(report.products(0).has_vendor_id());
  EXPECT_FALSE(report.products(0).has_product_id());
  EXPECT_FALSE(report.products(1).has_vendor_id());
}

// Compares the whole indented text with what python prints for the same serialized bytes, so
// spacing, field order and names must all agree. Python never sees the C++ JSON, so a printing
// error cannot reach both sides.
TEST(PostureMessages, IndentedJsonEqualsPythonJsonFormat) {
  pb::DevicePostureReportReq report = linux_report();
  report.mutable_device_joined_domain()->mutable_azure_ad()->set_tenant_id("tenant-1");
  pb::DevicePostureProduct* disk = report.add_products();
  disk->set_type(proto::disk_encryption);
  disk->set_vendor_id(1001);
  disk->set_product_id(2002);
  disk->add_attributes(1);
  disk->add_attributes(posture_disk_encryption_state("encrypted"));
  pb::DevicePostureProperty* volume = disk->add_properties();
  volume->set_id(pb::encrypted_partition);
  volume->set_value("/home");
  std::string json;
  ASSERT_EQ(posture_report_to_json(report, true, &json), 0);
  const std::string bytes = report.SerializeAsString();
  const std::string python = vesk::proto_peers::python_json(
      "DevicePostureReportReq", std::vector<uint8_t>(bytes.begin(), bytes.end()),
      ", indent=1, preserving_proto_field_name=True");
  EXPECT_EQ(json, python + "\n");
  EXPECT_NE(json.find("\"azure_AD\""), std::string::npos) << json;  // declared case kept
}

// Comparing serialized bytes checks presence as well as values: a field that came back unset, or
// newly set to its default, would change them.
TEST(PostureMessages, JsonRoundTripsThroughTheStrictParser) {
  const pb::DevicePostureReportReq report = linux_report();
  std::string json;
  ASSERT_EQ(posture_report_to_json(report, false, &json), 0);
  pb::DevicePostureReportReq back;
  ASSERT_EQ(posture_report_from_json(json, &back), 0);
  EXPECT_EQ(back.SerializeAsString(), report.SerializeAsString());
}

// Enumeration names must match the schema's case, so client_sdp passes and CLIENT_SDP does not,
// but the value may also be given as a number or numeric text. Field names pass in the declared or
// the lowerCamelCase form. Unknown keys are refused both at the top level and inside a product.
TEST(PostureMessages, StrictParseRefusesUnknownKeysAndWronglyCasedNames) {
  struct probe {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"capabilities":"17399","products":[{"type":"client_sdp","product_id":3}]})", true},
      {R"({"products":[{"type":9}]})", true},    // numeric enumeration value
      {R"({"products":[{"type":"9"}]})", true},  // numeric text of one
      {R"({"os_type":"OS_LINUX","products":[]})", true},
      {R"({"osType":"OS_LINUX"})", true},  // the lowerCamelCase name is standard too
      {R"({"products":[{"type":"CLIENT_SDP"}]})", false},
      {R"({"products":[{"type":"Client_Sdp"}]})", false},
      {R"({"os_type":"os_linux"})", false},
      {R"({"products":[{"type":"no_such_type"}]})", false},
      {R"({"capabilities":"17399","extra":1})", false},
      {R"({"products":[{"type":"client_sdp","color":"red"}]})", false},
      {R"({"products":[{"properties":[{"id":"version"}]}]})", false},  // value is required
      {R"({"products":[{"properties":[{"value":"1.0"}]}]})", false},   // id is required
      {R"({"capabilities":)", false},
  };
  for (const probe& p : cases) {
    pb::DevicePostureReportReq report;
    // A refused parse must also clear what the report held before; otherwise this field would
    // still be present after the error.
    report.set_oesis_version("left over");
    EXPECT_EQ(posture_report_from_json(p.json, &report) == 0, p.ok) << p.json;
    if (!p.ok) {
      EXPECT_FALSE(report.has_oesis_version()) << p.json;
    }
  }
}

// The text must be digits from end to end. Leading zeros are accepted, so "04" gives 4, and
// 4294967295 is the largest uint32_t, so 4294967296 is refused instead of wrapping to 0.
TEST(PostureMessages, OsNumbersMustBeWholeDecimalNumbers) {
  struct probe {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {{"22", true, 22},         {"04", true, 4},
               {"0", true, 0},           {"4294967295", true, 4294967295u},
               {"4294967296", false, 0}, {"10a", false, 0},
               {"", false, 0},           {"-1", false, 0},
               {"+1", false, 0},         {" 1", false, 0},
               {"1.5", false, 0}};
  for (const probe& p : cases) {
    // Differs from each expected value, so a call that returns true without writing is caught,
    // even for "0".
    uint32_t value = 12345;
    EXPECT_EQ(posture_parse_os_number(p.text, &value), p.ok) << p.text;
    if (p.ok) {
      EXPECT_EQ(value, p.value) << p.text;
    }
  }
}

// A version text becomes a field only when it is a whole number: "10a" leaves major unset instead
// of sending 10, "04" becomes 4, and the empty patch stays unset.
TEST(PostureMessages, OsInfoSetsOnlyWhatIsKnown) {
  os_info_texts texts = {};
  strcpy(texts[OS_INFO_FULL_VERSION], "Ubuntu 22.04.4 LTS");
  strcpy(texts[OS_INFO_HOST_NAME], "desk-12");
  strcpy(texts[OS_INFO_MAJOR], "10a");
  strcpy(texts[OS_INFO_MINOR], "04");
  vesk::test::LogCapture log;
  pb::OsInfo info;
  posture_fill_os_info(texts, &info);
  EXPECT_EQ(info.full_version(), "Ubuntu 22.04.4 LTS");
  EXPECT_EQ(info.host_name(), "desk-12");
  EXPECT_FALSE(info.has_name());
  EXPECT_FALSE(info.has_computer_type());
  EXPECT_FALSE(info.has_major());
  EXPECT_EQ(info.minor(), 4u);
  EXPECT_FALSE(info.has_patch());
  EXPECT_TRUE(log.contains("Posture OS info: os_full_version=Ubuntu 22.04.4 LTS"));
  EXPECT_FALSE(log.contains("desk-12"));  // the host name is not logged

  os_info_texts empty = {};
  pb::OsInfo none;
  posture_fill_os_info(empty, &none);
  EXPECT_EQ(none.ByteSizeLong(), 0u);
}

// One file content and the texts expected from it, with "" for an entry that stays empty. Numbers
// are still texts at this stage, so the minor of 22.04 keeps its zero.
struct os_release_case {
  const char* content;
  const char* pretty;
  const char* name;
  const char* major;
  const char* minor;
  const char* patch;
};

TEST(PostureMessages, VersionIdFromOsReleaseFiles) {
  const os_release_case cases[] = {
      {"PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n",
       "Ubuntu 22.04.4 LTS", "Ubuntu", "22", "04", ""},
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux", "12", "", ""},
      {"NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux",
       "Arch Linux", "", "", ""},
      {"NAME=Gentoo\nVERSION_ID=rolling\n", "", "Gentoo", "", "", ""},
      {"NAME='openSUSE Leap'\nVERSION_ID=\"15.5.1.7\"\n", "", "openSUSE Leap", "15", "5", "1"},
      {"# comment\nNAME=\"IGEL \\\"OS\\\"\"\nVERSION_ID=11.x.2\n", "", "IGEL \"OS\"", "11", "", ""},
      {"VERSION_ID=10a.1\n", "", "", "", "", ""},
  };
  for (const os_release_case& c : cases) {
    vesk::test::TempDir dir;
    vesk::test::write_file(dir.file("os-release"), c.content);
    os_info_texts texts = {};
    ASSERT_EQ(os_release_read(dir.file("os-release").c_str(), texts), 0);
    EXPECT_STREQ(texts[OS_INFO_FULL_VERSION], c.pretty) << c.content;
    EXPECT_STREQ(texts[OS_INFO_NAME], c.name) << c.content;
    EXPECT_STREQ(texts[OS_INFO_MAJOR], c.major) << c.content;
    EXPECT_STREQ(texts[OS_INFO_MINOR], c.minor) << c.content;
    EXPECT_STREQ(texts[OS_INFO_PATCH], c.patch) << c.content;
  }
}

TEST(PostureMessages, OsReleaseTextsAreCutAndNumbersReachOsInfo) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("os-release"),
                         "PRETTY_NAME=\"" + std::string(60, 'P') + "\"\nVERSION_ID=\"22.04\"\n");
  os_info_texts texts = {};
  ASSERT_EQ(os_release_read(dir.file("os-release").c_str(), texts), 0);
  EXPECT_EQ(std::string(texts[OS_INFO_FULL_VERSION]), std::string(49, 'P'));
  // The architecture depends on the machine running the test, so it is only checked for not being
  // empty. The version texts read from the file must survive this call, as the numbers below show.
  os_info_fill_uname(texts);
  EXPECT_NE(texts[OS_INFO_OS_ARCHITECTURE][0], '\0');
  pb::OsInfo info;
  posture_fill_os_info(texts, &info);
  EXPECT_EQ(info.major(), 22u);
  EXPECT_EQ(info.minor(), 4u);
  EXPECT_FALSE(info.has_patch());
  EXPECT_EQ(os_release_read(dir.file("missing").c_str(), texts), -ERR_OS);
}

// names is indexed by OS number. The gaps at 6, 7 and 9 read as "unknown", and so does 12, which
// lies past the table. Disk states are matched with case, so "Encrypted" gets 7, the same as null.
TEST(PostureMessages, NamesAndStates) {
  const char* names[] = {"unknown", "android", "ios",     "linux",  "windows",
                         "macOS",   "unknown", "unknown", "chrome", "unknown"};
  for (int t = 0; t < 10; t++) EXPECT_STREQ(posture_os_type_name(t), names[t]) << t;
  EXPECT_STREQ(posture_os_type_name(12), "unknown");
  EXPECT_EQ(posture_disk_encryption_state("unencrypted"), 3u);
  EXPECT_EQ(posture_disk_encryption_state("encrypted"), 4u);
  EXPECT_EQ(posture_disk_encryption_state("suspended"), 5u);
  EXPECT_EQ(posture_disk_encryption_state("partial"), 6u);
  EXPECT_EQ(posture_disk_encryption_state("Encrypted"), 7u);
  EXPECT_EQ(posture_disk_encryption_state(nullptr), 7u);
  EXPECT_EQ(POSTURE_REPORT_CAPABILITIES, 0x43F7u);
}

}  // namespace

namespace {

namespace pb = proto::dtls_cmd_v2;

// An OS number that is not declared, 12 here, is sent as OS_UNKNOWN. A second call on the same
// report replaces the type.
TEST(PostureMessagesReport, OsInfoIsPresentEvenWhenEmpty) {
  pb::DevicePostureReportReq report;
  os_info_texts empty = {};
  posture_add_os_info(&report, 12, empty);
  EXPECT_EQ(report.os_type(), proto::OS_UNKNOWN);
  EXPECT_TRUE(report.has_posture_os_info());
  EXPECT_EQ(report.posture_os_info().ByteSizeLong(), 0u);
  posture_add_os_info(&report, 3, empty);
  EXPECT_EQ(report.os_type(), proto::OS_LINUX);
}

// Each half is created only when one of its own texts is set: a tenant id gives azure_ad, a GUID
// or domain gives on_prem_ad. The separate joined_domain field takes the full domain, so it stays
// unset with a tenant id or a GUID alone.
TEST(PostureMessagesReport, JoinedDomainParts) {
  posture_joined_domain tenant_only = {};
  strcpy(tenant_only.tenant_id, "72f988bf");
  pb::DevicePostureReportReq report;
  posture_add_joined_domain(&report, &tenant_only);
  ASSERT_TRUE(report.has_device_joined_domain());
  EXPECT_TRUE(report.device_joined_domain().has_azure_ad());
  EXPECT_FALSE(report.device_joined_domain().has_on_prem_ad());
  EXPECT_FALSE(report.has_joined_domain());
  EXPECT_EQ(posture_joined_domain_text(&tenant_only), "Azure AD tenant ID {72f988bf}");

  posture_joined_domain guid_only = {};
  strcpy(guid_only.guid, "0f3c-11");
  pb::DevicePostureReportReq second;
  posture_add_joined_domain(&second, &guid_only);
  EXPECT_EQ(second.device_joined_domain().on_prem_ad().guid(), "0f3c-11");
  EXPECT_FALSE(second.device_joined_domain().on_prem_ad().has_domain_full());
  EXPECT_FALSE(second.has_joined_domain());
  // The on-prem text begins with a space even when no Azure part stands before it.
  EXPECT_EQ(posture_joined_domain_text(&guid_only), " On prem AD: GUID {0f3c-11}");

  posture_joined_domain full = {};
  strcpy(full.full_domain, "corp.example.com");
  strcpy(full.flat_domain, "CORP");
  pb::DevicePostureReportReq third;
  posture_add_joined_domain(&third, &full);
  EXPECT_EQ(third.joined_domain(), "corp.example.com");
  EXPECT_EQ(posture_joined_domain_text(&full),
            " On prem AD: full domain {corp.example.com} flat domain {CORP}");

  posture_joined_domain none = {};
  pb::DevicePostureReportReq untouched;
  posture_add_joined_domain(&untouched, &none);
  EXPECT_FALSE(untouched.has_device_joined_domain());
  EXPECT_EQ(posture_joined_domain_text(&none), "");
}

// product is a template: each volume gets a copy with the type set, its state number as second
// attribute, and its name appended after the template's own properties. For /vol0 that gives
// attributes 1 and 4 and properties 2.1 and /vol0.
TEST(PostureMessagesReport, DiskEncryptionGivesOneEntryPerVolume) {
  pb::DevicePostureProduct product;
  product.set_vendor_id(10);
  product.set_product_id(20);
  product.set_vendor_name("Vendor");
  product.set_product_name("Crypt");
  pb::DevicePostureProperty* version = product.add_properties();
  version->set_id(pb::version);
  version->set_value("2.1");

  std::vector<posture_volume> volumes;
  volumes.reserve(25);
  for (int i = 0; i < 25; i++) volumes.push_back({"/vol" + std::to_string(i), "encrypted"});
  volumes[1].state = "partial";
  volumes[2].state = nullptr;
  pb::DevicePostureReportReq report;
  posture_add_disk_encryption_products(&report, product, true, false, volumes);
  ASSERT_EQ(report.products_size(), 25);
  const pb::DevicePostureProduct& first = report.products(0);
  EXPECT_EQ(first.type(), proto::disk_encryption);
  EXPECT_EQ(first.vendor_id(), 10u);
  ASSERT_EQ(first.attributes_size(), 2);
  EXPECT_EQ(first.attributes(0), 1u);
  EXPECT_EQ(first.attributes(1), 4u);
  ASSERT_EQ(first.properties_size(), 2);
  EXPECT_EQ(first.properties(0).value(), "2.1");
  EXPECT_EQ(first.properties(1).id(), pb::encrypted_partition);
  EXPECT_EQ(first.properties(1).value(), "/vol0");
  EXPECT_EQ(report.products(1).attributes(1), 6u);
  EXPECT_EQ(report.products(2).attributes(1), 7u);
  EXPECT_EQ(report.products(24).properties(1).value(), "/vol24");

  pb::DevicePostureReportReq single;
  // An empty volume list still gives one entry here. It has both attributes but only the
  // template's version property, as there is no volume to name.
  posture_add_disk_encryption_products(&single, product, true, true, {});
  ASSERT_EQ(single.products_size(), 1);
  EXPECT_EQ(single.products(0).attributes_size(), 2);
  EXPECT_EQ(single.products(0).properties_size(), 1);
}

// A missing result is not a result of 0: the first gives NO_RESULT, the second ALLOWED. The
// undeclared and negative numbers tried here must end in OTHER.
TEST(PostureMessagesReport, AnswerDecisions) {
  struct probe {
    bool has_result;
    int result;
    posture_answer_action action;
  } cases[] = {{false, 0, POSTURE_ANSWER_NO_RESULT},
               {true, 0, POSTURE_ANSWER_ALLOWED},
               {true, 1, POSTURE_ANSWER_BLOCKED},
               {true, 2, POSTURE_ANSWER_CONFIG_CHANGED},
               {true, 3, POSTURE_ANSWER_OTHER},
               {true, -1, POSTURE_ANSWER_OTHER},
               {true, INT32_MIN, POSTURE_ANSWER_OTHER}};
  for (const probe& p : cases) {
    // As received: any 32-bit number may arrive, not only the declared ones.
    std::string bytes = vesk::wire::bytes_field(2, "Disk encryption is required");
    // Leaving field 1 off the wire is what makes the result absent instead of zero. It may follow
    // field 2, because protobuf readers accept fields in any order.
    if (p.has_result) bytes += vesk::wire::varint_field(1, p.result);
    vesk::pbc_ptr<Proto__DtlsCmdV2__DevicePostureReportResp> resp(
        proto__dtls_cmd_v2__device_posture_report_resp__unpack(nullptr, bytes.size(),
                                                               vesk::wire::data_of(bytes)));
    ASSERT_NE(resp, nullptr);
    vesk::test::LogCapture log;
    EXPECT_EQ(posture_answer_decide(resp.get()), p.action) << p.result;
    if (p.action == POSTURE_ANSWER_BLOCKED) {
      EXPECT_TRUE(log.contains("Server response message: \"Disk encryption is required\""));
    }
  }
}

// Revision 0 is refused with nothing written, even when ids are given. An empty id list is
// accepted and leaves just the revision: 0x08 is the key of field 1 as a varint, 0x09 its value.
TEST(PostureMessagesReport, DetectedNetworksNeedARevision) {
  std::vector<uint8_t> payload;
  EXPECT_EQ(detected_networks_report_pack(0, {1, 2}, &payload), -ERR_ARG);
  EXPECT_TRUE(payload.empty());
  ASSERT_EQ(detected_networks_report_pack(9, {}, &payload), 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{0x08, 0x09}));
  ASSERT_EQ(detected_networks_report_pack(9, {300, 5}, &payload), 0);
  const std::string text =
      vesk::proto_peers::protoc_decode("proto.dtls_cmd_v2.DetectedNetworksReport", payload);
  EXPECT_EQ(text, "revision: 9\ndetectedNetworkIds: 300\ndetectedNetworkIds: 5\n");
}

}  // namespace
