#include "vesk-status.h"

#include <cstdint>
#include <cstring>

#include "vesk-api.h"
#include "vesk-errors.h"
#include "vesk-process-hooks.h"

#ifndef VESK_BUILD_PBS_REVISION
#define VESK_BUILD_PBS_REVISION "0000000"
#endif

namespace {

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
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == ERR_CODE_END,
              "one text per error code");

const VeskContext* as_context(const void* context) {
  return static_cast<const VeskContext*>(context);
}

}  // namespace

int vesk_get_is_in_vesk_env(const void* context) {
  if (context == nullptr) return 0;
  VESK_ASSERT_INITIALIZED();
  const VeskContext* ctx = as_context(context);
  return ctx->use_steering ? ctx->in_office : ctx->office_mode.is_office_mode;
}

int vesk_get_pop_id(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->pop_id);
}

time_t vesk_get_session_start_time(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<time_t>(as_context(context)->session_start_time);
}

time_t vesk_get_session_end_time(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<time_t>(as_context(context)->session_end_time);
}

void vesk_get_server_addr(const void* context, sockaddr_storage* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->server_addr;
}

void vesk_get_local_if_addr(const void* context, sockaddr_storage* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->local_if_addr;
}

void vesk_get_internal_ip(const void* context, uint32_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->internal_ip;
}

void vesk_get_dns_server1(const void* context, uint32_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->dns_server1;
}

void vesk_get_dns_server2(const void* context, uint32_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->dns_server2;
}

void vesk_get_counters(const void* context, counters_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->counters;
}

uint64_t vesk_get_bio_rx_bytes(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<uint64_t>(as_context(context)->bio_rx_bytes);
}

uint64_t vesk_get_bio_tx_bytes(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<uint64_t>(as_context(context)->bio_tx_bytes);
}

int vesk_get_rx_pkts(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return as_context(context)->rx_pkts;
}

int vesk_get_tx_pkts(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return as_context(context)->tx_pkts;
}

int vesk_get_last_read_sec(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->last_read.tv_sec);
}

int vesk_get_sessions_num(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->sessions_num);
}

int vesk_get_sub_sessions_num(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->sub_sessions_num);
}

void* vesk_get_user_data(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return as_context(context)->user_data;
}

int vesk_get_rtt(const void* context, uint32_t* count, uint32_t* min, uint32_t* max, uint32_t* avg,
                 uint32_t* last) {
  VESK_ASSERT_INITIALIZED();
  const vesk_rtt_stats& rtt = as_context(context)->rtt;
  *count = rtt.count;
  *min = rtt.min;
  *max = rtt.max;
  *avg = rtt.avg;
  *last = rtt.last;
  return 0;
}

int vesk_get_state(const void* context) {
  if (context == nullptr || !vesk_is_initialized()) {
    VLOG_E(&ld_veskapi, "Not yet initialized, return disconnected");
    return STATE_DISCONNECTED;
  }
  const int32_t state = as_context(context)->state;
  if (state < 0 || state >= VESK_STATES_N) {
    VLOG_E(&ld_veskapi, "Illegal state: %d, return disconnected", state);
    return STATE_DISCONNECTED;
  }
  return state;
}

void context_get_account_and_user_names(const void* context, char* account, char* user,
                                        uint32_t* account_id) {
  if (context == nullptr) return;
  const VeskContext* ctx = as_context(context);
  std::memcpy(account, ctx->account_name, sizeof(ctx->account_name));
  std::memcpy(user, ctx->user_name, sizeof(ctx->user_name));
  account[VESK_NAME_LEN] = '\0';
  user[VESK_NAME_LEN] = '\0';
  *account_id = ctx->account_id;
}

const char* vesk_get_err_str(int code) {
  // Widened first: the absolute value of INT_MIN does not fit an int.
  const int64_t index = code < 0 ? -static_cast<int64_t>(code) : code;
  if (index < ERR_CODE_END) return kErrorTexts[index];
  VLOG_D(&ld_veskapi, "got invalid err index: %d", code);
  return kGenericErrorText;
}

const char* get_pbs_git_revision() { return VESK_BUILD_PBS_REVISION; }
const char* get_build_date() { return __DATE__; }
const char* get_build_time() { return __TIME__; }

namespace {

// The manager's entry when it is in use, else the legacy telemetry's; a missing one is skipped.
template <typename Hook, typename... Args>
void route_telemetry(Hook manager, Hook legacy, Args... args) {
  Hook hook = vesk_telemetry_mgr_is_enabled() ? manager : legacy;
  if (hook != nullptr) hook(args...);
}

}  // namespace

bool telemetry_dispatch_on_client_event_with_extra_data(int event, void* record, void* extra_data) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  if (vesk_telemetry_mgr_is_enabled()) {
    if (hooks.mgr_on_client_event_with_extra_data == nullptr) return false;
    return hooks.mgr_on_client_event_with_extra_data(event, record, extra_data, true);
  }
  if (hooks.on_client_event_with_extra_data == nullptr) return false;
  return hooks.on_client_event_with_extra_data(event, record, extra_data);
}

void telemetry_dispatch_on_dem_telemetry(const uint8_t* bytes, size_t length) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_on_dem_telemetry, hooks.on_dem_telemetry, bytes, length);
}

void telemetry_dispatch_set_is_in_vesk_env(bool in_vesk_env) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_is_in_vesk_env, hooks.set_is_in_vesk_env, in_vesk_env);
}

void telemetry_dispatch_set_telemetry_url(const char* url) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_telemetry_url, hooks.set_telemetry_url, url);
}

void telemetry_dispatch_set_client_stats_value(int id, uint64_t value) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  if (vesk_telemetry_mgr_is_enabled() && hooks.mgr_set_client_stats_value != nullptr) {
    hooks.mgr_set_client_stats_value(id, value);
  }
}

void telemetry_dispatch_set_connection_initiated_by_user(bool initiated_by_user) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_connection_initiated_by_user,
                  hooks.set_connection_initiated_by_user, initiated_by_user);
}

void telemetry_dispatch_set_server_info(const char* pop_name, uint32_t pop_id) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_server_info, hooks.set_server_info, pop_name, pop_id);
}

void telemetry_dispatch_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_account_user_id, hooks.set_account_user_id, account_id, user_id);
}

void telemetry_dispatch_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_sdp_user_info, hooks.set_sdp_user_info, id, info);
}

void telemetry_dispatch_on_client_event(int event) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_on_client_event, hooks.on_client_event, event);
}
