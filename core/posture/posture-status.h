// The outcome of every posture run and collection, numbered as the telemetry schema's
// collection result codes (the worker program's exit code is 64 plus one of them).
#pragma once

#include <cstdint>

enum posture_result : uint32_t {
  POSTURE_RESULT_OK = 0,
  POSTURE_RESULT_PARTIAL = 1,
  POSTURE_RESULT_UNKNOWN = 2,
  POSTURE_RESULT_NOT_SUPPORTED = 3,
  POSTURE_RESULT_FAILURE = 4,
  POSTURE_RESULT_TIMEOUT = 5,
  POSTURE_RESULT_SLOT_TIMEOUT = 6,
  POSTURE_RESULT_UNEXPECTED_EXCEPTION = 7,
  POSTURE_RESULT_INVALID_CONFIGURATION = 10,
  POSTURE_RESULT_ALLOCATION_FAILED = 11,
  POSTURE_RESULT_NOT_INITIALIZED = 12,
  POSTURE_RESULT_INITIALIZATION_FAILED = 13,
  POSTURE_RESULT_EXECUTABLE_UNAVAILABLE = 20,
  POSTURE_RESULT_LAUNCH_FAILED = 21,
  POSTURE_RESULT_ABORTED = 22,
  POSTURE_RESULT_INVALID_EXIT_CODE = 23,
  POSTURE_RESULT_STDOUT_EMPTY = 24,
  POSTURE_RESULT_JSON_INVALID = 25,
};

// True for the numbers above.
constexpr bool posture_result_is_known(uint32_t value) {
  return value <= 7 || (value >= 10 && value <= 13) || (value >= 20 && value <= 25);
}
