// The results of the connectivity checks (preflight, captive-portal detection, the tunnelless
// posture exchanges), and their conversion to the shared error codes for callers that pass a
// check's outcome on.
#pragma once

enum network_ret_val {
  NETWORK__RET_VAL__SUCCESS = 0,
  NETWORK__RET_VAL__FAILURE = 1,
  NETWORK__RET_VAL__ERR_UNKNOWN = 2,
  NETWORK__RET_VAL__USER_INTERRUPTED = 3,
  NETWORK__RET_VAL__HAS_CONNECTIVITY = 4,
  NETWORK__RET_VAL__NO_CONNECTIVITY = 5,
  NETWORK__RET_VAL__CAPTIVE_PORTAL = 6,
  NETWORK__RET_VAL__ERR_DNS = 7,
  NETWORK__RET_VAL__ERR_GENERAL = 8,
};

// The name of the value's absolute amount, "BAD_NETWORK__RET_VAL" beyond the table.
const char* network_ret_val_to_str(int value);
// The error code of the value's absolute amount; ERR_UNKNOWN beyond 7.
int network_ret_val_to_error(int value);
// True when every value has its name; the library's start-up checks it.
bool network_verify_total_return_value_strings();
