#include "wire_table.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "monitoring_files.h"

namespace vesk_dem_schema_test {

std::string hex(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

namespace {

void check_in_class_binding(const WireCase& c) {
  const google::protobuf::Message& stated = *c.message;
  EXPECT_EQ(stated.IsInitialized(), c.initialized);
  EXPECT_EQ(to_hex(stated.SerializePartialAsString()), to_hex(c.written));
  EXPECT_EQ(stated.ByteSizeLong(), c.written.size());

  std::unique_ptr<google::protobuf::Message> parsed(stated.New());
  ASSERT_TRUE(parsed->ParsePartialFromString(c.wire));
  google::protobuf::util::MessageDifferencer differ;
  std::string differences;
  differ.ReportDifferencesToString(&differences);
  EXPECT_TRUE(differ.Compare(stated, *parsed)) << differences;
  EXPECT_EQ(to_hex(parsed->SerializePartialAsString()), to_hex(c.written));
  if (c.check) c.check(*parsed);

  std::unique_ptr<google::protobuf::Message> checked(stated.New());
  EXPECT_EQ(checked->ParseFromString(c.wire), c.initialized);
}

}  // namespace

void check_wire_table(const std::vector<WireCase>& table) {
  std::string python_cases;
  size_t python_count = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const WireCase& c = table[i];
    SCOPED_TRACE(c.what);
    check_in_class_binding(c);
    if (c.utf8) {
      python_cases += std::to_string(i) + "\t" + c.message->GetDescriptor()->full_name() + "\t" +
                      to_hex(c.wire) + "\t" + to_hex(c.written) + "\n";
      ++python_count;
    }
  }

  std::string out;
  EXPECT_EQ(python_read("", python_cases, R"(
bad = read = 0
for line in data.decode().splitlines():
    row, name, wire, written = line.split('\t')
    m = db.GetSymbol(name)()
    m.ParseFromString(bytes.fromhex(wire))
    got = m.SerializePartialToString().hex(' ').upper()
    read += 1
    if got != written:
        bad += 1
        print('case %s (%s): wrote %s, not %s' % (row, name, got, written))
print('read %d' % read)
sys.exit(1 if bad else 0)
)",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("read " + std::to_string(python_count) + "\n"), std::string::npos) << out;
  for (size_t i = 0; i < table.size(); ++i) {
    if (out.find("case " + std::to_string(i) + " ") != std::string::npos) {
      ADD_FAILURE() << "Python runtime disagrees on: " << table[i].what;
    }
  }
}

namespace {

// The monitoring schemas and their imports as Python modules in dir.
void generate_python(const vesk::test::TempDir& dir) {
  std::string cmd =
      std::string(VESK_PROTOC) +
      " -I" VESK_PROTO_SOURCE_DIR " -I" VESK_SOURCE_ROOT " --python_out=" + dir.path() +
      " enums.proto proto/dataflow/options.proto";
  for (const std::string& file : monitoring_schema_files()) cmd += " " + file;
  std::string out;
  ASSERT_EQ(vesk::test::run_command(cmd, &out), 0) << out;
}

}  // namespace

int python_read(const std::string& type, const std::string& bytes, const std::string& program,
                std::string* output) {
  vesk::test::TempDir dir;
  generate_python(dir);
  vesk::test::write_file(dir.file("in.bin"), bytes);
  std::string imports;
  for (const std::string& file : monitoring_schema_files()) {
    std::string module = file.substr(0, file.size() - 6) + "_pb2";
    std::replace(module.begin(), module.end(), '/', '.');
    imports += "import " + module + "\n";
  }
  vesk::test::write_file(dir.file("peer.py"),
                         "import sys\nsys.path.insert(0, sys.argv[1])\n" + imports + R"(
from google.protobuf import symbol_database
db = symbol_database.Default()
data = open(sys.argv[1] + '/in.bin', 'rb').read()
if sys.argv[2]:
    m = db.GetSymbol(sys.argv[2])()
    m.ParseFromString(data)
)" + program);
  return vesk::test::run_command("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python " VESK_PYTHON3 " " +
                                     dir.file("peer.py") + " " + dir.path() + " '" + type + "'",
                                 output);
}

std::string protoc_encode(const std::string& type, const std::string& schema,
                          const std::string& text) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("in.txt"), text);
  std::string out;
  EXPECT_EQ(vesk::test::run_command(
                std::string(VESK_PROTOC) +
                    " -I" VESK_PROTO_SOURCE_DIR " -I" VESK_SOURCE_ROOT " --encode=" + type + " " +
                    schema + " < " + dir.file("in.txt") + " > " + dir.file("out.bin"),
                &out),
            0)
      << out;
  return vesk::test::read_file(dir.file("out.bin"));
}

std::vector<int> wire_field_numbers(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  numbers.reserve(fields.field_count());
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

}  // namespace vesk_dem_schema_test
