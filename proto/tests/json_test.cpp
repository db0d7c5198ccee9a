// JSON forms of the posture report and the registration request, against the JSON mapping of
// python3-protobuf (pure-Python implementation) as the independent peer.
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <string>

#include "dtls_commands_v2.pb.h"
#include "test_support.h"

namespace vesk_proto_json_test {

namespace pb = proto::dtls_cmd_v2;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

// Each call builds an equal message from constants, so tests may call it twice and compare the
// results. A changed value here also has to be changed in the literal JSON expected below.
pb::DevicePostureReportReq linux_report() {
  pb::DevicePostureReportReq report;
  report.set_oesis_version("4.3");
  report.set_os_type(proto::OS_LINUX);
  // The report owns the product; the pointer stays valid while further products are added, because
  // repeated messages are allocated one by one.
  pb::DevicePostureProduct* os = report.add_products();
  os->set_type(proto::client_os);
  os->set_vendor_name("OS");
  os->set_product_name("linux");
  pb::DevicePostureProperty* os_version = os->add_properties();
  os_version->set_id(pb::version);
  // Every property here gets both an id and a value; the strict parse test shows that a property
  // with an id alone is refused.
  os_version->set_value("Debian GNU/Linux 12");
  pb::DevicePostureProduct* own = report.add_products();
  own->set_type(proto::client_sdp);
  own->set_product_id(3);
  own->set_vendor_name("Vesk Networks");
  own->set_product_name("Vesk Client");
  pb::DevicePostureProperty* own_version = own->add_properties();
  own_version->set_id(pb::version);
  own_version->set_value("6.0.1.9678");
  pb::DevicePostureProduct* disk = report.add_products();
  disk->set_type(proto::disk_encryption);
  disk->set_vendor_id(12);
  // Attributes come out as bare numbers in the order added, [1,4], whereas the product type comes
  // out by name.
  disk->add_attributes(pb::fully_encrypted);
  disk->add_attributes(pb::state_encrypted);
  pb::DevicePostureProperty* partition = disk->add_properties();
  partition->set_id(pb::encrypted_partition);
  partition->set_value("/home");
  report.set_capabilities(17399);
  // Each mutable_ call creates the nested message if it is absent and marks it present. The
  // accessor is in lower case, but the JSON key keeps the schema's spelling, on_prem_AD.
  report.mutable_device_joined_domain()->mutable_on_prem_ad()->set_domain_full("corp.example");
  report.set_posture_config_version(4);
  report.mutable_posture_os_info()->set_major(12);
  return report;
}

// Keeps the schema's field names instead of lowerCamelCase and adds no whitespace by default.
// EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
// caller still gets whatever text was written.
std::string compact(const google::protobuf::Message& msg) {
  JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(msg, &out, options).ok());
  return out;
}

TEST(SchemaJson, PostureReportCompactForm) {
  std::string json = compact(linux_report());
  // Each pair is searched for on its own, so its position does not matter. Capabilities is a
  // 64-bit field, which the JSON mapping writes as a quoted string, while product_id stays a plain
  // number.
  for (const char* pair :
       {R"("type":"client_sdp")", R"("product_id":3)", R"("vendor_name":"Vesk Networks")",
        R"("product_name":"Vesk Client")", R"("capabilities":"17399")", R"("os_type":"OS_LINUX")",
        R"("type":"disk_encryption")", R"("id":"version")", R"("attributes":[1,4])",
        R"("on_prem_AD":{"domain_full":"corp.example"})", R"("posture_config_version":4)"}) {
    EXPECT_NE(json.find(pair), std::string::npos) << pair << " in " << json;
  }
  // Looks for separators followed by space, not for any space: values such as "Debian GNU/Linux
  // 12" contain spaces of their own.
  for (const char* spaced : {"\n", "\": ", ", \""}) {
    EXPECT_EQ(json.find(spaced), std::string::npos) << "compact form has no whitespace";
  }
  // rfind with position 0 can match only at the start, so this also fixes the order of the first
  // three keys.
  EXPECT_EQ(json.rfind(R"({"oesis_version":"4.3","os_type":"OS_LINUX","products":[)", 0), 0u);
}

TEST(SchemaJson, PostureReportParseIsStrict) {
  // The defaults are the strict setting: unknown keys are refused and enumeration names must match
  // in case.
  JsonParseOptions options;
  pb::DevicePostureReportReq report;
  // The report is shared by all the parses and cleared first, so a check of its content must
  // directly follow the parse it belongs to.
  auto parse = [&](const std::string& text) {
    report.Clear();
    return google::protobuf::util::JsonStringToMessage(text, &report, options).ok();
  };
  EXPECT_TRUE(parse(compact(linux_report())));
  // Comparing serialised bytes covers every field at once, including which ones are present.
  EXPECT_EQ(report.SerializeAsString(), linux_report().SerializeAsString());
  // An enumeration may also be given by number, and a product with only a type is complete. The
  // refusals below therefore come from the one thing each text gets wrong.
  EXPECT_TRUE(parse(R"({"products":[{"type":2}]})"));
  EXPECT_EQ(report.products(0).type(), proto::disk_encryption);
  EXPECT_FALSE(parse(R"({"products":[{"type":"Disk_encryption"}]})"));
  EXPECT_FALSE(parse(R"({"products":[{"type":"client_sdp"}],"extra_key":1})"));
  EXPECT_FALSE(parse(R"({"os_type":"os_linux"})"));
  EXPECT_FALSE(parse(R"({"products":[{"properties":[{"id":"version"}]}]})"));
  EXPECT_TRUE(parse(R"({"capabilities":"17399"})"));
  EXPECT_EQ(report.capabilities(), 17399u);
}

TEST(SchemaJson, RegistrationRequestRendering) {
  pb::RegisterVpnClientReq req;
  // Larger than 32 bits can hold, and expected in quotes like other 64-bit values.
  req.set_device_id(1234567890123ull);
  req.set_device_type("Linux");
  req.set_device_category(proto::DEVICE_CATEGORY_DESKTOP);
  req.set_connectivity_type(proto::CONN_WIRED);
  req.set_os_type(proto::OS_LINUX);
  req.set_client_release_group(proto::UNSPECIFIED);
  // Setting an empty text still marks the field present, so it is printed as "", while mfaCookie,
  // never set, does not appear at all.
  req.set_device_mac_address("");
  req.set_client_config_version(2);
  JsonPrintOptions options;
  // Adds line breaks and a space after each colon, which the searched pairs include. Names are not
  // preserved here, so device_id becomes deviceId.
  options.add_whitespace = true;
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(req, &json, options).ok());
  EXPECT_NE(json.find(R"("deviceId": "1234567890123")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("deviceCategory": "DEVICE_CATEGORY_DESKTOP")"), std::string::npos);
  EXPECT_NE(json.find(R"("connectivityType": "CONN_WIRED")"), std::string::npos);
  EXPECT_NE(json.find(R"("clientReleaseGroup": "UNSPECIFIED")"), std::string::npos);
  EXPECT_NE(json.find(R"("deviceMacAddress": "")"), std::string::npos);
  EXPECT_EQ(json.find("mfaCookie"), std::string::npos);
}

// The pure-Python JSON mapping reads the same bytes into the same JSON, and reads our JSON
// back into the same bytes.
TEST(SchemaJson, PythonPeerAgrees) {
  vesk::test::TempDir dir;
  std::string out;
  // All three schemas are generated because the Python module of a schema imports the modules of
  // the schemas it depends on.
  std::string protoc = std::string(VESK_PROTOC) +
                       " -I" VESK_SOURCE_ROOT " -I" VESK_PROTO_SOURCE_DIR +
                       " --python_out=" + dir.path() +
                       " dtls_commands_v2.proto enums.proto proto/dataflow/options.proto";
  ASSERT_EQ(vesk::test::run_command(protoc, &out), 0) << out;
  pb::DevicePostureReportReq report = linux_report();
  vesk::test::write_file(dir.file("report.bin"), report.SerializeAsString());
  vesk::test::write_file(dir.file("report.json"), compact(report));
  // The script works in both directions: it prints the JSON of report.bin, and turns report.json
  // into back.bin. The generated modules are found through the folder passed as its first
  // argument.
  vesk::test::write_file(dir.file("peer.py"), R"(import sys
sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format
import dtls_commands_v2_pb2 as pb
m = pb.DevicePostureReportReq()
m.ParseFromString(open(sys.argv[1] + '/report.bin', 'rb').read())
print(json_format.MessageToJson(m, preserving_proto_field_name=True, indent=None))
back = json_format.Parse(open(sys.argv[1] + '/report.json').read(), pb.DevicePostureReportReq())
open(sys.argv[1] + '/back.bin', 'wb').write(back.SerializeToString())
)");
  // The variable must be in the environment before protobuf is imported, since the implementation
  // is chosen at import.
  ASSERT_EQ(
      vesk::test::run_command("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python " VESK_PYTHON3 " " +
                                  dir.file("peer.py") + " " + dir.path(),
                              &out),
      0)
      << out;
  // Python puts spaces after its separators, so the texts differ; parsed values compare equal
  // regardless of spacing and key order. The output must be nothing but the JSON, or the parse
  // throws.
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(compact(report))) << out;
  EXPECT_EQ(vesk::test::read_file(dir.file("back.bin")), report.SerializeAsString());
}

}  // namespace vesk_proto_json_test
