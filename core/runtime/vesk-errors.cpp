/*
 * Turns numeric error codes into names and classes, and translates protobuf-c enum values to and
 * from their names. The error functions first drop the sign through error_abs, so a code and its
 * negative get the same answer. Names come from a table indexed by code, whose order must follow
 * the enum, and error_verify_total_error_strings checks that its gaps are the intended ones. All
 * data here is constant, so the functions share no mutable state and need no call order.
 */
#include "vesk-errors.h"

#include <protobuf-c/protobuf-c.h>

#include <cstdlib>

namespace {

// Indexed by code; a null entry has no name.
const char* const kErrorNames[ERR_CODE_END] = {
    "ERR_OK",
    "ERR_SSL",
    "ERR_SOCKET",
    "ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST",
    "ERR_DTLS_TIMEOUT_SERVER_HELLO_DONE",
    "ERR_DTLS_TIMEOUT_SERVER_FINISHED",
    "ERR_DTLS_SSL_ERROR",
    "ERR_OS",
    "ERR_ADDR_RESOLVE",
    "ERR_REG",
    "ERR_VPN_ESTABLISH",
    "ERR_USER_INTERRUPTED",
    "ERR_UNKNOWN",
    "ERR_TYPE",
    "ERR_ARG",
    "ERR_SERVER_NOT_RESPONDING",
    "ERR_ILLEGAL_STATE",
    "ERR_BUFFER_SPACE",
    "ERR_MEM",
    "ERR_NOT_SUPPORTED",
    "ERR_WRITE_TO_REMOTE",
    "ERR_MFA_COOKIE_INVALID",
    "ERR_MFA_PIN_CODE_MISMATCH",
    "ERR_TIMEOUT",
    "ERR_REG_ACCESS_DENIED",
    "ERR_MFA_COOKIE_EXPIRED",
    "ERR_MFA_DEVICE_REVOKED",
    "ERR_SSO_COOKIE_INVALID",
    "ERR_SSO_COOKIE_EXPIRED",
    "ERR_DNS_STATUS_RESPONSE",
    "ERR_DNS_NOT_READY",
    "ERR_BLOCKED_PORT",
    "ERR_ADDR_INFO_FAIL",
    "ERR_OS_IN_BLACKLIST",
    "ERR_SITE_IN_BLACKLIST",
    "ERR_RECONNECT_RECEIVED",
    "ERR_ROUTE_LOOP_DETECTED",
    "ERR_USER_REQUEST_RECONNECT",
    "ERR_NO_CONNECTIVITY",
    "ERR_CAPTIVE_PORTAL",
    "ERR_SSO_LOGIN_NEEDED",
    "ERR_SSO_NOT_ALLOWED",
    "ERR_MFA_LOGIN_REQUIRED",
    "ERR_CERT_NEEDED",
    "ERR_CERT_CHALLENGE_NEEDED",
    "ERR_CERT_FAILED",
    "ERR_POSTURE_REPORT_FAILED",
    "ERR_POSTURE_COLLECT_FAILED",
    "ERR_POSTURE_POLICY_FAILED",
    "ERR_TDT_NETWORK_FAILED",
    "ERR_POSTURE_CRITICAL_FAILED",
    "ERR_MFA_SESSION_WILL_EXPIRE",
    "ERR_SSO_SESSION_WILL_EXPIRE",
    "ERR_LAST_WORKER",
    "ERR_LAST_POP",
    "ERR_POP_DISCOVERY",
    "ERR_REGISTER",
    "ERR_DTLS_RESET",
    "ERR_FRMT_FAILED_PUNCHING_WORKER_ID",
    "ERR_FAST_RECONNECTION_FAILED",
    "ERR_SUSPEND_LOOP",
    "ERR_DNS_NETWORK_UNREACHABLE",
    "ERR_PRELOGIN_NOT_ALLOWED",
    "ERR_AUTH_FAILURE",
    "ERR_USER_NOT_FOUND",
    "ERR_IDP_FAILURE",
    "ERR_BAD_REG_CODE",
    "ERR_TUNNEL_DEVICE",
    "ERR_ROUTING",
    "ERR_EXCEPTION",
    "ERR_ON_CONNECTED",
    "ERR_FIREWALL",
    "ERR_ON_DISCONNECTED",
    "ERR_UNKNOWN_WORKSPACE",
    "ERR_BAD_STEERING_FILE",
    "ERR_BAD_GEOINFO_FILE",
    "ERR_BAD_DIRECTIVES_FILE",
    "ERR_INTERNAL",
    "ERR_NO_MORE_DATA",
    "ERR_DEVICE_CODE_OBTAINED",
    "ERR_AUTHORIZATION_DECLINED",
    "ERR_BAD_VERIFICATION_CODE",
    "ERR_EXPIRED_TOKEN",
    "ERR_INVALID_GRANT",
    "ERR_ACCESS_DENIED",
    "ERR_TUNNEL_DEVICE_CONFIG",
    "ERR_MEMBUF",
    "ERR_LOCATION_NOT_ALLOWED",
    "ERR_INVALID_COUNTRY_LIMITATIONS",
    "ERR_AUTH_NETWORK_FAILURE",
    "ERR_POLICY_DECISION_CHANGED",
    "ERR_POSTURE_CONFIG_VERSION_CHANGED",
    "ERR_GRE_NETWORK_ERROR",
    "ERR_GRE_NOT_BEHIND_EDGEBOX_ERROR",
    "ERR_GRE_NO_ADAPTER_ERROR",
    "ERR_GRE_NO_IP_ERROR",
    "ERR_GRE_CREATE_TUNNEL_ERROR",
    "ERR_GRE_CONNECT_TUNNEL_ERROR",
    "ERR_GRE_START_LOOP_ERROR",
    "ERR_POP_NOT_ALLOWED_FOR_ACCOUNT",
    "ERR_UPDATE_GEOINFO",
    nullptr,  // never assigned
    "ERR_NETWORK_UNREACHABLE",
    "ERR_SOCKET_SEND_BUFFER_FULL",
    "ERR_NETWORK_CHANGE_IN_STEERING",
    "ERR_DNS_QUERY_SEND_FAILED",
    "ERR_DNS_RESPONSE_WAIT_FAILED",
    "ERR_TUNNEL_HANDSHAKE_WAIT_FAILED",
    "ERR_REGISTER_RESPONSE_WAIT_FAILED",
    "ERR_NETWORK_CHANGE_IN_PREFLIGHT",
};

// Codes that the table leaves without a name on purpose.
constexpr int32_t kUnassignedCodes[] = {101};

// Negating a signed INT32_MIN would overflow, which is undefined behaviour; unsigned subtraction
// yields 2147483648 instead. Ordinary codes just lose their sign, so -7 gives 7.
uint32_t error_abs(int32_t code) {
  // The absolute value is taken as unsigned, so INT32_MIN lies far beyond the table.
  return code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
}

bool is_unassigned(uint32_t code) {
  for (int32_t gap : kUnassignedCodes) {
    if (code == static_cast<uint32_t>(gap)) return true;
  }
  return false;
}

}  // namespace

// Does not return null: codes past the table and the unnamed gap both give "BAD_ERR_CODE". For
// example, -7 and 7 both give "ERR_OS", while 101 has no name. The text is static and must not be
// freed.
const char* error_to_str(int32_t code) {
  uint32_t abs = error_abs(code);
  // The range test has to come first, since it keeps the table read in bounds.
  if (abs >= ERR_CODE_END || kErrorNames[abs] == nullptr) return "BAD_ERR_CODE";
  return kErrorNames[abs];
}

// The wait failures are tested as a range, so this relies on the enum keeping them together. A
// code inserted between the two ends joins the class silently, here and in error_is_critical.
bool error_is_os_or_wait_failure(int32_t code) {
  uint32_t abs = error_abs(code);
  return abs == ERR_OS ||
         (abs >= ERR_DNS_QUERY_SEND_FAILED && abs <= ERR_REGISTER_RESPONSE_WAIT_FAILED);
}

// Codes at or beyond ERR_CODE_END count as critical too, so a value such as INT32_MIN gives true.
// A new code inside the table is not critical unless it is added to the cases or falls within the
// range.
bool error_is_critical(int32_t code) {
  uint32_t abs = error_abs(code);
  switch (abs) {
    case ERR_OS:
    case ERR_USER_INTERRUPTED:
    case ERR_MEM:
    case ERR_CERT_FAILED:
    case ERR_UPDATE_GEOINFO:
      return true;
    default:
      return (abs >= ERR_DNS_QUERY_SEND_FAILED && abs <= ERR_REGISTER_RESPONSE_WAIT_FAILED) ||
             abs >= ERR_CODE_END;
  }
}

// Compares the table with kUnassignedCodes in both directions: a missing name fails, and so does a
// name given to a listed gap. A code added before ERR_CODE_END without its string leaves a null
// entry at the end, because C++ fills the rest of the array with nulls, and the result is false.
// Two names in swapped places are not noticed.
bool error_verify_total_error_strings() {
  for (uint32_t i = 0; i < ERR_CODE_END; i++) {
    if ((kErrorNames[i] == nullptr) != is_unassigned(i)) return false;
  }
  return true;
}

const char* fast_reconnection_type_name(uint32_t type) {
  static const char* const kNames[] = {"FR_DISABLED", "FR_STICKINESS_DURING_CONNECTING_ONLY",
                                       "FR_STICKINESS", "FR_MULTI_TUNNEL"};
  // Types count from 1, so 1 gives the first name and 4 the last. Type 0 must be turned away
  // before the subtraction, which would wrap to 4294967295. A fifth name needs this limit raised
  // as well.
  if (type < 1 || type > 4) return "non existing fast reconnection type";
  return kNames[type - 1];
}

// A null descriptor and a number the enum does not define both give "UNKNOWN", so the result can
// go straight into a log line. A found name belongs to the descriptor and must not be freed.
const char* proto_enum_value_name(int number, const ProtobufCEnumDescriptor* desc) {
  const ProtobufCEnumValue* value =
      desc != nullptr ? protobuf_c_enum_descriptor_get_value(desc, number) : nullptr;
  return value != nullptr ? value->name : "UNKNOWN";
}

// The reverse lookup, by the value's exact name. On failure *out keeps its earlier content, so
// callers must check the result or preset a default.
bool proto_enum_value_from_name(const char* name, const ProtobufCEnumDescriptor* desc, int* out) {
  if (out == nullptr || name == nullptr || desc == nullptr) return false;
  const ProtobufCEnumValue* value = protobuf_c_enum_descriptor_get_value_by_name(desc, name);
  if (value == nullptr) return false;
  *out = value->value;
  return true;
}
