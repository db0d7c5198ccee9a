// The compiled telemetry schemas against their wire contract: every message, field, number,
// label, type and enumeration value of the flat binding's descriptors, the file-level shape as
// protoc reads the schema files, and the numbering shared with the runtime's error codes.
#include <dlfcn.h>
#include <google/protobuf/descriptor.pb.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_anti_tamper.pb-c.h"
#include "client_notifications.pb-c.h"
#include "client_time.pb-c.h"
#include "dem_endpoint_telemetry.pb-c.h"
#include "dns_relay_telemetry.pb-c.h"
#include "schema_test_util.h"
#include "ua.pb-c.h"
#include "vesk-errors.h"

namespace vesk_telemetry_schema_test {

const std::vector<std::string> kSchemaFiles = {
    "client_notifications.proto", "client_time.proto", "client_anti_tamper.proto",
    "dns_relay_telemetry.proto",  "ua.proto",          "dem_endpoint_telemetry.proto"};

// The flat binding's name of a message or enumeration: each dotted part in lower case, words
// joined by one underscore, parts by two.
std::string flat_name(const std::string& full_name) {
  std::string out;
  std::istringstream parts(full_name);
  std::string part;
  while (std::getline(parts, part, '.')) {
    if (!out.empty()) out += "__";
    for (size_t i = 0; i < part.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(part[i]);
      if (std::isupper(c) && i > 0 && !std::isupper(static_cast<unsigned char>(part[i - 1]))) {
        out += '_';
      }
      out += static_cast<char>(std::tolower(c));
    }
  }
  return out;
}

// One descriptor of each generated unit, named here so that the linker keeps every unit whose
// other descriptors the contract check looks up by name.
const ProtobufCMessageDescriptor* const kOnePerUnit[] = {
    &proto__client_notifications__client_notifications__descriptor,
    &proto__client_time__client_time_information__descriptor,
    &proto__client_anti_tamper__anti_tamper_info__descriptor,
    &proto__dns_relay_telemetry__dns_relay_telemetry__descriptor,
    &proto__ua_v1__ua_message__descriptor,
    &proto__dem_endpoint_telemetry__dem_endpoint_telemetry__descriptor};

template <typename Descriptor>
const Descriptor* flat_descriptor(const std::string& full_name) {
  return static_cast<const Descriptor*>(
      dlsym(RTLD_DEFAULT, (flat_name(full_name) + "__descriptor").c_str()));
}

struct Contract {
  std::map<std::string, std::set<std::string>> fields;  // message -> "no name label type [oneof]"
  std::map<std::string, std::set<std::string>> values;  // enumeration -> "name number"
};

const Contract& contract() {
  static const Contract table = [] {
    Contract c;
    std::ifstream in(std::string(VESK_PROTO_SOURCE_DIR) + "/tests/data/telemetry_contract.txt");
    EXPECT_TRUE(in.good());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string owner;
      words >> owner;
      bool is_enum = owner == "enum";
      if (is_enum) words >> owner;
      std::string rest;
      std::getline(words, rest);
      (is_enum ? c.values : c.fields)[owner].insert(rest.substr(1));
    }
    return c;
  }();
  return table;
}

std::string package_of(const std::string& full_name) {
  return full_name.substr(0, full_name.rfind('.'));
}

std::string flat_type(const ProtobufCFieldDescriptor& f, const std::string& own_package) {
  auto named = [&](const char* full, const char* package) {
    std::string name = full;
    return own_package == package ? name.substr(name.rfind('.') + 1) : name;
  };
  switch (f.type) {
    case PROTOBUF_C_TYPE_MESSAGE: {
      const auto* d = static_cast<const ProtobufCMessageDescriptor*>(f.descriptor);
      return named(d->name, d->package_name);
    }
    case PROTOBUF_C_TYPE_ENUM: {
      const auto* d = static_cast<const ProtobufCEnumDescriptor*>(f.descriptor);
      return named(d->name, d->package_name);
    }
    case PROTOBUF_C_TYPE_INT32:
      return "int32";
    case PROTOBUF_C_TYPE_UINT32:
      return "uint32";
    case PROTOBUF_C_TYPE_FIXED32:
      return "fixed32";
    case PROTOBUF_C_TYPE_UINT64:
      return "uint64";
    case PROTOBUF_C_TYPE_FLOAT:
      return "float";
    case PROTOBUF_C_TYPE_DOUBLE:
      return "double";
    case PROTOBUF_C_TYPE_BOOL:
      return "bool";
    case PROTOBUF_C_TYPE_STRING:
      return "string";
    case PROTOBUF_C_TYPE_BYTES:
      return "bytes";
    default:
      return "type " + std::to_string(f.type) + " is not in the contract";
  }
}

std::string flat_label(const ProtobufCFieldDescriptor& f) {
  switch (f.label) {
    case PROTOBUF_C_LABEL_REPEATED:
      return "repeated";
    case PROTOBUF_C_LABEL_NONE:
      return "singular";
    case PROTOBUF_C_LABEL_OPTIONAL:
      return "optional";
    default:
      return "required";
  }
}

// Every message of the contract is in the flat binding under the generated name, with exactly
// the contract's fields; no field has a default or is packed, and the members of one oneof
// share its case word.
TEST(TelemetrySchemaContract, FlatMessagesMatch) {
  std::set<std::string> units;
  for (const ProtobufCMessageDescriptor* d : kOnePerUnit) units.insert(d->package_name);
  EXPECT_EQ(units.size(), kSchemaFiles.size());
  size_t total = 0;
  for (const auto& [message, expected] : contract().fields) {
    const auto* d = flat_descriptor<ProtobufCMessageDescriptor>(message);
    ASSERT_NE(d, nullptr) << "no flat descriptor " << flat_name(message) << "__descriptor";
    EXPECT_EQ(d->magic, PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC);
    EXPECT_EQ(d->name, message);
    std::set<std::string> compiled;
    std::set<unsigned> oneof_words;
    for (unsigned i = 0; i < d->n_fields; ++i) {
      const ProtobufCFieldDescriptor& f = d->fields[i];
      std::string line = std::to_string(f.id) + " " + f.name + " " + flat_label(f) + " " +
                         flat_type(f, d->package_name);
      if (f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
        line += " oneof";
        oneof_words.insert(f.quantifier_offset);
      }
      compiled.insert(line);
      // A proto3 text reads as the empty text when absent; nothing else has a default.
      bool proto3_text = f.label == PROTOBUF_C_LABEL_NONE && f.type == PROTOBUF_C_TYPE_STRING;
      EXPECT_EQ(f.default_value, proto3_text ? protobuf_c_empty_string : nullptr)
          << message << "." << f.name;
      EXPECT_FALSE(f.flags & PROTOBUF_C_FIELD_FLAG_PACKED) << message << "." << f.name;
    }
    EXPECT_LE(oneof_words.size(), 1u) << message;
    for (const std::string& l : expected)
      EXPECT_TRUE(compiled.count(l)) << message << " missing " << l;
    for (const std::string& l : compiled)
      EXPECT_TRUE(expected.count(l)) << message << " extra " << l;
    total += expected.size();
  }
  EXPECT_EQ(contract().fields.size(), 66u);
  EXPECT_EQ(total, 373u);
}

TEST(TelemetrySchemaContract, FlatEnumerationsMatch) {
  size_t total = 0;
  for (const auto& [enumeration, expected] : contract().values) {
    const auto* d = flat_descriptor<ProtobufCEnumDescriptor>(enumeration);
    ASSERT_NE(d, nullptr) << "no flat descriptor " << flat_name(enumeration) << "__descriptor";
    EXPECT_EQ(d->name, enumeration);
    std::set<std::string> compiled;
    for (unsigned i = 0; i < d->n_values; ++i) {
      compiled.insert(std::string(d->values[i].name) + " " + std::to_string(d->values[i].value));
    }
    EXPECT_EQ(compiled, expected) << enumeration;
    total += expected.size();
  }
  EXPECT_EQ(contract().values.size(), 43u);
  EXPECT_EQ(total, 502u);
}

// The schema files as protoc reads them: packages, syntax, imports, oneof groups and the
// service, and no message or enumeration that the contract lacks.
TEST(TelemetrySchemaContract, FileShape) {
  vesk::test::TempDir dir;
  std::string cmd = protoc_command() + " -o" + dir.file("set.pb");
  for (const std::string& f : kSchemaFiles) cmd += " " + f;
  std::string out;
  ASSERT_EQ(vesk::test::run_command(cmd, &out), 0) << out;
  EXPECT_EQ(out, "");  // no warning either
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(vesk::test::read_file(dir.file("set.pb"))));
  ASSERT_EQ(set.file_size(), 6);

  struct Shape {
    std::string package;
    std::string syntax;
    std::vector<std::string> imports;
  };
  const std::map<std::string, Shape> shapes = {
      {"client_notifications.proto",
       {"proto.client_notifications",
        "",
        {"client_anti_tamper.proto", "client_time.proto", "dem_endpoint_telemetry.proto",
         "dns_relay_telemetry.proto", "dtls_commands_v2.proto"}}},
      {"client_time.proto", {"proto.client_time", "proto3", {}}},
      {"client_anti_tamper.proto", {"proto.client_anti_tamper", "", {}}},
      {"dns_relay_telemetry.proto", {"proto.dns_relay_telemetry", "", {}}},
      {"ua.proto", {"proto.ua_v1", "", {"enums.proto"}}},
      {"dem_endpoint_telemetry.proto", {"proto.dem_endpoint_telemetry", "", {}}},
  };
  std::set<std::string> messages;
  std::set<std::string> enumerations;
  std::map<std::string, std::string> oneofs;  // message -> oneof name
  for (const google::protobuf::FileDescriptorProto& file : set.file()) {
    ASSERT_TRUE(shapes.count(file.name())) << file.name();
    const Shape& shape = shapes.at(file.name());
    EXPECT_EQ(file.package(), shape.package);
    EXPECT_EQ(file.syntax(), shape.syntax) << file.name();
    EXPECT_EQ(std::vector<std::string>(file.dependency().begin(), file.dependency().end()),
              shape.imports);
    EXPECT_FALSE(file.has_options()) << file.name();
    EXPECT_EQ(file.extension_size(), 0);
    EXPECT_EQ(file.service_size(), file.name() == "client_notifications.proto" ? 1 : 0);
    for (const auto& e : file.enum_type()) enumerations.insert(file.package() + "." + e.name());
    for (const auto& m : file.message_type()) {
      std::string full = file.package() + "." + m.name();
      messages.insert(full);
      EXPECT_EQ(m.nested_type_size(), 0) << full;
      EXPECT_EQ(m.enum_type_size(), 0) << full;
      EXPECT_EQ(m.reserved_range_size() + m.reserved_name_size(), 0) << full;
      for (const auto& o : m.oneof_decl()) oneofs[full] += o.name();
      for (int j = 0; j < m.field_size(); ++j) {
        EXPECT_FALSE(m.field(j).has_default_value()) << full;
        EXPECT_FALSE(m.field(j).has_options()) << full;
        if (j > 0) {
          EXPECT_LT(m.field(j - 1).number(), m.field(j).number()) << full;
        }
      }
    }
  }
  std::set<std::string> contract_messages;
  for (const auto& entry : contract().fields) contract_messages.insert(entry.first);
  std::set<std::string> contract_enums;
  for (const auto& entry : contract().values) contract_enums.insert(entry.first);
  // DevicePostureCollectionTelemetryBatch and the like have fields, so every message is listed.
  EXPECT_EQ(messages, contract_messages);
  EXPECT_EQ(enumerations, contract_enums);
  EXPECT_EQ(oneofs, (std::map<std::string, std::string>{
                        {"proto.client_anti_tamper.ClientAntiTamperEvent", "event_details"},
                        {"proto.dem_endpoint_telemetry.DemEndpointTelemetry", "body"}}));
}

// The service of the upload schema in the flat binding: its two methods, their messages and
// one stub per method.
TEST(TelemetrySchemaContract, FlatService) {
  const ProtobufCServiceDescriptor& s =
      proto__client_notifications__client_telemetry_service__descriptor;
  EXPECT_STREQ(s.name, "proto.client_notifications.ClientTelemetryService");
  ASSERT_EQ(s.n_methods, 2u);
  EXPECT_STREQ(s.methods[0].name, "sendNotification");
  EXPECT_EQ(s.methods[0].input, &proto__client_notifications__client_telemetry_request__descriptor);
  EXPECT_EQ(s.methods[0].output,
            &proto__client_notifications__client_telemetry_response__descriptor);
  EXPECT_STREQ(s.methods[1].name, "sendTelemetryMessage");
  EXPECT_EQ(s.methods[1].input,
            &proto__client_notifications__client_telemetry_message_request__descriptor);
  EXPECT_EQ(s.methods[1].output,
            &proto__client_notifications__client_telemetry_message_response__descriptor);
  EXPECT_NE(&proto__client_notifications__client_telemetry_service__send_notification, nullptr);
  EXPECT_NE(&proto__client_notifications__client_telemetry_service__send_telemetry_message,
            nullptr);
  EXPECT_NE(&proto__client_notifications__client_telemetry_service__init, nullptr);
}

// The initialisers set enumerations to their first listed value and leave every presence flag
// clear; the six functions exist under each message's prefix.
TEST(TelemetrySchemaContract, FlatInitialisersAndNames) {
  Proto__ClientNotifications__ClientEvent event;
  proto__client_notifications__client_event__init(&event);
  EXPECT_EQ(event.event_type,
            PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_START_BY_USER);
  EXPECT_EQ(event.event_type, 1);
  EXPECT_FALSE(event.has_event_type);
  EXPECT_EQ(event.n_extra_data, 0u);
  EXPECT_EQ(event.extra_data, nullptr);
  EXPECT_EQ(event.client_error, nullptr);

  Proto__DemEndpointTelemetry__DemEndpointTelemetry dem;
  proto__dem_endpoint_telemetry__dem_endpoint_telemetry__init(&dem);
  EXPECT_EQ(dem.trigger,
            PROTO__DEM_ENDPOINT_TELEMETRY__DEM_TELEMETRY_TRIGGER__DEM_TELEMETRY_TRIGGER_EVENT);
  EXPECT_EQ(dem.body_case, PROTO__DEM_ENDPOINT_TELEMETRY__DEM_ENDPOINT_TELEMETRY__BODY__NOT_SET);

  size_t (*size)(const Proto__UaV1__UaMessage*) = proto__ua_v1__ua_message__get_packed_size;
  size_t (*pack)(const Proto__UaV1__UaMessage*, uint8_t*) = proto__ua_v1__ua_message__pack;
  size_t (*to_buffer)(const Proto__ClientTime__ClientTimeInformation*, ProtobufCBuffer*) =
      proto__client_time__client_time_information__pack_to_buffer;
  Proto__ClientAntiTamper__AntiTamperInfo* (*unpack)(ProtobufCAllocator*, size_t, const uint8_t*) =
      proto__client_anti_tamper__anti_tamper_info__unpack;
  void (*free_fn)(Proto__DnsRelayTelemetry__DnsRelayTelemetry*, ProtobufCAllocator*) =
      proto__dns_relay_telemetry__dns_relay_telemetry__free_unpacked;
  void (*init)(Proto__ClientNotifications__ClientSteeringReport*) =
      proto__client_notifications__client_steering_report__init;
  EXPECT_TRUE(size && pack && to_buffer && unpack && free_fn && init);
}

TEST(TelemetrySchemaContractDeathTest, PackAssertsTheMessageType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Proto__ClientNotifications__ClientErrors errors;
  proto__client_notifications__client_errors__init(&errors);
  const auto* wrong = reinterpret_cast<const Proto__ClientNotifications__ClientEvent*>(&errors);
  EXPECT_DEATH(
      proto__client_notifications__client_event__get_packed_size(wrong),
      "message->base.descriptor == &proto__client_notifications__client_event__descriptor");
}

// ClientErrorCode shares numbers and names with the runtime's error codes for 0 to 91 and 104
// to 109. Elsewhere in 92 to 103 the two lists disagree; the telemetry service reads the
// numbers the client sends, so they stay as they are, and this table keeps every disagreement
// in sight: a runtime code's number sent as a telemetry error means what the right column says.
TEST(TelemetryErrorCodes, SharedRangeAndCollisions) {
  const ProtobufCEnumDescriptor* codes =
      &proto__client_notifications__client_error_code__descriptor;
  auto telemetry_name = [&](int n) -> std::string {
    const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value(codes, n);
    return v == nullptr ? "(none)" : v->name;
  };
  for (int n = 0; n <= 109; ++n) {
    if (n >= 92 && n <= 103) continue;
    EXPECT_EQ(telemetry_name(n), error_to_str(n)) << n;
  }
  struct Collision {
    int number;
    const char* runtime;
    const char* telemetry;
  };
  const Collision collisions[] = {
      {92, "ERR_GRE_NETWORK_ERROR", "ERR_POP_NOT_ALLOWED_FOR_ACCOUNT"},
      {93, "ERR_GRE_NOT_BEHIND_EDGEBOX_ERROR", "ERR_UPDATE_GEOINFO"},
      {94, "ERR_GRE_NO_ADAPTER_ERROR", "ERR_NETWORK_UNREACHABLE"},
      {95, "ERR_GRE_NO_IP_ERROR", "(none)"},
      {96, "ERR_GRE_CREATE_TUNNEL_ERROR", "(none)"},
      {97, "ERR_GRE_CONNECT_TUNNEL_ERROR", "(none)"},
      {98, "ERR_GRE_START_LOOP_ERROR", "(none)"},
      {99, "ERR_POP_NOT_ALLOWED_FOR_ACCOUNT", "(none)"},
      {100, "ERR_UPDATE_GEOINFO", "(none)"},
      {101, "BAD_ERR_CODE", "(none)"},
      {102, "ERR_NETWORK_UNREACHABLE", "(none)"},
      {103, "ERR_SOCKET_SEND_BUFFER_FULL", "(none)"},
  };
  for (const Collision& c : collisions) {
    EXPECT_STREQ(error_to_str(c.number), c.runtime) << c.number;
    EXPECT_EQ(telemetry_name(c.number), c.telemetry) << c.number;
  }
  // The same three names under other numbers.
  EXPECT_EQ(PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, 92);
  EXPECT_EQ(ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, 99);
  EXPECT_EQ(PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_UPDATE_GEOINFO, 93);
  EXPECT_EQ(ERR_UPDATE_GEOINFO, 100);
  EXPECT_EQ(PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_NETWORK_UNREACHABLE, 94);
  EXPECT_EQ(ERR_NETWORK_UNREACHABLE, 102);
  // Above the runtime's table the telemetry list goes on with registration results and
  // further client codes.
  EXPECT_EQ(telemetry_name(110), "(none)");
  EXPECT_EQ(telemetry_name(200), "ERR_REG_SUCCESS");
  EXPECT_EQ(telemetry_name(230), "ERR_CURL_DNS_RESOLUTION_FAILED");
  EXPECT_EQ(telemetry_name(269), "ERR_REG_PRELOGIN_IS_NOT_ALLOWED");
}

// The registration result of an error record is the tunnel schema's list, not ClientErrorRegCode:
// the two share their first 24 names and part from 24 on.
TEST(TelemetryErrorCodes, RegistrationResultListsPartAt24) {
  const ProtobufCFieldDescriptor* veskd = protobuf_c_message_descriptor_get_field_by_name(
      &proto__client_notifications__client_errors__descriptor, "veskd_errors");
  ASSERT_NE(veskd, nullptr);
  EXPECT_EQ(veskd->descriptor, &proto__dtls_cmd_v2__vpn_user_reg_result__descriptor);
  const ProtobufCEnumDescriptor* reg =
      &proto__client_notifications__client_error_reg_code__descriptor;
  const ProtobufCEnumDescriptor* result = &proto__dtls_cmd_v2__vpn_user_reg_result__descriptor;
  for (int n = 0; n < 24; ++n) {
    EXPECT_STREQ(protobuf_c_enum_descriptor_get_value(reg, n)->name,
                 protobuf_c_enum_descriptor_get_value(result, n)->name)
        << n;
  }
  EXPECT_STREQ(protobuf_c_enum_descriptor_get_value(reg, 24)->name, "VESKD_INTERNAL_ISSUE");
  EXPECT_STREQ(protobuf_c_enum_descriptor_get_value(result, 24)->name, "INTERNAL_ISSUE");
  EXPECT_EQ(reg->n_values, 25u);
}

}  // namespace vesk_telemetry_schema_test
