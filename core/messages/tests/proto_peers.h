// Independent readers of the schema for the tests: protoc's text decoder and python3-protobuf's
// JSON mapping, both run on bytes this code produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace vesk::proto_peers {

inline std::string bytes_file(const vesk::test::TempDir& dir, const std::vector<uint8_t>& bytes) {
  std::string path = dir.file("message.bin");
  vesk::test::write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// protoc --decode of the bytes as message type (full name); empty with a test failure on error.
inline std::string protoc_decode(const std::string& type, const std::vector<uint8_t>& bytes) {
  vesk::test::TempDir dir;
  const std::string command = std::string(VESK_PROTOC) + " -I " + VESK_PROTO_SOURCE_DIR + " -I " +
                              VESK_SOURCE_ROOT + " --decode=" + type +
                              " dtls_commands_v2.proto < " + bytes_file(dir, bytes);
  std::string out;
  const int rc = vesk::test::run_command(command, &out);
  EXPECT_EQ(rc, 0) << command << "\n" << out;
  return rc == 0 ? out : std::string();
}

// What python3-protobuf's json_format prints for the bytes parsed as message type (the
// class name in dtls_commands_v2_pb2), with the given keyword arguments of MessageToJson.
inline std::string python_json(const std::string& type, const std::vector<uint8_t>& bytes,
                               const std::string& kwargs) {
  vesk::test::TempDir dir;
  std::string out;
  const std::string gen = std::string(VESK_PROTOC) + " -I " + VESK_PROTO_SOURCE_DIR + " -I " +
                          VESK_SOURCE_ROOT + " --python_out=" + dir.path() +
                          " dtls_commands_v2.proto enums.proto proto/dataflow/options.proto";
  if (vesk::test::run_command(gen, &out) != 0) {
    ADD_FAILURE() << gen << "\n" << out;
    return std::string();
  }
  const std::string script = dir.file("print.py");
  vesk::test::write_file(script,
                         "import sys\n"
                         "sys.path.insert(0, sys.argv[1])\n"
                         "from google.protobuf import json_format\n"
                         "import dtls_commands_v2_pb2 as m\n"
                         "msg = getattr(m, sys.argv[2])()\n"
                         "msg.ParseFromString(open(sys.argv[3], 'rb').read())\n"
                         "sys.stdout.write(json_format.MessageToJson(msg" +
                             kwargs + "))\n");
  const std::string command = std::string(VESK_PYTHON3) + " " + script + " " + dir.path() + " " +
                              type + " " + bytes_file(dir, bytes);
  const int rc = vesk::test::run_command(command, &out);
  EXPECT_EQ(rc, 0) << command << "\n" << out;
  return rc == 0 ? out : std::string();
}

}  // namespace vesk::proto_peers
