// The error texts, in a unit of their own: the command line shows them, and linking them must
// not bring the whole client library (and its network libraries) into that program.
#include "vesk-error-texts.h"

#include <cstdint>

#include "vesk-api-log.h"
#include "vesk-errors.h"
#include "vesk-log.h"

namespace {

// Shown for a code outside the table, and also the entry of the unassigned slot 101, so a caller
// gets a readable sentence instead of a null pointer. The number inside the text is not an index:
// the table ends at 109.
constexpr const char* kGenericErrorText = "Error 401. Contact your IT team or admin.";

// Indexed by the absolute value of the code.
constexpr const char* kErrorTexts[] = {
    /* 0 ERR_OK */ "connected",
    /* 1 ERR_SSL */ "Error 1. Contact your IT team or admin.",
    /* 2 ERR_SOCKET */ "Error 2. Contact your IT team or admin.",
    /* 3 ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST */
    "No server response. Try to connect again.",
    /* 4 ERR_DTLS_TIMEOUT_SERVER_HELLO_DONE */ "Error 14. Contact your IT team or admin.",
    /* 5 ERR_DTLS_TIMEOUT_SERVER_FINISHED */
    "Incorrect sign-in details. Check them and sign in again.",
    /* 6 ERR_DTLS_SSL_ERROR */ "Connection error 1. Try to connect again.",
    /* 7 ERR_OS */ "Connection error 2. Try to connect again.",
    /* 8 ERR_ADDR_RESOLVE */ "Can't find the server. Check your internet connection.",
    /* 9 ERR_REG */ "Error 3. Contact your IT team or admin.",
    /* 10 ERR_VPN_ESTABLISH */ "Error 4. Contact your IT team or admin.",
    /* 11 ERR_USER_INTERRUPTED */ "Connection canceled.",
    /* 12 ERR_UNKNOWN */ "Error 5. Contact your IT team or admin.",
    /* 13 ERR_TYPE */ "Error 6. Contact your IT team or admin.",
    /* 14 ERR_ARG */ "Error 7. Contact your IT team or admin.",
    /* 15 ERR_SERVER_NOT_RESPONDING */ "Connection error 3. Try to connect again.",
    /* 16 ERR_ILLEGAL_STATE */ "Error 8. Contact your IT team or admin.",
    /* 17 ERR_BUFFER_SPACE */ "Error 9. Contact your IT team or admin.",
    /* 18 ERR_MEM */ "Error 10. Contact your IT team or admin.",
    /* 19 ERR_NOT_SUPPORTED */ "Error 11. Contact your IT team or admin.",
    /* 20 ERR_WRITE_TO_REMOTE */ "Error 12. Contact your IT team or admin.",
    /* 21 ERR_MFA_COOKIE_INVALID */ "Connection error 4. Try to connect again.",
    /* 22 ERR_MFA_PIN_CODE_MISMATCH */ "Wrong MFA code. Try again",
    /* 23 ERR_TIMEOUT */ "Connection error 5. Try to connect again.",
    /* 24 ERR_REG_ACCESS_DENIED */ "Access denied (1). Contact your IT team or admin.",
    /* 25 ERR_MFA_COOKIE_EXPIRED */ "Your session has expired. Sign in again.",
    /* 26 ERR_MFA_DEVICE_REVOKED */ "Connection error 6. Try to connect again.",
    /* 27 ERR_SSO_COOKIE_INVALID */ "Please sign in again to connect.",
    /* 28 ERR_SSO_COOKIE_EXPIRED */ "Your sign-in session has expired. Sign in again.",
    /* 29 ERR_DNS_STATUS_RESPONSE */ "Error 15. Contact your IT team or admin.",
    /* 30 ERR_DNS_NOT_READY */ "Temporary server issue. Try to connect again in one minute.",
    /* 31 ERR_BLOCKED_PORT */ "Ports 53 and 443 are blocked. Contact your IT team or admin.",
    /* 32 ERR_ADDR_INFO_FAIL */ "Can't find the server. Check your internet connection.",
    /* 33 ERR_OS_IN_BLACKLIST */ "Operating system not allowed. Contact your IT team or admin.",
    /* 34 ERR_SITE_IN_BLACKLIST */ "Error 13. Contact your IT team or admin.",
    /* 35 ERR_RECONNECT_RECEIVED */ "Reconnecting",
    /* 36 ERR_ROUTE_LOOP_DETECTED */ "A network routing loop was detected. Reconnecting.",
    /* 37 ERR_USER_REQUEST_RECONNECT */ "Reconnecting",
    /* 38 ERR_NO_CONNECTIVITY */ "No network connection. Check your network settings.",
    /* 39 ERR_CAPTIVE_PORTAL */
    "Sign in to the network (captive portal) before connecting to Vesk.",
    /* 40 ERR_SSO_LOGIN_NEEDED */ "Sign in with SSO.",
    /* 41 ERR_SSO_NOT_ALLOWED */ "You can't sign in with SSO. Contact your IT team or admin.",
    /* 42 ERR_MFA_LOGIN_REQUIRED */ "Your sign-in method now requires MFA. Sign in again.",
    /* 43 ERR_CERT_NEEDED */ "Device certificate required. Contact your IT team or admin.",
    /* 44 ERR_CERT_CHALLENGE_NEEDED */
    "Device verification required. Contact your IT team or admin.",
    /* 45 ERR_CERT_FAILED */ "Can't verify device certificate. Contact your IT team or admin.",
    /* 46 ERR_POSTURE_REPORT_FAILED */
    "Can't verify device posture. Contact your IT team or admin.",
    /* 47 ERR_POSTURE_COLLECT_FAILED */ "Can't get device posture. Contact your IT team or admin.",
    /* 48 ERR_POSTURE_POLICY_FAILED */ "Can't get the posture policy.",
    /* 49 ERR_TDT_NETWORK_FAILED */ "Network error. Try to connect again later.",
    /* 50 ERR_POSTURE_CRITICAL_FAILED */ "Can't get device posture. Contact your IT team or admin.",
    /* 51 ERR_MFA_SESSION_WILL_EXPIRE */ "MFA Session will expire soon",
    /* 52 ERR_SSO_SESSION_WILL_EXPIRE */ "SSO Session will expire soon",
    /* 53 ERR_LAST_WORKER */ "Connection error (53). Contact your IT team or admin.",
    /* 54 ERR_LAST_POP */ "Connection error (54). Contact your IT team or admin.",
    /* 55 ERR_POP_DISCOVERY */ "Connection error (55). Contact your IT team or admin.",
    /* 56 ERR_REGISTER */ "Connection error (56). Contact your IT team or admin.",
    /* 57 ERR_DTLS_RESET */ "Your connection was reset. Try to connect again.",
    /* 58 ERR_FRMT_FAILED_PUNCHING_WORKER_ID */ "Couldn't reconnect. Try to connect again.",
    /* 59 ERR_FAST_RECONNECTION_FAILED */ "Couldn't reconnect. Try to connect again.",
    /* 60 ERR_SUSPEND_LOOP */ "Client was suspended (device probably entered sleep)",
    /* 61 ERR_DNS_NETWORK_UNREACHABLE */ "Can't reach your network. Check your network connection.",
    /* 62 ERR_PRELOGIN_NOT_ALLOWED */ "Prelogin is not allowed on this account",
    /* 63 ERR_AUTH_FAILURE */ "Failed to authenticate",
    /* 64 ERR_USER_NOT_FOUND */ "User not found. Check your username.",
    /* 65 ERR_IDP_FAILURE */ "Failed to authenticate with IDP provider",
    /* 66 ERR_BAD_REG_CODE */ "Invalid registration code. Check the code and try again.",
    /* 67 ERR_TUNNEL_DEVICE */ "Connection error (67). Contact your IT team or admin.",
    /* 68 ERR_ROUTING */ "Connection error (68). Contact your IT team or admin.",
    /* 69 ERR_EXCEPTION */ "Connection error (69). Contact your IT team or admin.",
    /* 70 ERR_ON_CONNECTED */ "Connection error (70). Contact your IT team or admin.",
    /* 71 ERR_FIREWALL */ "Connection error (71). Contact your IT team or admin.",
    /* 72 ERR_ON_DISCONNECTED */ "Connection error (72). Contact your IT team or admin.",
    /* 73 ERR_UNKNOWN_WORKSPACE */ "Workspace not found. Check the account name.",
    /* 74 ERR_BAD_STEERING_FILE */ "Configuration error. Contact your IT team or admin.",
    /* 75 ERR_BAD_GEOINFO_FILE */ "Configuration error. Contact your IT team or admin.",
    /* 76 ERR_BAD_DIRECTIVES_FILE */ "Configuration error. Contact your IT team or admin.",
    /* 77 ERR_INTERNAL */ "Internal error. Contact your IT team or admin.",
    /* 78 ERR_NO_MORE_DATA */ "Internal error. Contact your IT team or admin.",
    /* 79 ERR_DEVICE_CODE_OBTAINED */ "Use your browser to finish signing in.",
    /* 80 ERR_AUTHORIZATION_DECLINED */ "Sign-in was refused. Contact your IT team or admin.",
    /* 81 ERR_BAD_VERIFICATION_CODE */ "Invalid verification code. Contact your IT team or admin.",
    /* 82 ERR_EXPIRED_TOKEN */ "Your session has expired. Sign in again.",
    /* 83 ERR_INVALID_GRANT */ "Couldn't sign in. Contact your IT team or admin.",
    /* 84 ERR_ACCESS_DENIED */ "Access denied. Contact your IT team or admin.",
    /* 85 ERR_TUNNEL_DEVICE_CONFIG */
    "Can't configure the network tunnel. Contact your IT team or admin.",
    /* 86 ERR_MEMBUF */ "Internal error (86). Contact your IT team or admin.",
    /* 87 ERR_LOCATION_NOT_ALLOWED */ "Your location isn't allowed. Contact your IT team or admin.",
    /* 88 ERR_INVALID_COUNTRY_LIMITATIONS */
    "Geo-location policy error. Contact your IT team or admin.",
    /* 89 ERR_AUTH_NETWORK_FAILURE */ "Failed to authenticate due to connectivity issues",
    /* 90 ERR_POLICY_DECISION_CHANGED */ "Client Connectivity Policy decision changed",
    /* 91 ERR_POSTURE_CONFIG_VERSION_CHANGED */ "Posture configuration version changed",
    /* 92 ERR_GRE_NETWORK_ERROR */ "Office connection error (92). Contact your IT team or admin.",
    /* 93 ERR_GRE_NOT_BEHIND_EDGEBOX_ERROR */
    "Office connection error (93). Contact your IT team or admin.",
    /* 94 ERR_GRE_NO_ADAPTER_ERROR */
    "Office connection error (94). Contact your IT team or admin.",
    /* 95 ERR_GRE_NO_IP_ERROR */ "Office connection error (95). Contact your IT team or admin.",
    /* 96 ERR_GRE_CREATE_TUNNEL_ERROR */
    "Office connection error (96). Contact your IT team or admin.",
    /* 97 ERR_GRE_CONNECT_TUNNEL_ERROR */
    "Office connection error (97). Contact your IT team or admin.",
    /* 98 ERR_GRE_START_LOOP_ERROR */
    "Office connection error (98). Contact your IT team or admin.",
    /* 99 ERR_POP_NOT_ALLOWED_FOR_ACCOUNT */
    "Vesk server access denied. Contact your IT team or admin.",
    /* 100 ERR_UPDATE_GEOINFO */ "Configuration error. Contact your IT team or admin.",
    /* 101 (never assigned) */ kGenericErrorText,
    /* 102 ERR_NETWORK_UNREACHABLE */ "No internet connection. Check your network and reconnect.",
    /* 103 ERR_SOCKET_SEND_BUFFER_FULL */ "Network error. Try to connect again.",
    /* 104 ERR_NETWORK_CHANGE_IN_STEERING */ "Your network has changed. Reconnecting.",
    /* 105 ERR_DNS_QUERY_SEND_FAILED */ "Connection error 2. Try to connect again.",
    /* 106 ERR_DNS_RESPONSE_WAIT_FAILED */ "Connection error 2. Try to connect again.",
    /* 107 ERR_TUNNEL_HANDSHAKE_WAIT_FAILED */ "Connection error 2. Try to connect again.",
    /* 108 ERR_REGISTER_RESPONSE_WAIT_FAILED */ "Connection error 2. Try to connect again.",
    /* 109 ERR_NETWORK_CHANGE_IN_PREFLIGHT */ "Your network has changed. Reconnecting.",
};
// The array takes its size from its entries, so this ties it to the enum: the last index is 109,
// and ERR_CODE_END must be 110. It catches a code added without a text, a text without a code, and
// a forgotten comma, which would join two neighbouring literals into one entry. It compares counts
// only. Two swapped texts still compile, so a new text must stand at exactly the position of its
// code, and a code that falls out of use must keep its slot, as 101 does, or the later texts would
// shift.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == ERR_CODE_END,
              "one text per error code");

}  // namespace

// Drops the sign and uses the result as the table index, so -5 and 5 both give the text about
// incorrect sign-in details. The pointer refers to a string literal: it is never null, stays good
// for the whole process and must not be freed. A text does not identify its code. Codes 25 and 82
// share one sentence, 7 and 105 to 108 share another, and the number in a text can differ from the
// code, as in "Error 14" for code 4. Log the code itself where it matters.
const char* vesk_get_err_str(int code) {
  // Widened first: the absolute value of INT_MIN does not fit an int.
  const int64_t index = code < 0 ? -static_cast<int64_t>(code) : code;
  // One upper bound is enough, because the index cannot be negative here. Code 109 reads the last
  // entry and 110 falls through to the generic text. INT_MIN becomes 2147483648 in 64 bits and
  // falls through as well, where a plain int negation would overflow.
  if (index < ERR_CODE_END) return kErrorTexts[index];
  // The runtime's own descriptor: the library's log table would bring its network parts along.
  VLOG_D(&g_veskapi_log, "got invalid err index: %d", code);
  // The same text as for code 101, so the user cannot tell the two apart. Only the debug line
  // above, which carries the code with its original sign, shows that the value was outside the
  // table.
  return kGenericErrorText;
}
