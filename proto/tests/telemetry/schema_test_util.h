// What the telemetry schema tests share: packing through the flat binding and the outside
// readers (protoc and python3-protobuf) run on the schema files of this folder.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <string>

#include "test_support.h"

namespace vesk_telemetry_schema_test {

inline const uint8_t* data_of(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Packs any flat message; the packed length must be the size the binding announced.
inline std::string flat_pack(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  size_t written = protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(written, out.size());
  return out;
}

template <typename T>
std::string flat_pack(const T& message) {
  return flat_pack(&message.base);
}

inline std::string protoc_command() {
  return std::string(VESK_PROTOC) + " -I" VESK_PROTO_SOURCE_DIR " -I" VESK_SOURCE_ROOT;
}

using vesk::test::protoc_decode;

// The telemetry schemas and their imports as Python modules in dir.
inline void generate_python(const vesk::test::TempDir& dir) {
  std::string out;
  std::string cmd = protoc_command() + " --python_out=" + dir.path() +
                    " client_notifications.proto client_time.proto client_anti_tamper.proto"
                    " dns_relay_telemetry.proto dem_endpoint_telemetry.proto ua.proto"
                    " dtls_commands_v2.proto enums.proto proto/dataflow/options.proto";
  ASSERT_EQ(vesk::test::run_command(cmd, &out), 0) << out;
}

// Runs a Python program (pure-Python protobuf runtime) with dir as its first argument and on
// its module path; returns its exit status and output.
inline int run_python(const vesk::test::TempDir& dir, const std::string& program,
                      std::string* output) {
  vesk::test::write_file(dir.file("peer.py"),
                         "import sys\nsys.path.insert(0, sys.argv[1])\n" + program);
  return vesk::test::run_command("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python " VESK_PYTHON3 " " +
                                     dir.file("peer.py") + " " + dir.path(),
                                 output);
}

}  // namespace vesk_telemetry_schema_test
