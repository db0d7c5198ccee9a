// The command-channel schema against its contract (as protoc compiles the file and as the flat
// binding was generated), and the wire rules every reader of the channel relies on.
#include <google/protobuf/descriptor.pb.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "common/ipc.pb-c.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace vesk_proto_ipc_schema_test {

using vesk::pbc_ptr;

std::set<std::string> contract(bool enums) {
  std::ifstream in(VESK_PROTO_IPC_DIR "/tests/data/ipc_contract.txt");
  EXPECT_TRUE(in.good());
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    bool is_enum = line.rfind("enum ", 0) == 0;
    if (is_enum == enums) out.insert(enums ? line.substr(5) : line);
  }
  return out;
}

std::string flat_type(const ProtobufCFieldDescriptor& f) {
  switch (f.type) {
    case PROTOBUF_C_TYPE_INT32:
      return "int32";
    case PROTOBUF_C_TYPE_UINT32:
      return "uint32";
    case PROTOBUF_C_TYPE_UINT64:
      return "uint64";
    case PROTOBUF_C_TYPE_BOOL:
      return "bool";
    case PROTOBUF_C_TYPE_STRING:
      return "string";
    case PROTOBUF_C_TYPE_BYTES:
      return "bytes";
    case PROTOBUF_C_TYPE_ENUM:
      return static_cast<const ProtobufCEnumDescriptor*>(f.descriptor)->name;
    case PROTOBUF_C_TYPE_MESSAGE:
      return static_cast<const ProtobufCMessageDescriptor*>(f.descriptor)->name;
    default:
      return "unexpected type " + std::to_string(f.type);
  }
}

std::string flat_label(const ProtobufCFieldDescriptor& f) {
  switch (f.label) {
    case PROTOBUF_C_LABEL_REQUIRED:
      return "required";
    case PROTOBUF_C_LABEL_OPTIONAL:
      return "optional";
    default:
      return "unexpected label";
  }
}

// Only enumeration fields declare a default in this schema.
std::string flat_default(const ProtobufCFieldDescriptor& f) {
  if (f.default_value == nullptr) return "";
  if (f.type != PROTOBUF_C_TYPE_ENUM) return " unexpected default";
  int value = *static_cast<const int*>(f.default_value);
  const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value(
      static_cast<const ProtobufCEnumDescriptor*>(f.descriptor), value);
  return v != nullptr ? std::string(" ") + v->name : " unnamed default";
}

TEST(IpcSchema, FlatBindingMatchesContract) {
  const ProtobufCMessageDescriptor* messages[] = {&ipc__command__descriptor, &ipc__cfg__descriptor,
                                                  &ipc__update__descriptor,
                                                  &ipc__user_notification__descriptor};
  std::set<std::string> fields;
  for (const ProtobufCMessageDescriptor* m : messages) {
    for (unsigned i = 0; i < m->n_fields; ++i) {
      const ProtobufCFieldDescriptor& f = m->fields[i];
      fields.insert(std::string(m->name) + " " + std::to_string(f.id) + " " + f.name + " " +
                    flat_label(f) + " " + flat_type(f) + flat_default(f));
    }
  }
  EXPECT_EQ(fields, contract(false));

  const ProtobufCEnumDescriptor* enums[] = {&ipc__command__id__descriptor,
                                            &ipc__response__format__descriptor,
                                            &update__status__descriptor};
  std::set<std::string> values;
  for (const ProtobufCEnumDescriptor* e : enums) {
    for (unsigned i = 0; i < e->n_values; ++i) {
      values.insert(std::string(e->name) + " " + e->values[i].name + " " +
                    std::to_string(e->values[i].value));
    }
  }
  EXPECT_EQ(values, contract(true));
  EXPECT_EQ(ipc__command__id__descriptor.n_values, 28u);
}

// protoc's own reading of the source: proto2, no package, no imports, the same fields, and
// nothing the contract lacks (no options, no nested types).
TEST(IpcSchema, ProtocReadsTheSameSchema) {
  vesk::test::TempDir dir;
  std::string out;
  std::string cmd = std::string(VESK_PROTOC) + " -I" VESK_PROTO_ROOT " -o" + dir.file("set.pb") +
                    " common/ipc.proto";
  ASSERT_EQ(vesk::test::run_command(cmd, &out), 0) << out;
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(vesk::test::read_file(dir.file("set.pb"))));
  ASSERT_EQ(set.file_size(), 1);
  const google::protobuf::FileDescriptorProto& file = set.file(0);
  EXPECT_EQ(file.name(), "common/ipc.proto");
  EXPECT_EQ(file.syntax(), "");  // proto2
  EXPECT_FALSE(file.has_package());
  EXPECT_EQ(file.dependency_size(), 0);
  EXPECT_FALSE(file.has_options());

  using FD = google::protobuf::FieldDescriptorProto;
  std::set<std::string> fields;
  for (const auto& m : file.message_type()) {
    EXPECT_EQ(m.nested_type_size() + m.enum_type_size() + m.oneof_decl_size(), 0) << m.name();
    for (const auto& f : m.field()) {
      std::string type;
      switch (f.type()) {
        case FD::TYPE_INT32:
          type = "int32";
          break;
        case FD::TYPE_UINT32:
          type = "uint32";
          break;
        case FD::TYPE_UINT64:
          type = "uint64";
          break;
        case FD::TYPE_BOOL:
          type = "bool";
          break;
        case FD::TYPE_STRING:
          type = "string";
          break;
        case FD::TYPE_BYTES:
          type = "bytes";
          break;
        default:
          type = f.type_name().substr(1);  // ".IPC_Cfg" and the like
      }
      std::string label = f.label() == FD::LABEL_REQUIRED ? "required" : "optional";
      EXPECT_NE(f.label(), FD::LABEL_REPEATED) << f.name();
      std::string line = m.name();
      line.append(" ").append(std::to_string(f.number())).append(" ").append(f.name());
      line.append(" ").append(label).append(" ").append(type);
      if (f.has_default_value()) line.append(" ").append(f.default_value());
      fields.insert(line);
    }
  }
  EXPECT_EQ(fields, contract(false));
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

pbc_ptr<IPCCommand> unpack_command(const std::string& wire) {
  return pbc_ptr<IPCCommand>(
      ipc__command__unpack(nullptr, wire.size(), reinterpret_cast<const uint8_t*>(wire.data())));
}

// A bare Status request: the format reads as Text and no request id is set.
TEST(IpcSchema, BareRequestReadsDefaults) {
  pbc_ptr<IPCCommand> cmd = unpack_command(bytes({0x08, 0x02}));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->command_id, IPC__COMMAND__ID__Status);
  EXPECT_FALSE(cmd->has_response_format);
  EXPECT_EQ(cmd->response_format, IPC__RESPONSE__FORMAT__Text);
  EXPECT_FALSE(cmd->has_request_id);
  EXPECT_FALSE(cmd->has_command_code);
  EXPECT_EQ(cmd->command_payload, nullptr);
  EXPECT_EQ(cmd->command_cfg, nullptr);
}

// Without its command id a message is no request, whatever else it carries.
TEST(IpcSchema, CommandIdIsRequired) {
  const std::string cases[] = {
      "", bytes({0x12, 0x01, 'x'}),     // payload only
      bytes({0x20, 0x05, 0x40, 0x07}),  // code and request id
      bytes({0x1a, 0x00}),              // an empty configuration
  };
  for (const std::string& wire : cases) EXPECT_FALSE(unpack_command(wire)) << wire.size();
  // Truncated inside a field, with the id present: refused as well.
  EXPECT_FALSE(unpack_command(bytes({0x08, 0x03, 0x12, 0x05, 'a'})));
}

// A command id the schema does not declare still unpacks: the number is kept as sent, so readers
// take the field as an int and classify it.
TEST(IpcSchema, UndeclaredCommandIdIsKept) {
  for (int32_t id : {28, 99, -1}) {
    std::string wire = bytes({0x08});
    uint32_t v = static_cast<uint32_t>(id);
    uint64_t varint = id < 0 ? static_cast<uint64_t>(static_cast<int64_t>(id)) : v;
    do {
      uint8_t b = varint & 0x7f;
      varint >>= 7;
      wire.push_back(static_cast<char>(varint != 0 ? b | 0x80 : b));
    } while (varint != 0);
    pbc_ptr<IPCCommand> cmd = unpack_command(wire);
    ASSERT_TRUE(cmd) << id;
    int32_t kept;
    std::memcpy(&kept, &cmd->command_id, sizeof(kept));
    EXPECT_EQ(kept, id);
  }
}

// Field 11 of the configuration, set by a peer, is skipped over; the fields around it are read.
TEST(IpcSchema, ConfigurationFieldElevenIsIgnored) {
  std::string cfg = bytes({0x1a, 0x01, 'u', 0x58, 0x2a, 0x60, 0x05});  // user, 11: 42, 12: 5
  std::string wire = bytes({0x08, 0x03, 0x1a, static_cast<int>(cfg.size())}) + cfg;
  pbc_ptr<IPCCommand> cmd = unpack_command(wire);
  ASSERT_TRUE(cmd);
  ASSERT_NE(cmd->command_cfg, nullptr);
  EXPECT_STREQ(cmd->command_cfg->user, "u");
  EXPECT_TRUE(cmd->command_cfg->has_reconnect_timeout_sec);
  EXPECT_EQ(cmd->command_cfg->reconnect_timeout_sec, 5u);
  EXPECT_EQ(cmd->command_cfg->base.n_unknown_fields, 1u);
}

}  // namespace vesk_proto_ipc_schema_test
