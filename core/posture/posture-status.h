// The outcome of every posture run and collection: the telemetry schema's collection result
// codes (DevicePostureCollectionResultCode) under short names. The worker program's exit code
// is 64 plus one of them.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstdint>

#include "client_notifications.pb-c.h"

#define VESK_POSTURE_RESULT(name) \
  static_cast<uint32_t>(          \
      PROTO__CLIENT_NOTIFICATIONS__DEVICE_POSTURE_COLLECTION_RESULT_CODE__DEVICE_POSTURE_COLLECTION_RESULT_CODE_##name)

constexpr uint32_t POSTURE_RESULT_OK = VESK_POSTURE_RESULT(OK);
constexpr uint32_t POSTURE_RESULT_PARTIAL = VESK_POSTURE_RESULT(PARTIAL);
constexpr uint32_t POSTURE_RESULT_UNKNOWN = VESK_POSTURE_RESULT(UNKNOWN);
constexpr uint32_t POSTURE_RESULT_TIMEOUT = VESK_POSTURE_RESULT(TIMEOUT);
constexpr uint32_t POSTURE_RESULT_SLOT_TIMEOUT = VESK_POSTURE_RESULT(SLOT_TIMEOUT);
constexpr uint32_t POSTURE_RESULT_UNEXPECTED_EXCEPTION = VESK_POSTURE_RESULT(UNEXPECTED_EXCEPTION);
constexpr uint32_t POSTURE_RESULT_INVALID_CONFIGURATION =
    VESK_POSTURE_RESULT(INVALID_CONFIGURATION);
constexpr uint32_t POSTURE_RESULT_ALLOCATION_FAILED = VESK_POSTURE_RESULT(ALLOCATION_FAILED);
constexpr uint32_t POSTURE_RESULT_NOT_INITIALIZED = VESK_POSTURE_RESULT(NOT_INITIALIZED);
constexpr uint32_t POSTURE_RESULT_INITIALIZATION_FAILED =
    VESK_POSTURE_RESULT(INITIALIZATION_FAILED);
constexpr uint32_t POSTURE_RESULT_EXECUTABLE_UNAVAILABLE =
    VESK_POSTURE_RESULT(EXECUTABLE_UNAVAILABLE);
constexpr uint32_t POSTURE_RESULT_LAUNCH_FAILED = VESK_POSTURE_RESULT(LAUNCH_FAILED);
constexpr uint32_t POSTURE_RESULT_ABORTED = VESK_POSTURE_RESULT(ABORTED);
constexpr uint32_t POSTURE_RESULT_INVALID_EXIT_CODE = VESK_POSTURE_RESULT(INVALID_EXIT_CODE);
constexpr uint32_t POSTURE_RESULT_STDOUT_EMPTY = VESK_POSTURE_RESULT(STDOUT_EMPTY);
constexpr uint32_t POSTURE_RESULT_JSON_INVALID = VESK_POSTURE_RESULT(JSON_INVALID);

#undef VESK_POSTURE_RESULT

// True for a value of the enumeration.
inline bool posture_result_is_known(uint32_t value) {
  return value <= INT32_MAX &&
         protobuf_c_enum_descriptor_get_value(
             &proto__client_notifications__device_posture_collection_result_code__descriptor,
             static_cast<int>(value)) != nullptr;
}
