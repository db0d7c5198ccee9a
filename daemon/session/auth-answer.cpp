#include "auth-answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "TimeMeasure.h"
#include "VeskContext.h"
#include "caller-cred.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "formation.h"
#include "platform/linux/vesk-linux-logging.h"
#include "session-log-modules.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "session-status.h"
#include "signin-listener.h"
#include "token-crypt.h"
#include "utils/base/vesk_addr.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-connection-control.h"
#include "vesk-cred.h"
#include "vesk-dns.h"
#include "vesk-pop-services.h"
#include "vesk-routes.h"
#include "vesk-status.h"
#include "vesk-tun.h"

static log_desc* const ld = &ld_client;

namespace {

// The connect-time id marked when the sign-in succeeded.
constexpr int32_t kConnectTimeAuthenticated = 20;
constexpr int kMaxDnsDomains = 6;
constexpr char kIllegalAnswerText[] = "Illegal answer from Vesk authentication server";
constexpr char kDetailsHint[] =
    "Please try again, or copy the Details and send them to your administrator.";

std::string bracketed(std::string_view prefix, const std::string& detail) {
  return std::string(prefix) + "[" + detail + "]";
}

void copy_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  copy_bounded(field, size, text.data(), text.size());
}

// One answer being handled: where it goes and what it said.
struct Answer {
  void* context;
  client_ctx* user;
  client_cfg* cfg;
  auth_answer fields;
  int result;  // the registration result, as the rows below may rewrite it
  bool headless;

  ~Answer() { auth_answer_wipe(&fields); }

  bool has_location() const { return !fields.location.empty(); }

  // Shows the failure in the browser and ends the run with the registration result. A failure
  // without a text of its own still shows the failure page, with the text of its code.
  int fail(const std::string& text, int returned) {
    VLOG_I(ld, "failureTxt: %s", text.c_str());
    http_listener_send_html_response(text.empty() ? vesk_get_err_str(returned) : text.c_str());
    stop_with_error(context, result, text.c_str());
    return returned;
  }

  // The browser takes over (0: the run goes on); a failed hand-over takes the failure path.
  int browser(const std::string& error_text, const std::string& failure_text, int returned) {
    if (!has_location()) return fail(failure_text, returned);
    int r = requestExternalBrowser(context, fields.location.c_str(), error_text.c_str(), result);
    return r == 0 ? 0 : fail(failure_text, returned);
  }

  void mark_user_interaction() {
    auto* ctx = static_cast<VeskContext*>(context);
    if (vesk::rt::TimeMeasure* measure = context_get_time_measure(&ctx->time_measure)) {
      time_measure_set_user_interaction(measure);
    }
  }
};

int library_response(void* context, const char* text) {
  if (session_library().handle_unauthenticated_response == nullptr) {
    VLOG_E(ld, "no library to take the sign-in answer");
    return -ERR_UNKNOWN;
  }
  return session_library().handle_unauthenticated_response(context, text);
}

void blacklist_notice(const char* text) {
  if (session_service().send_login_result != nullptr) session_service().send_login_result(text);
  http_listener_send_html_response(text);
}

int site_blacklist_notice(Answer& a) {
  const std::string text = "Site is blacklisted.";
  user_cred& cred = a.cfg->cred;
  int handled = 0;
  if (session_library().blacklist_handle_notice != nullptr) {
    handled =
        session_library().blacklist_handle_notice(a.context, cred.account_name, cred.user_name,
                                                  cred.site_blacklist_enabled, blacklist_notice);
  } else {
    VLOG_E(ld, "no site black list to take the notice");
  }
  if (handled != 0) {
    copy_text(a.cfg->account, sizeof(a.cfg->account), a.fields.account);
    copy_text(a.cfg->user, sizeof(a.cfg->user), a.fields.user);
  }
  if (handled == 1) return -ERR_SITE_IN_BLACKLIST;
  return a.fail(text, -ERR_SITE_IN_BLACKLIST);
}

int succeed(Answer& a) {
  // Steering's country limitations decide whether this location may connect at all.
  char pop_country[3];
  session_get_pop_country(pop_country);
  int code = 0;
  if (session_library().geoinfo_update_and_check_if_allowed == nullptr) {
    VLOG_E(ld, "no steering to check the country limitations");
    code = -ERR_INVALID_COUNTRY_LIMITATIONS;
  } else {
    bool allowed = true;
    int r = session_library().geoinfo_update_and_check_if_allowed(
        a.context, a.fields.country_code.c_str(), pop_country, &allowed, a.fields.latitude,
        a.fields.longitude);
    if (r != 0) {
      code = -ERR_INVALID_COUNTRY_LIMITATIONS;
    } else if (!allowed) {
      code = -ERR_LOCATION_NOT_ALLOWED;
    }
  }
  if (code != 0) {
    a.result = code;
    return a.fail(vesk_get_err_str(code), code);
  }
  set_client_location(a.context, a.fields.latitude, a.fields.longitude);

  char pop_name[kLastPopNameSize];
  session_get_last_pop_name(pop_name);
  const std::string success = std::string("Successfully connected to VESK VPN \"") + pop_name +
                              "\" via " + (session_is_tcp(a.context) ? "TCP" : "DTLS") + " mode";
  VLOG_I(ld, "---");
  VLOG_I(ld, "%s", success.c_str());
  VLOG_I(ld, "---");

  client_cfg* cfg = a.cfg;
  cfg->login_restart = false;
  save_user_cred(cfg);
  if (cfg->cred.connect_on_boot) {
    if (session_service().store_connect_args_file != nullptr) {
      session_service().store_connect_args_file();
    } else {
      VLOG_E(ld, "no service to store the connect arguments");
    }
  }
  if (!a.fields.account.empty()) copy_text(cfg->account, sizeof(cfg->account), a.fields.account);
  if (!a.fields.user.empty()) copy_text(cfg->user, sizeof(cfg->user), a.fields.user);
  if (session_library().blacklist_clear != nullptr) session_library().blacklist_clear();

  std::string failure;
  int network = utAuthenticatedUpdateNetworkParameters(a.context, a.fields, &failure);
  if (network != 0) {
    // The run was stopped by the network step; the browser learns why.
    http_listener_send_html_response(failure.empty() ? vesk_get_err_str(network) : failure.c_str());
    return network;
  }
  http_listener_send_html_response(nullptr);

  auto* ctx = static_cast<VeskContext*>(a.context);
  context_time_measure_mark(&ctx->time_measure, kConnectTimeAuthenticated);
  if (vesk::rt::TimeMeasure* measure = context_get_time_measure(&ctx->time_measure)) {
    time_measure_print(measure);
    if (session_library().send_client_time_info != nullptr) {
      session_library().send_client_time_info(measure);
    }
    context_set_time_measure(&ctx->time_measure, nullptr);
  }
  if (session_library().tunnel_entered_auth_state != nullptr) {
    session_library().tunnel_entered_auth_state(a.context, cfg->cred.token);
  } else {
    VLOG_E(ld, "no library to enter the authenticated state");
  }
  session_send_cmd(IPC__COMMAND__ID__Status, 0, success.c_str());
  return 0;
}

int result_of(RegistrationResult result) { return static_cast<int>(result); }

// The answer refuses the sign-in with text: shown in the browser when it can take over (and is
// asked to: not headless), else through the failure path.
int refuse_or_browse(Answer& a, const std::string& text, int returned) {
  if (a.headless || !a.has_location()) return a.fail(text, returned);
  return a.browser(text, text, returned);
}

int on_mfa_cookie_not_valid(Answer& a, int) {
  const std::string& error = a.fields.error_description;
  VLOG_W(ld, "ERR_MFA_COOKIE_INVALID: [%s]", error.c_str());
  if (a.headless) {
    a.mark_user_interaction();
    return -ERR_MFA_COOKIE_INVALID;
  }
  return a.browser(error, "", -ERR_MFA_COOKIE_INVALID);
}

int on_user_not_allowed(Answer& a, int) {
  return refuse_or_browse(a,
                          bracketed("User not allowed. Please try again, or copy the Details and "
                                    "send them to your administrator. ",
                                    a.fields.error_description),
                          -ERR_REG_ACCESS_DENIED);
}

int on_sso_cookie_not_valid(Answer& a, int) {
  const std::string& error = a.fields.error_description;
  VLOG_I(ld, "SSO_COOKIE_NOT_VALID: [%s]", error.c_str());
  if (a.headless) return -ERR_SSO_COOKIE_INVALID;
  return a.browser(error, "", -ERR_SSO_COOKIE_INVALID);
}

int on_sso_needed(Answer& a, int) {
  const std::string& error = a.fields.error_description;
  VLOG_I(ld, "SSO_NEEDED: [%s]", error.c_str());
  const std::string text = bracketed("Login with SSO is needed for this user ", error);
  if (a.headless) {
    if (a.cfg->password[0] == '\0') return -ERR_SSO_COOKIE_INVALID;
    a.result = -ERR_SSO_NOT_ALLOWED;
    return a.fail(text, -ERR_SSO_NOT_ALLOWED);
  }
  return a.browser(error, text, -ERR_SSO_COOKIE_INVALID);
}

int on_sso_not_allowed(Answer& a, int) {
  const std::string& error = a.fields.error_description;
  VLOG_I(ld, "SSO_NOT_ALLOWED: [%s]", error.c_str());
  return refuse_or_browse(a, bracketed("Login with SSO is not allowed for this user.", error),
                          -ERR_SSO_NOT_ALLOWED);
}

int on_certificate_needed(Answer& a, int) {
  client_cfg* cfg = a.cfg;
  cfg->certificate_retry = false;
  save_user_cred(cfg);
  VLOG_I(ld, "CERT_NEEDED %s", a.fields.error_description.c_str());
  session_state& s = session_run_state();
  {
    std::lock_guard<std::mutex> lock(s.registration_lock);
    VLOG_I(ld, "_utHttpDataSize: %ld, _utHttpRegCode: %d", static_cast<long>(s.registration_size),
           s.registration_code);
  }
  cfg->login_restart = false;
  return -ERR_CERT_NEEDED;
}

// A first failed certificate is answered once more, with an empty certificate; a second ends the
// run.
int on_certificate_failed(Answer& a, int) {
  client_cfg* cfg = a.cfg;
  const std::string& error = a.fields.error_description;
  VLOG_I(ld, "CERT_FAILED: CERTIFICATE failed [%s]", error.c_str());
  cfg->login_restart = false;
  if (cfg->certificate_retry) {
    a.result = -ERR_CERT_FAILED;
    return a.fail(bracketed("Certificate error. ", error), -ERR_CERT_FAILED);
  }
  cfg->certificate_retry = true;
  uint8_t empty[kRegistrationDataSize];
  size_t length = 0;
  if (session_library().prepare_empty_certificate != nullptr) {
    length = session_library().prepare_empty_certificate(3, empty, sizeof(empty));
  } else {
    VLOG_E(ld, "no posture layer to prepare an empty certificate answer");
  }
  session_set_registration(result_of(RegistrationResult::kCertNeeded), empty, length);
  VLOG_I(ld, "empty certificate _utHttpDataSize: %ld", static_cast<long>(length));
  return -ERR_CERT_NEEDED;
}

// What the library made of the posture request decides: a failed collection ends the run, a
// user's disconnect ends the attempt, anything else asks for the report.
int on_posture_needed(Answer& a, int library_result) {
  if (library_result == -ERR_POSTURE_CRITICAL_FAILED ||
      library_result == -ERR_POSTURE_COLLECT_FAILED) {
    a.result = library_result;
    return a.fail("", library_result);
  }
  if (library_result == -ERR_USER_INTERRUPTED) {
    VLOG_I(ld, "DEVICE_POSTURE_NEEDED: collection aborted by user disconnect");
    return -ERR_USER_INTERRUPTED;
  }
  VLOG_I(ld, "DEVICE_POSTURE_NEEDED");
  a.cfg->login_restart = false;
  return -ERR_POSTURE_REPORT_FAILED;
}

int on_send_sms(Answer& a, int) {
  const std::string& error = a.fields.error_description;
  VLOG_I(ld, "SEND_SMS required: [%s]", error.c_str());
  if (a.headless) {
    a.mark_user_interaction();
    return -ERR_MFA_LOGIN_REQUIRED;
  }
  return a.browser(error, "", -ERR_MFA_LOGIN_REQUIRED);
}

// A refused report that came from the posture cache is collected afresh; a fresh one ends the
// run.
int on_posture_failed(Answer& a, int) {
  const std::string& error = a.fields.error_description;
  session_state& s = session_run_state();
  if (s.posture_from_cache.exchange(false)) {
    if (session_library().posture_clear_cache != nullptr) {
      session_library().posture_clear_cache(a.context);
    }
    session_set_registration(result_of(RegistrationResult::kDevicePostureNeeded), nullptr, 0);
    a.cfg->login_restart = false;
    a.result = result_of(RegistrationResult::kDevicePostureNeeded);
    return -ERR_POSTURE_REPORT_FAILED;
  }
  a.result = -ERR_POSTURE_CRITICAL_FAILED;
  return a.fail(error.empty() ? "Device posture failed. " + std::string(kDetailsHint)
                              : "[" + error + "] " + kDetailsHint,
                -ERR_POSTURE_CRITICAL_FAILED);
}

int on_site_in_blacklist(Answer& a, int) { return site_blacklist_notice(a); }

int on_authorization_pending(Answer&, int) {
  VLOG_I(ld, "headless: AUTHORIZATION_PENDING, keep trying...");
  return 0;
}

int on_device_code_error(Answer& a, int) {
  const int code = prepare_authorization_error_message(&a.fields);
  return a.fail(bracketed("Internal Vesk error. " + std::string(kDetailsHint) + " ",
                          a.fields.error_description),
                code);
}

int on_unknown_result(Answer& a) {
  const std::string text =
      bracketed("Unknown error (" + std::to_string(a.result) + "). " + kDetailsHint,
                a.fields.error_description);
  return refuse_or_browse(a, text, -ERR_UNKNOWN);
}

// The results whose only action is the failure path with a fixed text: its lead, whether the
// request to send the details follows it, and whether the answer's error text ends it in
// brackets.
struct failure_row {
  RegistrationResult result;
  const char* lead;
  bool details_hint;
  bool with_error;
  int code;
};

constexpr failure_row kFailureRows[] = {
    {RegistrationResult::kOsInBlacklist, "Access denied due to platform restriction.", false, false,
     -ERR_OS_IN_BLACKLIST},
    {RegistrationResult::kFailure, "Internal Vesk error. ", true, true, -ERR_INTERNAL},
    {RegistrationResult::kWrongLogin, "Internal Vesk error. ", true, true, -ERR_INTERNAL},
    {RegistrationResult::kInternalIssue, "Internal Vesk error. ", true, true, -ERR_INTERNAL},
    {RegistrationResult::kUnknownWorkspace,
     "Unknown Subdomain. Please confirm that the Subdomain name is correct, and try again.", false,
     false, -ERR_UNKNOWN_WORKSPACE},
    {RegistrationResult::kInvalidRegCode,
     "Incorrect registration code. Please try the code again or contact your administrator. ",
     false, true, -ERR_BAD_REG_CODE},
    {RegistrationResult::kPreloginIsNotAllowed, "Prelogin is not allowed on this account. ", false,
     true, -ERR_PRELOGIN_NOT_ALLOWED},
    {RegistrationResult::kSsoLoginFailure,
     "Can't login to the SSO provider. Please try again, or copy the Details and send them to "
     "your admininistrator. ",
     false, true, -ERR_SSO_NOT_ALLOWED},
    {RegistrationResult::kOauth2Error,
     "Can't login to the SSO provider. Please try again, or copy the Details and send them to "
     "your admininistrator. ",
     false, true, -ERR_SSO_NOT_ALLOWED},
    {RegistrationResult::kUserNotFound, "Incorrect username. ", true, true, -ERR_USER_NOT_FOUND},
    {RegistrationResult::kAuthFailure, "Internal authentication error. ", true, true,
     -ERR_AUTH_FAILURE},
    {RegistrationResult::kOfficeModeWrongAccount,
     "Office mode with wrong account, please check your subdomain ", false, true,
     -ERR_ACCESS_DENIED},
};

int fail_with_row(Answer& a, const failure_row& row) {
  std::string text = row.lead;
  if (row.details_hint) text += std::string(kDetailsHint) + " ";
  if (row.with_error) text = bracketed(text, a.fields.error_description);
  return a.fail(text, row.code);
}

// The results that ask for more than a failure, each with its step.
struct handler_row {
  RegistrationResult result;
  int (*handle)(Answer& a, int library_result);
};

int on_success(Answer& a, int) { return succeed(a); }

constexpr handler_row kHandlerRows[] = {
    {RegistrationResult::kSuccess, on_success},
    {RegistrationResult::kMfaCookieNotValid, on_mfa_cookie_not_valid},
    {RegistrationResult::kUserNotAllowed, on_user_not_allowed},
    {RegistrationResult::kSsoCookieNotValid, on_sso_cookie_not_valid},
    {RegistrationResult::kSsoNeeded, on_sso_needed},
    {RegistrationResult::kSsoNotAllowed, on_sso_not_allowed},
    {RegistrationResult::kCertNeeded, on_certificate_needed},
    {RegistrationResult::kCertChallengeNeeded, on_certificate_needed},
    {RegistrationResult::kCertFailed, on_certificate_failed},
    {RegistrationResult::kDevicePostureNeeded, on_posture_needed},
    {RegistrationResult::kSendSms, on_send_sms},
    {RegistrationResult::kDevicePostureFailed, on_posture_failed},
    {RegistrationResult::kSiteInBlacklist, on_site_in_blacklist},
    {RegistrationResult::kAuthorizationPending, on_authorization_pending},
    {RegistrationResult::kSlowDown, on_authorization_pending},
    {RegistrationResult::kAuthorizationDeclined, on_device_code_error},
    {RegistrationResult::kBadVerificationCode, on_device_code_error},
    {RegistrationResult::kExpiredToken, on_device_code_error},
    {RegistrationResult::kInvalidGrant, on_device_code_error},
    {RegistrationResult::kAccessDenied, on_device_code_error},
};

// What the answer's registration result asks for; a result of neither table is unknown.
int act(Answer& a, int library_result) {
  for (const failure_row& row : kFailureRows) {
    if (a.result == result_of(row.result)) return fail_with_row(a, row);
  }
  for (const handler_row& row : kHandlerRows) {
    if (a.result == result_of(row.result)) return row.handle(a, library_result);
  }
  return on_unknown_result(a);
}

}  // namespace

int handle_auth_server_answer(void* context, const char* answer) {
  if (context == nullptr) {
    VLOG_E(ld, "Context is empty!!!!");
    return -ERR_UNKNOWN;
  }
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  if (user == nullptr || user->cfg == nullptr) {
    VLOG_E(ld, "Empty configuration");
    return -ERR_UNKNOWN;
  }
  Answer a{context, user, user->cfg, {}, 0, user->cfg->headless != 0};
  std::string reason;
  if (!auth_answer_parse(answer, answer != nullptr ? std::strlen(answer) : 0, &a.fields, &reason)) {
    VLOG_E(ld, "failed to parse json (%s)", reason.c_str());
    a.result = -ERR_UNKNOWN;
    return a.fail(kIllegalAnswerText, -ERR_UNKNOWN);
  }
  a.result = static_cast<int>(a.fields.reg_result);
  {
    CurrentContext current;
    vesk_on_register_error(context, static_cast<int32_t>(a.fields.reg_result));
  }

  user_cred& cred = a.cfg->cred;
  if (!a.fields.token.empty()) copy_text(cred.token, sizeof(cred.token), a.fields.token);
  copy_text(cred.workspace, sizeof(cred.workspace), a.fields.workspace);
  if (!a.fields.user.empty()) copy_text(cred.user_name, sizeof(cred.user_name), a.fields.user);
  if (!a.fields.account.empty()) {
    copy_text(cred.account_name, sizeof(cred.account_name), a.fields.account);
  }
  cred.account_id = a.fields.account_id;
  cred.user_id = static_cast<uint32_t>(a.fields.site_id);
  const int32_t formation = context_get_formation(static_cast<VeskContext*>(context));
  cred.pop_formation = static_cast<uint32_t>(formation);
  VLOG_I(ld, "POP FORMATION(auth answer): %s", formation_to_str(static_cast<uint32_t>(formation)));

  linux_set_log_identity(a.fields.account.c_str(), a.fields.user.c_str(),
                         a.fields.tunnel_id.empty() ? "0" : a.fields.tunnel_id.c_str(),
                         session_is_tcp(context) ? 'T' : 'U');

  const int library_result = library_response(context, answer);
  VLOG_I(ld, "response: %d (%d)", library_result, a.result);
  return act(a, library_result);
}

int prepare_authorization_error_message(auth_answer* answer) {
  const int result = static_cast<int>(answer->reg_result);
  VLOG_I(ld, "Error: %d", result);
  int code = result;
  switch (static_cast<RegistrationResult>(answer->reg_result)) {
    case RegistrationResult::kAuthorizationDeclined:
      code = -ERR_AUTHORIZATION_DECLINED;
      break;
    case RegistrationResult::kBadVerificationCode:
      code = -ERR_BAD_VERIFICATION_CODE;
      break;
    case RegistrationResult::kExpiredToken:
      code = -ERR_EXPIRED_TOKEN;
      break;
    case RegistrationResult::kInvalidGrant:
      code = -ERR_INVALID_GRANT;
      break;
    case RegistrationResult::kAccessDenied:
      code = -ERR_ACCESS_DENIED;
      break;
    default:
      break;
  }
  if (!answer->authorization_message.empty()) {
    VLOG_I(ld, "%s", answer->authorization_message.c_str());
    answer->error_description = answer->authorization_message;
  }
  return code;
}

void set_client_location(void* context, double latitude, double longitude) {
  const char* source = "PoP registration";
  double steering_latitude = 0;
  double steering_longitude = 0;
  if (session_library().get_steering_location != nullptr &&
      session_library().get_steering_location(context, &steering_latitude, &steering_longitude)) {
    latitude = steering_latitude;
    longitude = steering_longitude;
    source = "steering";
  }
  VLOG_I(ld, "Client location from %s: latitude=%.6f, longitude=%.6f", source, latitude, longitude);
  const bool known = std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90 &&
                     latitude <= 90 && longitude >= -180 && longitude <= 180 &&
                     !(latitude == 0 && longitude == 0);
  session_set_client_location(known ? static_cast<float>(latitude) : 0.0F,
                              known ? static_cast<float>(longitude) : 0.0F);
}

namespace {

// Why the authenticated network did not come up: the code and text the run stops with.
struct network_failure {
  int code;
  std::string text;
};

std::optional<network_failure> set_tunnel_address(const auth_answer& answer) {
  session_set_tunnel_address(nullptr);
  in_addr address{};
  if (answer.ip.empty() || inet_pton(AF_INET, answer.ip.c_str(), &address) != 1) {
    VLOG_E(ld, "Invalid IP in registration response (%s)",
           answer.ip.empty() ? "empty" : answer.ip.c_str());
    return network_failure{-ERR_AUTH_FAILURE, "Invalid IP in registration response"};
  }
  if (vesk_set_tun_ip(address.s_addr) != 0) {
    VLOG_E(ld, "Failed to update IP (%s)", answer.ip.c_str());
    return network_failure{-ERR_TUNNEL_DEVICE_CONFIG, "Failed to update IP"};
  }
  session_set_tunnel_address(answer.ip.c_str());
  return std::nullopt;
}

void take_service_range(const auth_answer& answer) {
  if (answer.service_range.empty()) return;
  ipv4_range range{};
  if (parse_ipv4_range(answer.service_range.data(), answer.service_range.size(), &range)) {
    update_pop_services_addresses(range);
  } else {
    VLOG_E(ld, "Invalid service range in registration response (%s)", answer.service_range.c_str());
  }
}

// True when the answer puts the device in office mode and the user lets it: the network stays
// as it was, without the tunnel's routes.
bool enter_office_mode(const client_cfg* cfg, const auth_answer& answer, bool systemd_resolved) {
  if (cfg->office_mode_detection) {
    session_set_in_office_mode(false);
    if (answer.office_mode) VLOG_E(ld, "Office mode detected by veskd, ignored by user");
    return false;
  }
  session_set_in_office_mode(answer.office_mode);
  if (!answer.office_mode) return false;
  vesk_restore_network_config(systemd_resolved);
  vesk_log(ld, LOG_LEVEL_INFO, "set_is_in_vesk_env", __LINE__, ">>>>>>>>>>>>>>> In office mode");
  vesk_disable_all_routes();
  if (session_library().dem_set_office_detected != nullptr) {
    session_library().dem_set_office_detected(true);
  }
  telemetry_dispatch_set_is_in_vesk_env(true);
  return true;
}

// The answer's DNS servers with the context's search domains.
std::optional<network_failure> apply_authenticated_dns(void* context, const client_cfg* cfg,
                                                       const auth_answer& answer,
                                                       bool systemd_resolved) {
  const char* domains[kMaxDnsDomains] = {};
  int domain_count = 0;
  const int available = vesk_get_num_dns_domains(context);
  for (int i = 0; i < available && domain_count < kMaxDnsDomains; ++i) {
    if (const char* domain = vesk_get_dns_domain(context, i)) domains[domain_count++] = domain;
  }
  uint32_t servers[2];
  int server_count = 0;
  for (uint32_t server : {answer.dns1, answer.dns2}) {
    if (server != 0) servers[server_count++] = server;
  }
  if (!apply_dns_config(servers, server_count, domains, domain_count,
                        static_cast<uint8_t>(cfg->dns_append), true, systemd_resolved)) {
    VLOG_E(ld, "Failed to DNS");
    return network_failure{-ERR_UNKNOWN, "Failed to set DNS configuration"};
  }
  return std::nullopt;
}

// The routes around and into the tunnel, the PoP's address kept outside it.
std::optional<network_failure> set_authenticated_routes(void* context, const client_ctx* user,
                                                        const client_cfg* cfg,
                                                        const auth_answer& answer) {
  sockaddr_storage pop{};
  vesk_get_server_addr(context, &pop);
  const uint32_t pop_address =
      pop.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(pop).sin_addr.s_addr : 0;
  const char* routes = vesk_setup_routes(pop_address, user->tun_name, cfg->to_tun_prefix,
                                         static_cast<uint8_t>(cfg->to_tun_prefix_len), answer.dns1,
                                         answer.dns2, cfg->route_metric);
  if (routes != nullptr) {
    VLOG_E(ld, "Failed to set routes: %s", routes);
    return network_failure{-ERR_ROUTING, routes};
  }
  return std::nullopt;
}

}  // namespace

int utAuthenticatedUpdateNetworkParameters(void* context, const auth_answer& answer,
                                           std::string* failure_text) {
  auto stop = [&](const network_failure& failure) {
    if (failure_text != nullptr) *failure_text = failure.text;
    stop_with_error(context, failure.code, failure.text.c_str());
    return failure.code;
  };
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  const client_cfg* cfg = user != nullptr ? user->cfg : nullptr;
  if (cfg == nullptr) return stop({-ERR_UNKNOWN, "Empty configuration"});
  const bool systemd_resolved = cfg->use_systemd_resolv != 0;

  if (auto failure = set_tunnel_address(answer)) return stop(*failure);
  take_service_range(answer);
  if (enter_office_mode(cfg, answer, systemd_resolved)) return 0;

  vesk_restore_network_config_before_update(systemd_resolved);
  if (auto failure = apply_authenticated_dns(context, cfg, answer, systemd_resolved)) {
    return stop(*failure);
  }
  if (auto failure = set_authenticated_routes(context, user, cfg, answer)) return stop(*failure);
  VLOG_I(ld, "Local tunnel: %d - %s", user->tun_fd, user->tun_name);
  return 0;
}

void save_user_cred(client_cfg* cfg) {
  if (cfg == nullptr) return;
  sync_cred_pop_address(cfg);
  user_cred& cred = cfg->cred;
  // The caller's folder of the request that started the run, and only while it is that one.
  CallerFolder folder;
  if (caller_folder_of(cfg, &folder) != 0) {
    VLOG_E(ld, "Not storing user credentials: the run's working folder is gone or changed");
    return;
  }
  const char* account = cred.account_name[0] != '\0' ? cred.account_name : cred.workspace;
  cred_place place;
  if (caller_cred_prepare_user_store(folder) &&
      caller_cred_user_place(folder, account, cred.user_name, &place)) {
    const std::string path = caller_cred_path(&folder, place);
    copy_text(cfg->cred_file_path, sizeof(cfg->cred_file_path), path.c_str());
  } else {
    VLOG_W(ld, "Falling back to non per-user credential path \"%s\"", cfg->cred_file_path);
    if (!caller_cred_place(&folder, cfg->cred_file_path, &place) || place.latest) {
      VLOG_E(ld, "Not storing user credentials outside the working folder");
      return;
    }
  }
  VLOG_I(ld, "Storing user credentials to path: \"%s\"", cfg->cred_file_path);
  vesk_cred_log(&cred);
  if (cred.token[0] != '\0' && !caller_token_save(folder, place.name.c_str(), cred.token)) {
    VLOG_E(ld, "Save encrypted token failed, errno=%d", errno);
  }
  caller_cred_store(folder, place.name.c_str(), &cred);
}
