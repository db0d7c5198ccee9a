// What the generated descriptor pool holds at start in a program linked like one of the three
// programs that carry schemas. Nothing here names a generated symbol: every file found was
// registered by the static initialisers of the linked bindings before main.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "../dem/monitoring_files.h"
#include "test_support.h"

namespace vesk_proto_registration_test {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Each program's tests carry a suite name of their own (ClientdSchemaRegistration, ...): the three
// programs share one test folder, and CTest gives fixture properties to one test of a name only.
const std::string kProgram = VESK_REGISTRATION_PROGRAM;

// The schema files of each program in the order of their static registrations, then the
// runtime's own files.
std::vector<std::string> registered_files() {
  std::vector<std::string> files;
  if (kProgram == "demd") {
    files = {"dem_endpoint_telemetry.proto", "enums.proto", "proto/dataflow/options.proto"};
    const std::vector<std::string>& monitoring = vesk_dem_schema_test::monitoring_schema_files();
    files.insert(files.end(), monitoring.begin(), monitoring.end());
  } else if (kProgram == "clientd") {
    files = {"dtls_commands_v2.proto", "enums.proto", "proto/dataflow/options.proto",
             "dem_endpoint_telemetry.proto"};
  } else {
    files = {"dtls_commands_v2.proto", "enums.proto", "proto/dataflow/options.proto"};
  }
  for (const char* runtime : {"google/protobuf/descriptor.proto", "google/protobuf/type.proto",
                              "google/protobuf/source_context.proto", "google/protobuf/any.proto",
                              "google/protobuf/wrappers.proto"}) {
    files.push_back(runtime);
  }
  return files;
}

TEST(VESK_REGISTRATION_SUITE, FilesArePresentAtStart) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const std::string& name : registered_files()) {
    EXPECT_NE(pool->FindFileByName(name), nullptr) << kProgram << ": " << name;
  }
  // The monitoring daemon carries the shared enumerations but not the tunnel control schema.
  bool tunnel_expected = kProgram != "demd";
  EXPECT_EQ(pool->FindFileByName("dtls_commands_v2.proto") != nullptr, tunnel_expected);
  // The monitoring daemon's telemetry report is carried by the two daemons, not by the worker.
  EXPECT_EQ(pool->FindFileByName("dem_endpoint_telemetry.proto") != nullptr, kProgram != "posture");
}

// Each file's imports are registered before it: the first registration of a program records
// the whole import chain, imports first.
TEST(VESK_REGISTRATION_SUITE, ImportsPrecedeTheirImporters) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::vector<std::string> chain = {"enums.proto", "proto/dataflow/options.proto",
                                    "google/protobuf/descriptor.proto"};
  if (kProgram != "demd") chain.insert(chain.begin(), "dtls_commands_v2.proto");
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    const FileDescriptor* file = pool->FindFileByName(chain[i]);
    ASSERT_NE(file, nullptr) << chain[i];
    ASSERT_EQ(file->dependency_count(), 1) << chain[i];
    EXPECT_EQ(file->dependency(0)->name(), chain[i + 1]);
  }
}

// The monitoring daemon's notifications schema arrives whole: its imports in their order, all of
// its messages and enumerations. The other two programs hold none of the monitoring schemas.
TEST(VESK_REGISTRATION_SUITE, MonitoringSchemasAreWhole) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  if (kProgram != "demd") {
    for (const std::string& name : vesk_dem_schema_test::monitoring_schema_files()) {
      EXPECT_EQ(pool->FindFileByName(name), nullptr) << name;
    }
    return;
  }
  const FileDescriptor* file = pool->FindFileByName("notifications.proto");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  imports.reserve(file->dependency_count());
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports,
            (std::vector<std::string>{"enums.proto", "types.proto", "proto/dataflow/options.proto",
                                      "central_pwd_mgmt.proto"}));
  EXPECT_EQ(file->message_type_count(), 50);
  EXPECT_EQ(file->enum_type_count(), 22);
  EXPECT_EQ(file->message_type(0)->name(), "ha_error_details");
  EXPECT_EQ(file->message_type(49)->name(), "edgebox_failed_upgrade");
  EXPECT_EQ(file->enum_type(21)->name(), "DeviceConnectionOrigin");
}

// The options' extensions were registered with the runtime, so the options of the importing
// descriptors parse into known fields: the display name is readable.
TEST(VESK_REGISTRATION_SUITE, OptionExtensionsAreRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const google::protobuf::EnumDescriptor* monitor =
      pool->FindEnumTypeByName("proto.spm_monitor_type");
  ASSERT_NE(monitor, nullptr);
  const google::protobuf::EnumValueOptions& options =
      monitor->FindValueByName("traceroute_tcp")->options();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->full_name(), "proto.dataflow.display_name");
  EXPECT_EQ(options.GetReflection()->GetString(options, fields[0]), "Traceroute TCP");
  EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(), 0);
}

}  // namespace vesk_proto_registration_test
