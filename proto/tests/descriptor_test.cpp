// The compiled schemas against their wire contracts. The tunnel control schema: messages,
// fields, numbers, labels, types and enumeration values, and the size of the serialized file
// descriptor. The monitoring daemon's schemas: the same in declaration order, with the columns
// their peers also rely on (packing, oneofs, the value an unset enumeration reads, display names
// and other options).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dem/monitoring_files.h"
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

// A message or enumeration by its name within its file's package (nested names joined with dots).
std::string local_name(const std::string& full_name, const FileDescriptor* file) {
  return file->package().empty() ? full_name : full_name.substr(file->package().size() + 1);
}

// Scalars by their schema name; messages and enumerations of the field's own file by their name
// within the package, those of other files by their full name with a leading dot.
std::string type_name(const FieldDescriptor* f) {
  const google::protobuf::Descriptor* m = f->message_type();
  const google::protobuf::EnumDescriptor* e = f->enum_type();
  const FileDescriptor* own = f->file();
  if (m != nullptr)
    return m->file() == own ? local_name(m->full_name(), own) : "." + m->full_name();
  if (e != nullptr)
    return e->file() == own ? local_name(e->full_name(), own) : "." + e->full_name();
  return f->type_name();
}

// The lines of a contract table, without comments and blank lines.
std::vector<std::string> data_lines(const std::string& table) {
  std::ifstream in(std::string(VESK_PROTO_SOURCE_DIR) + "/tests/data/" + table);
  EXPECT_TRUE(in.good()) << table;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

std::vector<std::string> contract_lines(const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& line : data_lines("dtls_commands_v2_contract.txt")) {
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

// The options set on a descriptor as contract columns: deprecated, a display name in quotes, and
// any other option by its full name (which no contract line carries). Options the runtime could
// not read show as unknown.
std::string option_columns(const google::protobuf::Message& options) {
  std::vector<const FieldDescriptor*> set;
  const google::protobuf::Reflection* reflection = options.GetReflection();
  reflection->ListFields(options, &set);
  std::string out;
  for (const FieldDescriptor* option : set) {
    if (option->name() == "packed") continue;  // shown as the packing column
    if (option->name() == "deprecated" && reflection->GetBool(options, option)) {
      out += " deprecated";
    } else if (option->full_name() == "proto.dataflow.display_name") {
      out += " \"" + reflection->GetString(options, option) + "\"";
    } else {
      out += " option=" + option->full_name();
    }
  }
  if (reflection->GetUnknownFields(options).field_count() > 0) out += " unknown-options";
  return out;
}

void render_enum(const google::protobuf::EnumDescriptor* e, std::vector<std::string>* out) {
  std::string name = local_name(e->full_name(), e->file());
  std::string options = option_columns(e->options());
  if (!options.empty()) out->push_back("enum " + name + options);
  for (int i = 0; i < e->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* v = e->value(i);
    out->push_back("enum " + name + " " + v->name() + " " + std::to_string(v->number()) +
                   option_columns(v->options()));
  }
}

std::string field_line(const FieldDescriptor* f) {
  std::string line = local_name(f->containing_type()->full_name(), f->file()) + " " +
                     std::to_string(f->number()) + " " + f->name() + " " + label_name(f) + " " +
                     type_name(f);
  if (f->is_repeated() && f->is_packable()) line += f->is_packed() ? " packed" : " unpacked";
  if (f->containing_oneof() != nullptr) line += " oneof=" + f->containing_oneof()->name();
  if (f->has_default_value()) line += " default";
  if (f->enum_type() != nullptr)
    line += " unset=" + std::to_string(f->default_value_enum()->number());
  return line + option_columns(f->options());
}

void render_message(const google::protobuf::Descriptor* m, std::vector<std::string>* out) {
  out->push_back("message " + local_name(m->full_name(), m->file()) + option_columns(m->options()));
  for (int i = 0; i < m->field_count(); ++i) out->push_back(field_line(m->field(i)));
  for (int i = 0; i < m->extension_count(); ++i)
    out->push_back("extension " + m->extension(i)->name());
  for (int i = 0; i < m->enum_type_count(); ++i) render_enum(m->enum_type(i), out);
  for (int i = 0; i < m->nested_type_count(); ++i) render_message(m->nested_type(i), out);
}

// A compiled file in the grammar of the monitoring contract (tests/data/dem_schemas_contract.txt).
std::vector<std::string> render_file(const FileDescriptor* file) {
  std::string imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports += (i > 0 ? "," : "") + file->dependency(i)->name();
  }
  std::vector<std::string> out = {"file " + file->name() + " package=" + file->package() +
                                  " syntax=" + FileDescriptor::SyntaxName(file->syntax()) +
                                  " imports=" + (imports.empty() ? "-" : imports)};
  for (int i = 0; i < file->message_type_count(); ++i) render_message(file->message_type(i), &out);
  for (int i = 0; i < file->enum_type_count(); ++i) render_enum(file->enum_type(i), &out);
  for (int i = 0; i < file->service_count(); ++i)
    out.push_back("service " + file->service(i)->name());
  for (int i = 0; i < file->extension_count(); ++i) {
    out.push_back("extension " + file->extension(i)->name());
  }
  return out;
}

// Each file of the contract, as the generated pool holds it after start-up, declares exactly the
// contract's lines in the contract's order.
TEST(MonitoringSchemaDescriptor, DeclarationsMatchContract) {
  std::vector<std::vector<std::string>> sections;
  for (const std::string& line : data_lines("dem_schemas_contract.txt")) {
    if (line.rfind("file ", 0) == 0) sections.emplace_back();
    ASSERT_FALSE(sections.empty()) << "line before the first file: " << line;
    sections.back().push_back(line);
  }
  std::vector<std::string> names;
  for (const auto& section : sections) {
    std::string name = section[0].substr(5, section[0].find(' ', 5) - 5);
    names.push_back(name);
    SCOPED_TRACE(name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> compiled = render_file(file);
    if (compiled == section) continue;
    std::set<std::string> expected_set(section.begin(), section.end());
    std::set<std::string> compiled_set(compiled.begin(), compiled.end());
    for (const std::string& line : section) {
      EXPECT_TRUE(compiled_set.count(line)) << "missing: " << line;
    }
    for (const std::string& line : compiled) {
      EXPECT_TRUE(expected_set.count(line)) << "extra: " << line;
    }
    auto differ = std::mismatch(section.begin(), section.end(), compiled.begin(), compiled.end());
    if (expected_set == compiled_set && differ.first != section.end() &&
        differ.second != compiled.end()) {
      ADD_FAILURE() << "out of order at line " << (differ.first - section.begin()) << ": expected "
                    << *differ.first << ", compiled " << *differ.second;
    }
    EXPECT_EQ(compiled.size(), section.size());
  }
  EXPECT_EQ(names, vesk_dem_schema_test::monitoring_schema_files());
}

}  // namespace vesk_proto_descriptor_test
