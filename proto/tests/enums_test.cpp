// The shared enumerations in both bindings, and the data-platform options they carry.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "dtls_commands_v2.pb.h"
#include "enums.pb-c.h"
#include "enums.pb.h"
#include "proto/dataflow/options.pb.h"
#include "test_support.h"
#include "vesk-errors.h"

namespace vesk_proto_enums_test {

using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;

// Any enumeration of the file would serve as the handle here; conn_reason's generated descriptor
// leads to the file that declares it. The result belongs to protobuf's generated pool, so callers
// never free it.
const FileDescriptor* enums_file() { return proto::conn_reason_descriptor()->file(); }

// Name, count of value names, lowest and highest number, count of distinct numbers.
struct EnumShape {
  std::string name;
  int names;
  int low;
  int high;
  // Smaller than names when the enumeration has aliases: eight names of which two share a number
  // give 7 here.
  int numbers;
};

// The table enums.proto is written from (tools/gen_enums.py reads the same file).
std::vector<EnumShape> declared_shapes() {
  std::ifstream in(std::string(VESK_PROTO_SOURCE_DIR) + "/tests/data/enum_shapes.txt");
  // This is an EXPECT because a fatal ASSERT can't be used in a function that returns a value.
  // When the file can't be opened the loops below read nothing and the result is empty, which the
  // caller's size check then stops on.
  EXPECT_TRUE(in.good());
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    // A '#' marks a comment only in the first column; anywhere else in a line it is read as part
    // of a record.
    if (line.empty() || line[0] == '#') continue;
    // Lines are joined before splitting, so a record may run over several lines. The added space
    // keeps the last word of one line from merging with the first word of the next.
    text += line + " ";
  }
  std::vector<EnumShape> out;
  std::stringstream items(text);
  std::string item;
  // The ';' stands between records and doesn't close them. One after the last record would leave a
  // blank item, which is still pushed as an extra shape and breaks the count of 130.
  while (std::getline(items, item, ';')) {
    std::stringstream fields(item);
    EnumShape s;
    fields >> s.name >> s.names >> s.low >> s.high;
    // The fifth column is optional and needed only where names share a number. "x 8 0 9 7" gives
    // numbers 7, while "x 8 0 9" fails this read and falls back to the 8 names.
    if (!(fields >> s.numbers)) s.numbers = s.names;
    out.push_back(s);
  }
  return out;
}

TEST(SharedEnumerations, FileShape) {
  const FileDescriptor* file = enums_file();
  EXPECT_EQ(file->name(), "enums.proto");
  EXPECT_EQ(file->package(), "proto");
  // The proto2 syntax matters to later tests: proto3 would demand that each enumeration start with
  // a zero value, and some here have no zero at all.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // Fatal, since the next line indexes dependency 0.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "proto/dataflow/options.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
}

TEST(SharedEnumerations, CountsAndRangesInDeclarationOrder) {
  const FileDescriptor* file = enums_file();
  std::vector<EnumShape> shapes = declared_shapes();
  // Both counts must hold before the loop, which uses one index for the table and the descriptors.
  // A shorter table would be read past its end, and a record out of order would be compared with
  // the wrong enumeration.
  ASSERT_EQ(shapes.size(), 130u);
  ASSERT_EQ(file->enum_type_count(), 130);
  std::set<std::string> aliased;
  std::set<std::string> all_names;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    const EnumShape& s = shapes[i];
    EXPECT_EQ(e->name(), s.name) << i;
    EXPECT_EQ(e->value_count(), s.names) << s.name;
    // The set does three jobs: it folds aliases into one entry, its size is the count of distinct
    // numbers, and its sorted order puts the lowest number first and the highest last.
    std::set<int> numbers;
    for (int j = 0; j < e->value_count(); ++j) {
      numbers.insert(e->value(j)->number());
      // Protobuf places value names in the scope around the enumeration, not inside it, so they
      // must differ across the whole package. That is why all_names lives outside the loop; insert
      // reports false for a name seen before.
      EXPECT_TRUE(all_names.insert(e->value(j)->name()).second) << e->value(j)->name();
    }
    // begin and rbegin are dereferenced below, which an empty set would not allow.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(static_cast<int>(numbers.size()), s.numbers) << s.name;
    EXPECT_EQ(*numbers.begin(), s.low) << s.name;
    EXPECT_EQ(*numbers.rbegin(), s.high) << s.name;
    if (e->options().allow_alias()) aliased.insert(e->name());
  }
  // An exact set: letting another enumeration use aliases means adding it here as well as giving
  // its table record a fifth column.
  EXPECT_EQ(aliased, (std::set<std::string>{"site_conn_type", "media_link_speed",
                                            "password_share_type", "byte_order"}));
}

// The file under the tree is what the generator writes, so regenerating changes nothing.
TEST(SharedEnumerations, GeneratorOutputIsCommitted) {
  // The generator writes to a temporary directory, so the test compares with the file in the tree
  // without overwriting it.
  vesk::test::TempDir dir;
  std::string out;
  // The macros are string literals that the compiler joins into one command; the only argument
  // passed to the script is the output path. The assertion is fatal because without a successful
  // run there is no output to compare.
  ASSERT_EQ(vesk::test::run_command(VESK_PYTHON3 " " VESK_PROTO_SOURCE_DIR "/tools/gen_enums.py " +
                                        dir.file("enums.proto"),
                                    &out),
            0)
      << out;
  // The whole text is compared, so a hand edit to enums.proto fails here even if it changes only a
  // comment or spacing. Change the generator or its input, then regenerate.
  EXPECT_EQ(vesk::test::read_file(dir.file("enums.proto")),
            vesk::test::read_file(VESK_PROTO_SOURCE_DIR "/enums.proto"));
}

TEST(SharedEnumerations, ValidityTests) {
  for (int v = 0; v <= 150; ++v) {
    // The loop runs past both edges of the gap and of the upper range: 0 is valid, 1 to 99 are
    // not, 100 to 143 are, and 144 to 150 are not.
    EXPECT_EQ(proto::upgrade_status_IsValid(v), v == 0 || (v >= 100 && v <= 143)) << v;
  }
  EXPECT_TRUE(proto::password_share_type_IsValid(-1));
  EXPECT_FALSE(proto::password_share_type_IsValid(-2));
  EXPECT_FALSE(proto::password_share_type_IsValid(18));
  EXPECT_TRUE(proto::ClientOsType_IsValid(9));
  EXPECT_FALSE(proto::ClientOsType_IsValid(10));
  // These two enumerations declare no zero, so a zeroed integer is not a valid value for them.
  EXPECT_FALSE(proto::edgebox_dest_type_IsValid(0));
  EXPECT_FALSE(proto::spm_monitor_type_IsValid(0));
  EXPECT_TRUE(proto::spm_monitor_type_IsValid(7));
  EXPECT_TRUE(proto::media_link_speed_IsValid(10000));
  EXPECT_FALSE(proto::media_link_speed_IsValid(10001));
  // This range has no gaps, so each number from 0 to 16 is tried, and then the first one beyond
  // it.
  for (int v = 0; v <= 16; ++v) EXPECT_TRUE(proto::device_posture_product_type_IsValid(v));
  EXPECT_FALSE(proto::device_posture_product_type_IsValid(17));
  EXPECT_FALSE(proto::conn_reason_IsValid(23));
}

// Where two names share a number the first declared one names it; both names parse to it, in
// the class binding and in the flat binding alike.
TEST(SharedEnumerations, AliasesNameAndParse) {
  // One number with two names, in declaration order, and the descriptor of the same enumeration
  // from each binding.
  struct Case {
    const EnumDescriptor* cls;
    const ProtobufCEnumDescriptor* flat;
    int number;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {proto::password_share_type_descriptor(), &proto__password_share_type__descriptor, 16,
       "MFA_ENCRYPTION_KEY", "ACCOUNT_ENCRYPTION_KEY"},
      {proto::media_link_speed_descriptor(), &proto__media_link_speed__descriptor, 10000,
       "ETH_LINK_SPEED_10000", "ETH_LINK_SPEED_10G"},
  };
  for (const Case& c : cases) {
    // A lookup by number can return only one name, and it is the one declared first. Swapping the
    // two declarations in the schema would therefore change the name that is reported, though not
    // the number.
    EXPECT_EQ(c.cls->FindValueByNumber(c.number)->name(), c.first);
    EXPECT_EQ(c.cls->FindValueByName(c.second)->number(), c.number);
    EXPECT_STREQ(proto_enum_value_name(c.number, c.flat), c.first);
    int parsed = -100;
    EXPECT_TRUE(proto_enum_value_from_name(c.first, c.flat, &parsed));
    EXPECT_EQ(parsed, c.number);
    // The reset matters because both names parse to the same number. Without it, the value left by
    // the first parse would satisfy the check on the second.
    parsed = -100;
    EXPECT_TRUE(proto_enum_value_from_name(c.second, c.flat, &parsed));
    EXPECT_EQ(parsed, c.number);
  }
  int parsed = 0;
  // Success is the return value and the number comes back through the pointer, so the legitimate
  // value -1 can't be mistaken for a failed lookup.
  EXPECT_TRUE(proto_enum_value_from_name("NA", &proto__password_share_type__descriptor, &parsed));
  EXPECT_EQ(parsed, -1);
  EXPECT_STREQ(proto_enum_value_name(-1, &proto__password_share_type__descriptor), "NA");
  // A number that isn't declared yields the text "UNKNOWN", not a null pointer.
  EXPECT_STREQ(proto_enum_value_name(18, &proto__password_share_type__descriptor), "UNKNOWN");
  // Name lookup is case-sensitive: the declared name is OS_LINUX, so the lower-case form isn't
  // found.
  EXPECT_FALSE(proto_enum_value_from_name("os_linux", &proto__client_os_type__descriptor, &parsed));
}

// The flat binding's names for the values the client sets and logs.
TEST(SharedEnumerations, FlatBindingNames) {
  EXPECT_EQ(PROTO__CONN_REASON__USER_CONNECT, 0);
  EXPECT_EQ(PROTO__CLIENT_OS_TYPE__OS_LINUX, 3);
  EXPECT_EQ(PROTO__DEVICE_CATEGORY__DEVICE_CATEGORY_DESKTOP, 4);
  // The flat binding upper-cases the package and type parts of a constant but leaves the value
  // name as declared, hence the mixed case here.
  EXPECT_EQ(PROTO__EDGEBOX_DEST_TYPE__preferredIP, 1);
  EXPECT_STREQ(proto__conn_reason__descriptor.name, "proto.conn_reason");
  EXPECT_STREQ(proto__conn_reason__descriptor.package_name, "proto");
  EXPECT_STREQ(proto_enum_value_name(1, &proto__access_level__descriptor), "INTERNET_ONLY");
  EXPECT_STREQ(proto_enum_value_name(1, &proto__confidence_level__descriptor), "LOW");
  EXPECT_STREQ(proto_enum_value_name(2, &proto__device_posture_product_type__descriptor),
               "disk_encryption");
  // Distinct numbers ascending, each with its first declared name.
  const ProtobufCEnumDescriptor& speed = proto__media_link_speed__descriptor;
  // n_values counts distinct numbers and n_value_names counts names. They differ by one because
  // ETH_LINK_SPEED_10000 and ETH_LINK_SPEED_10G share 10000.
  EXPECT_EQ(speed.n_values, 7u);
  EXPECT_EQ(speed.n_value_names, 8u);
  // Starts at 1 because each step looks back one entry. The strict comparison also rules out a
  // repeated number.
  for (unsigned i = 1; i < speed.n_values; ++i) {
    EXPECT_LT(speed.values[i - 1].value, speed.values[i].value);
  }
}

TEST(SharedEnumerations, DeprecatedValues) {
  std::set<std::string> deprecated;
  const FileDescriptor* file = enums_file();
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    for (int j = 0; j < e->value_count(); ++j) {
      // A value with no options set reads as not deprecated. Bare names are enough as keys, since
      // value names are unique across the file.
      if (e->value(j)->options().deprecated()) deprecated.insert(e->value(j)->name());
    }
  }
  EXPECT_EQ(deprecated, (std::set<std::string>{"VLAN_TUNNEL", "CCL2"}));
}

// Unset enumeration fields read as the first declared value, whatever its number.
TEST(SharedEnumerations, UnsetFieldsReadFirstDeclaredValue) {
  proto::dtls_cmd_v2::conn_info info;
  // preferredIP is 1 and this enumeration has no 0, so an unset field reads as 1. Only
  // has_dest_type tells that apart from a field set to preferredIP.
  EXPECT_EQ(info.dest_type(), proto::preferredIP);
  EXPECT_FALSE(info.has_dest_type());
  // value(0) goes by declaration order, not by number. Putting another value ahead of icmp would
  // change what unset fields of this type read as.
  EXPECT_EQ(proto::spm_monitor_type_descriptor()->value(0)->name(), "icmp");
}

TEST(DataPlatformOptions, DisplayNames) {
  const EnumDescriptor* monitor = proto::spm_monitor_type_descriptor();
  const auto& tcp_route = monitor->FindValueByName("traceroute_tcp")->options();
  EXPECT_TRUE(tcp_route.HasExtension(proto::dataflow::display_name));
  EXPECT_EQ(tcp_route.GetExtension(proto::dataflow::display_name), "Traceroute TCP");
  const auto& tcp = monitor->FindValueByName("tcp")->options();
  // Reading an absent string extension gives an empty string, so HasExtension is needed to tell
  // "not set" from "set to empty".
  EXPECT_FALSE(tcp.HasExtension(proto::dataflow::display_name));
  EXPECT_EQ(tcp.GetExtension(proto::dataflow::display_name), "");

  // No other value of the shared enumerations carries one.
  int annotated = 0;
  const FileDescriptor* file = enums_file();
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    for (int j = 0; j < e->value_count(); ++j) {
      if (e->value(j)->options().HasExtension(proto::dataflow::display_name)) ++annotated;
    }
  }
  // The one counted is traceroute_tcp, checked above. Giving another value a display name means
  // updating this number.
  EXPECT_EQ(annotated, 1);

  const EnumDescriptor* context = proto::dataflow::ContextType_descriptor();
  ASSERT_EQ(context->value_count(), 12);
  EXPECT_EQ(context->FindValueByNumber(4)->options().GetExtension(proto::dataflow::display_name),
            "Edgebox Stats");
  EXPECT_EQ(context->FindValueByNumber(0)->options().GetExtension(proto::dataflow::display_name),
            "Unspecified");
  // Unlike the shared enumerations, ContextType must have a display name on each value, so a new
  // value needs one too.
  for (int j = 0; j < context->value_count(); ++j) {
    EXPECT_TRUE(context->value(j)->options().HasExtension(proto::dataflow::display_name));
  }
}

TEST(DataPlatformOptions, Extensions) {
  const FileDescriptor* file = proto::dataflow::ContextType_descriptor()->file();
  EXPECT_EQ(file->name(), "proto/dataflow/options.proto");
  EXPECT_EQ(file->package(), "proto.dataflow");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
  struct Ext {
    const char* name;
    const char* extendee;
    int number;
    const char* type;
  };
  // Extension numbers are unique only within the message they extend: 1001 appears three times,
  // under EnumValueOptions, MessageOptions and FieldOptions. The rows follow declaration order
  // because the loop below matches them by index.
  const Ext expected[] = {
      {"display_name", "google.protobuf.EnumValueOptions", 1001, "string"},
      {"cdp_etl", "google.protobuf.MessageOptions", 1001, "proto.dataflow.CdpEtl"},
      {"agg_table_options", "google.protobuf.MessageOptions", 1002,
       "proto.dataflow.ViewAggTableOptions"},
      {"expression", "google.protobuf.FieldOptions", 1001, "proto.dataflow.Expression"},
      {"schema", "google.protobuf.FieldOptions", 1002, "proto.dataflow.FieldSchema"},
      {"parquet", "google.protobuf.FieldOptions", 1003, "proto.dataflow.ParquetOptions"},
  };
  ASSERT_EQ(file->extension_count(), 6);
  for (int i = 0; i < 6; ++i) {
    const google::protobuf::FieldDescriptor* x = file->extension(i);
    EXPECT_EQ(x->name(), expected[i].name);
    EXPECT_EQ(x->containing_type()->full_name(), expected[i].extendee);
    EXPECT_EQ(x->number(), expected[i].number);
    EXPECT_FALSE(x->is_repeated());
    // message_type is null for a scalar extension such as display_name, and type_name then gives
    // "string". For the others the full message name is compared.
    std::string type = x->message_type() ? x->message_type()->full_name() : x->type_name();
    EXPECT_EQ(type, expected[i].type);
  }
  // Each extension is also known to the runtime's registry of generated extensions.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindExtensionByNumber(pool->FindMessageTypeByName("google.protobuf.FieldOptions"),
                                        1003),
            nullptr);
}

// No message or field of the schemas carries one of the data-platform options.
TEST(DataPlatformOptions, NoMessageOrFieldCarriesOne) {
  // A work list takes the place of recursion: each message taken off adds its nested types, so
  // nesting of any depth is reached. The order of visits doesn't matter.
  std::vector<const google::protobuf::Descriptor*> todo;
  for (const FileDescriptor* file :
       {proto::dtls_cmd_v2::Command::descriptor()->file(), enums_file(),
        proto::dataflow::ContextType_descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  }
  int checked = 0;
  while (!todo.empty()) {
    const google::protobuf::Descriptor* m = todo.back();
    todo.pop_back();
    ++checked;
    EXPECT_FALSE(m->options().HasExtension(proto::dataflow::cdp_etl)) << m->full_name();
    EXPECT_FALSE(m->options().HasExtension(proto::dataflow::agg_table_options)) << m->full_name();
    for (int j = 0; j < m->field_count(); ++j) {
      const auto& o = m->field(j)->options();
      EXPECT_FALSE(o.HasExtension(proto::dataflow::expression) ||
                   o.HasExtension(proto::dataflow::schema) ||
                   o.HasExtension(proto::dataflow::parquet))
          << m->field(j)->full_name();
    }
    // Nested types include the entry messages that protobuf generates for map fields, so those are
    // checked and counted too.
    for (int j = 0; j < m->nested_type_count(); ++j) todo.push_back(m->nested_type(j));
  }
  // Guards against an empty pass: if the walk found few or no messages, the checks inside the loop
  // would succeed without having looked at much.
  EXPECT_GT(checked, 58);
}

// A message whose enumeration carries a display name: its bytes and its JSON are the same
// whether the pool that reads it knows the options or not, and JSON names values by their names.
TEST(DataPlatformOptions, ChangeNeitherWireNorJson) {
  using google::protobuf::DescriptorPool;
  using google::protobuf::FileDescriptorProto;
  FileDescriptorProto probe;
  probe.set_name("vesk_probe_sample.proto");
  probe.set_package("vesk_probe_sample");
  // BuildFile resolves this import by file name within the pool it is called on. Both pools below
  // hold a file named enums.proto, so one probe serves for both.
  probe.add_dependency("enums.proto");
  auto* msg = probe.add_message_type();
  msg->set_name("Probe");
  auto* field = msg->add_field();
  field->set_name("monitor_type");
  field->set_number(1);
  // The probe sets no syntax and so is proto2, where a repeated enumeration is unpacked by
  // default. The expected bytes below depend on that.
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_ENUM);
  // The leading dot makes the name absolute, so it isn't searched for relative to the probe's own
  // package.
  field->set_type_name(".proto.spm_monitor_type");

  // With options: on top of the generated pool.
  DescriptorPool annotated(DescriptorPool::generated_pool());
  const FileDescriptor* with = annotated.BuildFile(probe);
  ASSERT_NE(with, nullptr);

  // Without options: the shared enumerations copied with every value option dropped.
  FileDescriptorProto bare_enums;
  enums_file()->CopyTo(&bare_enums);
  // The import of the options file goes as well, because the plain pool has no underlay and
  // doesn't contain that file. Nothing else needs the import once the value options are cleared
  // below.
  bare_enums.clear_dependency();
  for (auto& e : *bare_enums.mutable_enum_type()) {
    for (auto& v : *e.mutable_value()) {
      // Read before clear_options, which would erase it. The flag is then put back only where it
      // was true, so deprecated is the one option that survives the copy.
      bool deprecated = v.options().deprecated();
      v.clear_options();
      if (deprecated) v.mutable_options()->set_deprecated(true);
    }
  }
  DescriptorPool plain;
  // Must come before the probe is built, since the probe's import has to be in the pool already.
  ASSERT_NE(plain.BuildFile(bare_enums), nullptr);
  const FileDescriptor* without = plain.BuildFile(probe);
  ASSERT_NE(without, nullptr);

  std::string bytes;
  std::string json_with;
  std::string json_without;
  // Messages made by a factory depend on it, and it depends on its pool. The declaration order of
  // pools, factories and then messages makes destruction run the other way round, so keep it.
  google::protobuf::DynamicMessageFactory factory_with(&annotated);
  google::protobuf::DynamicMessageFactory factory_without(&plain);
  std::unique_ptr<google::protobuf::Message> a(
      factory_with.GetPrototype(with->message_type(0))->New());
  // Reflection requires a field descriptor from the message's own type, so this one comes from the
  // annotated pool and must not be used on b.
  const auto* f = with->message_type(0)->field(0);
  // 7 is traceroute_tcp, the value with a display name, and 5 is tcp, which has none, so both
  // cases go through the wire and JSON checks.
  a->GetReflection()->AddEnumValue(a.get(), f, 7);
  a->GetReflection()->AddEnumValue(a.get(), f, 5);
  ASSERT_TRUE(a->SerializeToString(&bytes));
  // Each element carries its own tag: field 1 with varint type 0 is 1 * 8 + 0 = 0x08, followed by
  // 7 and then by 5. A packed field would have a single tag and a length instead.
  EXPECT_EQ(bytes, std::string("\x08\x07\x08\x05", 4));
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*a, &json_with).ok());
  // The field name becomes lower camel case, the JSON default, while the value stays
  // traceroute_tcp and doesn't turn into "Traceroute TCP".
  EXPECT_EQ(json_with, R"({"monitorType":["traceroute_tcp","tcp"]})");

  std::unique_ptr<google::protobuf::Message> b(
      factory_without.GetPrototype(without->message_type(0))->New());
  // The bytes written through the annotated type are read by the plain one, so equality below
  // shows that either side can read the other's data without the options.
  ASSERT_TRUE(b->ParseFromString(bytes));
  EXPECT_EQ(b->SerializeAsString(), bytes);
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*b, &json_without).ok());
  EXPECT_EQ(json_without, json_with);
}

}  // namespace vesk_proto_enums_test

namespace vesk_proto_enums_test {

// The option messages: top-level order, field counts, oneof membership and nested messages.
TEST(DataPlatformOptions, MessageShapes) {
  const FileDescriptor* file = proto::dataflow::ContextType_descriptor()->file();
  struct Shape {
    const char* name;
    int fields;
    // How many of the fields belong to some oneof. Expression has 29 fields with 28 in a oneof, so
    // one field can be set alongside whichever of those is chosen.
    int in_oneof;
  };
  const Shape top[] = {{"ParquetOptions", 2, 0},    {"FieldSchema", 18, 0},
                       {"DataExportOptions", 4, 0}, {"DbMappingOptions", 12, 0},
                       {"DbOptions", 6, 0},         {"DbFunction", 3, 0},
                       {"DbFunctionParams", 1, 1},  {"FrontendOptions", 13, 0},
                       {"DeprecatedProcess", 2, 0}, {"CdpEtl", 4, 4},
                       {"TwoOperands", 2, 0},       {"Expression", 29, 28},
                       {"Predicate", 14, 14},       {"ContextAggOverride", 3, 0},
                       {"AggCustomFunc", 5, 0},     {"AggColumnName", 2, 0},
                       {"ContextAggTable", 10, 0},  {"ViewAggTableOptions", 1, 0},
                       {"AggOptions", 7, 0}};
  // Fatal, because the loop below indexes both the file and the table up to 19.
  ASSERT_EQ(file->message_type_count(), 19);
  auto check = [](const google::protobuf::Descriptor* m, const Shape& s) {
    EXPECT_EQ(m->name(), s.name);
    EXPECT_EQ(m->field_count(), s.fields) << s.name;
    int in_oneof = 0;
    for (int j = 0; j < m->field_count(); ++j) in_oneof += m->field(j)->containing_oneof() ? 1 : 0;
    EXPECT_EQ(in_oneof, s.in_oneof) << s.name;
  };
  // Top-level messages are matched by position, so moving one in the schema fails here. The nested
  // ones below are looked up by name, and their order is free.
  for (int i = 0; i < 19; ++i) check(file->message_type(i), top[i]);

  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  const Shape nested[] = {{"FieldSchema.OverrideFuncMeasures", 2, 0},
                          {"DbOptions.FieldExpression", 2, 0},
                          {"DbFunctionParams.ScoreParams", 5, 0},
                          {"DbFunctionParams.ScoreParams.Threshold", 2, 0},
                          {"DbFunctionParams.ScoreParams.ThresholdValue", 2, 0},
                          {"CdpEtl.View", 3, 0},
                          {"CdpEtl.View.VariablesContainer", 2, 0},
                          {"CdpEtl.VariablesContainerClass", 1, 0},
                          {"CdpEtl.TreeView", 2, 0},
                          {"CdpEtl.Output", 2, 0},
                          {"CdpEtl.Output.Node", 6, 0},
                          {"Expression.Round", 2, 0},
                          {"Expression.Constant", 9, 9},
                          {"Expression.Constant.Enum", 3, 2},
                          {"Expression.Array", 1, 0},
                          {"Expression.EnumAttribute", 2, 0},
                          {"Expression.VariableField", 2, 0},
                          {"Expression.Aggregation", 2, 0},
                          {"Expression.Percentile", 2, 0},
                          {"Expression.LibFunction", 4, 0},
                          {"Expression.If", 3, 0},
                          {"Expression.Enrichment", 3, 0},
                          {"Expression.Enrichment.KeyMapping", 2, 0},
                          {"Expression.NodeName", 0, 0},
                          {"Expression.NodeField", 2, 0},
                          {"Expression.CoalesceShort", 2, 0},
                          {"Expression.EnrichmentShort", 3, 0},
                          {"Predicate.LogicalGroup", 1, 0},
                          {"Predicate.Contains", 2, 0},
                          {"Predicate.BetweenOperands", 3, 0}};
  for (const Shape& s : nested) {
    const google::protobuf::Descriptor* m =
        pool->FindMessageTypeByName(std::string("proto.dataflow.") + s.name);
    ASSERT_NE(m, nullptr) << s.name;
    // check compares with the descriptor's short name, but the table holds a dotted path such as
    // "CdpEtl.Output.Node". The copy swaps in "Node"; the path itself has already been tested by
    // the lookup.
    Shape leaf = s;
    // leaf.name is a bare pointer, so the string it points into needs a variable that lives until
    // check returns.
    std::string short_name = m->name();
    leaf.name = short_name.c_str();
    check(m, leaf);
  }
  // A map field looks like a repeated message in the descriptor, and is_map tells the two apart.
  EXPECT_TRUE(pool->FindMessageTypeByName("proto.dataflow.Expression.EnrichmentShort")
                  ->FindFieldByName("key_mapping")
                  ->is_map());

  struct EnumCount {
    const char* name;
    int values;
  };
  const EnumCount enums[] = {{"ContextType", 12},
                             {"AggGranularity", 3},
                             {"PartitionType", 3},
                             {"AggFunc", 7},
                             {"FieldSchema.TypeOverride", 4},
                             {"FieldSchema.ExtendedSearchMethod", 2},
                             {"DbOptions.FieldExpressionType", 3},
                             {"FrontendOptions.FilterOperatorType", 5},
                             {"Expression.AggregationType", 8}};
  for (const EnumCount& e : enums) {
    const EnumDescriptor* d = pool->FindEnumTypeByName(std::string("proto.dataflow.") + e.name);
    ASSERT_NE(d, nullptr) << e.name;
    EXPECT_EQ(d->value_count(), e.values) << e.name;
  }
  // The first declared value is 1, so an unset proto2 field of this type would read as 1 and not
  // 0.
  EXPECT_EQ(
      pool->FindEnumTypeByName("proto.dataflow.Expression.AggregationType")->value(0)->number(), 1);
  // The generated class names of nested messages join their path with underscores.
  EXPECT_EQ(proto::dataflow::CdpEtl_View_VariablesContainer::descriptor()->full_name(),
            "proto.dataflow.CdpEtl.View.VariablesContainer");
  EXPECT_EQ(proto::dataflow::Expression_Constant_Enum::descriptor()->full_name(),
            "proto.dataflow.Expression.Constant.Enum");
}

}  // namespace vesk_proto_enums_test
