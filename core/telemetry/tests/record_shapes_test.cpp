// The records that telemetry copies or releases field by field were written for a known number
// of fields. When the schema gains a field, these tests fail at build time, so the copy or
// release code is brought up to date before it ships; the running daemon never checks.
#include "ClientRecords.h"
#include "ExtraDataUtils.h"
#include "telemetry_test_util.h"

namespace vesk_telemetry_test {

namespace pbs = vesk::vesklib::pbs;

TEST(RecordShapes, HandwrittenCodeMatchesTheCompiledSchema) {
  size_t checked = 0;
  for (std::span<const pbs::RecordShape> shapes :
       {pbs::extraDataRecordShapes(), pbs::storageRecordShapes()}) {
    for (const pbs::RecordShape& shape : shapes) {
      EXPECT_EQ(shape.descriptor->n_fields, shape.fields)
          << shape.descriptor->name << ": the code that copies or releases it handles "
          << shape.fields << " fields";
      ++checked;
    }
  }
  EXPECT_EQ(checked, 11u);
}

// The wrappers copy these records as plain structs, which is only sound while every field is a
// number, an enumeration or a flag.
TEST(RecordShapes, PlainCopiedRecordsOwnNothing) {
  const ProtobufCMessageDescriptor* plain[] = {
      &proto__client_notifications__client_errors__descriptor,
      &proto__client_notifications__client_user_info__descriptor,
      &proto__client_anti_tamper__protect_state__descriptor,
      &proto__client_anti_tamper__anti_tamper_error__descriptor,
      &proto__client_notifications__client_stats_item__descriptor};
  for (const ProtobufCMessageDescriptor* d : plain) {
    for (unsigned i = 0; i < d->n_fields; ++i) {
      const ProtobufCFieldDescriptor& f = d->fields[i];
      EXPECT_NE(f.label, PROTOBUF_C_LABEL_REPEATED) << d->name << "." << f.name;
      EXPECT_NE(f.type, PROTOBUF_C_TYPE_STRING) << d->name << "." << f.name;
      EXPECT_NE(f.type, PROTOBUF_C_TYPE_BYTES) << d->name << "." << f.name;
      EXPECT_NE(f.type, PROTOBUF_C_TYPE_MESSAGE) << d->name << "." << f.name;
    }
  }
}

}  // namespace vesk_telemetry_test
