// The compiled tunnel control schema against the wire contract: messages, fields, numbers,
// labels, types and enumeration values, and the size of the serialized file descriptor.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb.h"
#include "test_support.h"

namespace vesk_proto_descriptor_test {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

const FileDescriptor* tunnel_file() { return proto::dtls_cmd_v2::Command::descriptor()->file(); }

std::string label_name(const FieldDescriptor* f) {
  switch (f->label()) {
    case FieldDescriptor::LABEL_REQUIRED:
      return "required";
    case FieldDescriptor::LABEL_REPEATED:
      return "repeated";
    default:
      return "optional";
  }
}

// Scalars by their schema name; messages and enumerations of the file by their short name,
// those of the shared enumerations by their full name with a leading dot.
std::string type_name(const FieldDescriptor* f) {
  const google::protobuf::Descriptor* m = f->message_type();
  const google::protobuf::EnumDescriptor* e = f->enum_type();
  const FileDescriptor* own = f->file();
  if (m != nullptr) return m->file() == own ? m->name() : "." + m->full_name();
  if (e != nullptr) return e->file() == own ? e->name() : "." + e->full_name();
  return f->type_name();
}

std::vector<std::string> contract_lines(const std::string& kind) {
  std::ifstream in(std::string(VESK_PROTO_SOURCE_DIR) +
                   "/tests/data/dtls_commands_v2_contract.txt");
  EXPECT_TRUE(in.good());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    bool is_enum = line.rfind("enum ", 0) == 0;
    if ((kind == "enum") == is_enum) out.push_back(is_enum ? line.substr(5) : line);
  }
  return out;
}

TEST(TunnelSchemaDescriptor, FileShape) {
  const FileDescriptor* file = tunnel_file();
  EXPECT_EQ(file->name(), "dtls_commands_v2.proto");
  EXPECT_EQ(file->package(), "proto.dtls_cmd_v2");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "enums.proto");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  const std::vector<std::string> messages = {"Command",
                                             "FecStats",
                                             "NetIfcAttr",
                                             "BypassActivityEntry",
                                             "EchoReq",
                                             "EchoResp",
                                             "SetRecoveryDetailsReq",
                                             "dtls_jitter_stats",
                                             "GetStatsReq",
                                             "GetStatsResp",
                                             "UpgradeReq",
                                             "UpgradeResp",
                                             "GetBypassAddressesActivityLogResp",
                                             "ReconnectReq",
                                             "PasswordReq",
                                             "PasswdResp",
                                             "conn_info",
                                             "LinkRevision",
                                             "RegisterReq",
                                             "RegisterResp",
                                             "GetInfoReq",
                                             "GetInfoResp",
                                             "SetInactivityTimeoutReq",
                                             "ChangeVeskSrvRange",
                                             "PmtudTestReq",
                                             "PmtudTestResp",
                                             "BindMultiTunnelReq",
                                             "BindMultiTunnelResp",
                                             "UnbindMultiTunnelReq",
                                             "SystemCmdReq",
                                             "SystemCmdResp",
                                             "MtuUpdateReq",
                                             "MtuUpdateResp",
                                             "RegisterVpnClientReq",
                                             "RegisterVpnClientResp",
                                             "CertificateVpnClientReq",
                                             "CertificateVpnClientResp",
                                             "DevicePosturePolicyReq",
                                             "DevicePosturePolicyResp",
                                             "DeviceOnPremADJoined",
                                             "DeviceAzureADJoined",
                                             "DeviceDomainJoined",
                                             "DevicePostureProperty",
                                             "DevicePostureProduct",
                                             "DetectedNetworksReport",
                                             "OsInfo",
                                             "DevicePostureReportReq",
                                             "DevicePostureReportResp",
                                             "HandleMfaPinCodeReq",
                                             "HandleMfaPinCodeRes",
                                             "DisconnectReq",
                                             "ReportStabilityLevel",
                                             "ConfigurationUpdateReq",
                                             "AlwaysOnBypassRequest",
                                             "ReportNeverOffBypassReq",
                                             "SeqTrackerStats",
                                             "VpnStats",
                                             "UserNotification"};
  ASSERT_EQ(file->message_type_count(), 58);
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << "message " << i;
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->enum_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
  }

  const std::vector<std::string> enums = {"Command_Id",
                                          "Command_Type",
                                          "edgebox_platform",
                                          "vpn_user_reg_result",
                                          "disconnect_reason",
                                          "client_capability_flags",
                                          "client_capability_flags_high",
                                          "client_capability_flags_higher",
                                          "client_register_req_flags",
                                          "certificate_err_codes",
                                          "device_posture_property_id",
                                          "device_posture_antimalware_attribute",
                                          "device_posture_firewall_attribute",
                                          "device_posture_disk_encryption_attribute",
                                          "device_posture_dlp_attribute",
                                          "device_posture_registry_attribute",
                                          "device_posture_plist_attribute",
                                          "device_posture_process_attribute",
                                          "device_posture_result"};
  ASSERT_EQ(file->enum_type_count(), 19);
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), enums[i]) << "enumeration " << i;
  }
}

// Every field of the contract is in the compiled schema with its number, label and type, and
// the schema has no field the contract lacks. No field declares a default or is packed.
TEST(TunnelSchemaDescriptor, FieldsMatchContract) {
  const FileDescriptor* file = tunnel_file();
  std::set<std::string> expected;
  for (const std::string& line : contract_lines("field")) expected.insert(line);
  ASSERT_EQ(expected.size(), 272u);

  std::set<std::string> compiled;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* m = file->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* f = m->field(j);
      compiled.insert(m->name() + " " + std::to_string(f->number()) + " " + f->name() + " " +
                      label_name(f) + " " + type_name(f));
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      EXPECT_FALSE(f->is_packed()) << f->full_name();
    }
    // Declaration order is number order, so both bindings write fields in number order.
    for (int j = 1; j < m->field_count(); ++j) {
      EXPECT_LT(m->field(j - 1)->number(), m->field(j)->number()) << m->name();
    }
  }
  for (const std::string& line : expected) EXPECT_TRUE(compiled.count(line)) << "missing: " << line;
  for (const std::string& line : compiled) EXPECT_TRUE(expected.count(line)) << "extra: " << line;
}

TEST(TunnelSchemaDescriptor, EnumerationValuesMatchContract) {
  const FileDescriptor* file = tunnel_file();
  std::set<std::string> expected;
  std::set<std::string> covered;
  for (const std::string& line : contract_lines("enum")) {
    expected.insert(line);
    covered.insert(line.substr(0, line.find(' ')));
  }
  std::set<std::string> compiled;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const google::protobuf::EnumDescriptor* e = file->enum_type(i);
    if (!covered.count(e->name())) continue;
    for (int j = 0; j < e->value_count(); ++j) {
      compiled.insert(e->name() + " " + e->value(j)->name() + " " +
                      std::to_string(e->value(j)->number()));
    }
  }
  EXPECT_EQ(covered.size(), 18u);
  for (const std::string& line : expected) EXPECT_TRUE(compiled.count(line)) << "missing: " << line;
  for (const std::string& line : compiled) EXPECT_TRUE(expected.count(line)) << "extra: " << line;

  // The edgebox platform list: 24 names over 0 to 22, one number named twice.
  const google::protobuf::EnumDescriptor* platform =
      proto::dtls_cmd_v2::edgebox_platform_descriptor();
  EXPECT_EQ(platform->value_count(), 24);
  EXPECT_TRUE(platform->options().allow_alias());
  std::set<int> numbers;
  for (int j = 0; j < platform->value_count(); ++j) numbers.insert(platform->value(j)->number());
  EXPECT_EQ(numbers.size(), 23u);
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), 22);
}

// The serialized descriptor registered by the class binding is the one the wire contract
// gives. All of it is fixed by the contract except the value names of edgebox_platform,
// whose total length (218 characters) is what makes up the remainder.
TEST(TunnelSchemaDescriptor, SerializedDescriptorSize) {
  FileDescriptorProto file;
  tunnel_file()->CopyTo(&file);
  EXPECT_EQ(file.ByteSizeLong(), 14786u);

  size_t platform_names = 0;
  const google::protobuf::EnumDescriptor* platform =
      proto::dtls_cmd_v2::edgebox_platform_descriptor();
  for (int j = 0; j < platform->value_count(); ++j) {
    platform_names += platform->value(j)->name().size();
  }
  EXPECT_EQ(platform_names, 218u);
}

// What protoc itself writes for the schema (the peer) is what the binding registered.
TEST(TunnelSchemaDescriptor, SameDescriptorAsProtoc) {
  vesk::test::TempDir dir;
  std::string out;
  std::string cmd = std::string(VESK_PROTOC) + " -I" VESK_SOURCE_ROOT " -I" VESK_PROTO_SOURCE_DIR +
                    " -o" + dir.file("set.pb") + " dtls_commands_v2.proto";
  ASSERT_EQ(vesk::test::run_command(cmd, &out), 0) << out;
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(vesk::test::read_file(dir.file("set.pb"))));
  ASSERT_EQ(set.file_size(), 1);
  FileDescriptorProto from_protoc = set.file(0);
  for (auto& m : *from_protoc.mutable_message_type()) {
    for (auto& f : *m.mutable_field()) f.clear_json_name();
  }
  FileDescriptorProto registered;
  tunnel_file()->CopyTo(&registered);
  EXPECT_EQ(from_protoc.SerializeAsString(), registered.SerializeAsString());
}

TEST(TunnelSchemaDescriptor, RequiredFieldsOnlyWhereDeclared) {
  const FileDescriptor* file = tunnel_file();
  std::set<std::string> with_required;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* m = file->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      if (m->field(j)->is_required()) with_required.insert(m->name());
    }
  }
  EXPECT_EQ(with_required, (std::set<std::string>{"Command", "LinkRevision", "ChangeVeskSrvRange",
                                                  "DevicePostureProperty"}));
}

TEST(TunnelSchemaDescriptor, ValidityTests) {
  using namespace proto::dtls_cmd_v2;
  EXPECT_FALSE(client_capability_flags_IsValid(16));
  EXPECT_FALSE(client_capability_flags_IsValid(128));
  EXPECT_FALSE(client_capability_flags_IsValid(0));
  EXPECT_TRUE(client_capability_flags_IsValid(0x40000000));
  for (int v = 0; v <= 8; ++v) {
    EXPECT_EQ(client_capability_flags_higher_IsValid(v), v == 1 || v == 2 || v == 4) << v;
  }
  EXPECT_FALSE(device_posture_property_id_IsValid(0));
  EXPECT_TRUE(device_posture_property_id_IsValid(1));
  EXPECT_TRUE(device_posture_property_id_IsValid(2));
  EXPECT_FALSE(device_posture_property_id_IsValid(3));
  for (int v = 0; v <= 6; ++v) EXPECT_TRUE(certificate_err_codes_IsValid(v)) << v;
  EXPECT_FALSE(certificate_err_codes_IsValid(7));
  EXPECT_FALSE(vpn_user_reg_result_IsValid(38));
  EXPECT_TRUE(vpn_user_reg_result_IsValid(48));
  EXPECT_FALSE(vpn_user_reg_result_IsValid(49));
  EXPECT_FALSE(Command_Id_IsValid(30));
  EXPECT_FALSE(Command_Type_IsValid(2));
}

// The capability figures the registration sends follow from the flag values: the bits the
// client always sets, support_tdt, posture with the empty certificate, and user notifications.
TEST(TunnelSchemaDescriptor, CapabilityBitsCombineToTheRegisteredFigures) {
  using namespace proto::dtls_cmd_v2;
  uint64_t high = vpn_clnt_has_webserver | vpn_clnt_support_seq | vpn_clnt_support_iperf |
                  vpn_clnt_extended_error_description | vpn_linux_sso_support |
                  vpn_clnt_support_multi_tunnel | vpn_clnt_device_posture |
                  vpn_clnt_empty_certificate;
  uint64_t without_notifications = (high << 32) | support_tdt;
  EXPECT_EQ(without_notifications, 0x4073C00001000ull);
  EXPECT_EQ(without_notifications | (uint64_t{vpn_clnt_support_user_notifications} << 32),
            3385653999964160ull);
}

}  // namespace vesk_proto_descriptor_test
