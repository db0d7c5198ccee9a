// What the telemetry tests share: a log descriptor to log on, packing any flat message, and
// protoc's text form of the packed upload records.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <string>

#include "HeapRecords.h"
#include "test_support.h"
#include "vesk-log.h"

namespace vesk_telemetry_test {

inline log_desc g_test_log = LOG_DESC_INIT("telem_test", LOG_LEVEL_VERBOSE);

template <typename Message>
std::string pack(const Message* message) {
  const auto* base = reinterpret_cast<const ProtobufCMessage*>(message);
  std::string out(protobuf_c_message_get_packed_size(base), '\0');
  EXPECT_EQ(protobuf_c_message_pack(base, reinterpret_cast<uint8_t*>(out.data())), out.size());
  return out;
}

// protoc's text form of a record of the upload schema.
template <typename Message>
std::string decoded(const Message* message) {
  const auto* base = reinterpret_cast<const ProtobufCMessage*>(message);
  return vesk::test::protoc_decode(base->descriptor->name, "client_notifications.proto",
                                   pack(message));
}

inline char* heap_text(const char* text) { return vesk::vesklib::pbs::heapCopyText(text); }

template <typename Record>
Record* heap_record(void (*init)(Record*)) {
  Record* record = vesk::vesklib::pbs::heapNewRecord(init);
  EXPECT_NE(record, nullptr);
  return record;
}

template <typename T>
T** heap_array(size_t count) {
  return static_cast<T**>(vesk::vesklib::pbs::heapAllocArray(count, sizeof(T*)));
}

// Fails every heap allocation after the first `succeeding` ones while in scope.
class HeapFailure {
 public:
  explicit HeapFailure(long succeeding) {
    vesk::vesklib::pbs::testing::failHeapAllocationsAfter(succeeding);
  }
  ~HeapFailure() { vesk::vesklib::pbs::testing::failHeapAllocationsAfter(-1); }
  HeapFailure(const HeapFailure&) = delete;
  HeapFailure& operator=(const HeapFailure&) = delete;
};

}  // namespace vesk_telemetry_test
