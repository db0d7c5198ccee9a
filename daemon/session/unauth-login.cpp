#include "unauth-login.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "auth-answer.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "platform/linux/vesk-linux-logging.h"
#include "session-log-modules.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "session-status.h"
#include "signin-listener.h"
#include "signin-urls.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-connection-control.h"
#include "vesk-status.h"

static log_desc* const ld = &ld_unauth;

namespace {

constexpr size_t kIdentityBaseMax = 69;

bool wants_data(int code) { return code == 8 || code == 9 || code == 11; }

// The workspace of a sign-in: the credential's, else the configuration's account.
std::string workspace_of(const client_cfg& cfg) {
  const char* ws = cfg.cred.workspace[0] != '\0' ? cfg.cred.workspace : cfg.account;
  return std::string(ws, strnlen(ws, kCfgTextSize - 1));
}

std::string identity_base() {
  char base[kIdentityBaseMax] = {};
  if (session_library().identity_base_url == nullptr ||
      !session_library().identity_base_url(base, sizeof(base))) {
    VLOG_E(ld, "no identity service address");
    return {};
  }
  return base;
}

struct Registration {
  int code = 0;
  std::vector<uint8_t> data;
};

Registration pending_registration() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.registration_lock);
  Registration r;
  r.code = s.registration_code;
  r.data.assign(s.registration_data, s.registration_data + s.registration_size);
  return r;
}

// Waits out a black-list pin in steps of a second; false (the run ends) when the sign-in is
// aborted or the run is no longer active.
bool wait_blacklist_delay(int64_t delay_ms) {
  session_state& s = session_run_state();
  for (int64_t waited = 0; waited < delay_ms; waited += 1000) {
    if (session_abort_requested()) return false;
    std::unique_lock<std::mutex> lock(s.loop_lock);
    if (!s.run_active) return false;
    s.loop_cond.wait_for(lock,
                         std::chrono::milliseconds(std::min<int64_t>(1000, delay_ms - waited)));
  }
  if (session_abort_requested()) return false;
  std::lock_guard<std::mutex> lock(s.loop_lock);
  return s.run_active;
}

enum class Step { kAnswer, kSendError, kBrowser, kDeviceCode, kDone };

// The HTTPS request of an attempt: its URL and, unless it is a GET, its body (which may hold the
// password).
struct login_request {
  std::string url;
  std::string body;
  bool get = true;
};

// The browser takes the sign-in over at url; a failed hand-over ends the attempt with -19.
Step open_in_browser(void* context, const std::string& url, int* result) {
  if (requestExternalBrowser(context, url.c_str(), nullptr, 0) != 0) *result = -ERR_NOT_SUPPORTED;
  return Step::kBrowser;
}

// The device-code sign-in, through the tunnel when the configuration or the context asks for it.
Step start_device_code(void* context, client_ctx* user, const client_cfg* cfg,
                       const std::string& ws) {
  const bool through_tunnel = cfg->enable_tdt_login != 0 ||
                              context_get_enable_tdt_login(static_cast<VeskContext*>(context));
  user->transported_login = through_tunnel ? 1 : 0;
  if (session_library().set_headless_transport != nullptr) {
    session_library().set_headless_transport(context, through_tunnel);
  }
  if (session_library().headless_start_async != nullptr) {
    session_library().headless_start_async(context, ws.c_str(), cfg->cred.account_id);
  } else {
    VLOG_E(ld, "no library to run the device-code sign-in");
  }
  return Step::kDeviceCode;
}

// The sign-in with the stored token, carrying what the registration asked for (a certificate,
// a posture report) as the body of a POST.
void prepare_token_request(void* context, const client_cfg* cfg, const std::string& base,
                           const std::string& ws, const char* redirect, login_request* request) {
  const user_cred& cred = cfg->cred;
  Registration registration = pending_registration();
  request->get = vesk_unauth_get_auth_addr(base, cred.token, ws.c_str(), cred.account_id, cfg->user,
                                           redirect, cfg->mfa_pincode, registration.code,
                                           cfg->headless != 0, &request->url) == 1;
  if (!request->get) request->body.assign(registration.data.begin(), registration.data.end());
  if (cred.token[0] != '\0') {
    CurrentContext current;
    vesk_on_unauth_login_with_token(context);
  }
}

// Sends the request; its answer lands in answer.
Step send_login_request(login_request& request, std::vector<char>* answer, int* result) {
  if (session_library().send_request == nullptr) {
    VLOG_E(ld, "no identity service sender");
    *result = -ERR_AUTH_FAILURE;
    return Step::kDone;
  }
  std::fill(answer->begin(), answer->end(), '\0');
  *result = session_library().send_request(request.get, request.url.c_str(), request.body.data(),
                                           request.body.size(), answer->data(), answer->size());
  // The body may hold the password; it goes before anything else happens.
  OPENSSL_cleanse(request.body.data(), request.body.size());
  return *result == 0 ? Step::kAnswer : Step::kSendError;
}

// One attempt's request: the browser, the device-code start, or an HTTPS request whose answer
// lands in answer.
Step attempt(void* context, client_ctx* user, client_cfg* cfg, std::vector<char>* answer,
             int* result) {
  const std::string ws = workspace_of(*cfg);
  const std::string base = identity_base();
  const user_cred& cred = cfg->cred;
  const char* redirect = user->redirect_uri;
  login_request request;

  if (cfg->headless && cfg->send_sms_code) {
    VLOG_I(ld, "Send SMS code");
    vesk_unauth_send_sms_code_get_auth_addr(base, ws.c_str(), cred.account_id, cred.token, redirect,
                                            &request.url);
  } else if (cfg->login_restart && cfg->reg_code[0] != '\0') {
    VLOG_I(ld, "Authenticating with registration code");
    vesk_unauth_registration_code_get_auth_addr(base, cfg->reg_code, redirect, cfg->headless,
                                                &request.url);
    if (!cfg->headless) return open_in_browser(context, request.url, result);
  } else if (cfg->login_restart && cfg->password[0] == '\0') {
    if (cfg->headless) return start_device_code(context, user, cfg, ws);
    return open_in_browser(
        context, vesk_unauth_browser_start_url(base, ws.c_str(), cred.account_id, redirect),
        result);
  } else if (cred.token[0] != '\0' || cfg->password[0] == '\0') {
    prepare_token_request(context, cfg, base, ws, redirect, &request);
  } else if (!vesk_unauth_login_with_password(base, ws.c_str(), cred.account_id, cfg->user,
                                              cfg->password, redirect, cfg->mfa_pincode,
                                              &request.body, &request.url)) {
    *result = -ERR_AUTH_FAILURE;
    return Step::kDone;
  } else {
    request.get = false;
  }
  return send_login_request(request, answer, result);
}

}  // namespace

void connected_with_unauth_tunnel(void* context, const char* text, int code, const uint8_t* data,
                                  size_t length) {
  const char transport = session_is_tcp(context) ? 'T' : 'U';
  linux_set_log_identity("anon", "anon", "", transport);
  VLOG_I(ld, "Connected with unauth tunnel");
  VLOG_I(ld, "%s (type:%d)", text != nullptr ? text : "", code);
  session_state& s = session_run_state();
  if (code == 0) s.reauthentication.store(false);
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  client_cfg* cfg = user != nullptr ? user->cfg : nullptr;

  if (data != nullptr && length > 0) {
    if (length < kRegistrationDataSize) {
      VLOG_I(ld, "reg_code: [%d], len: [%ld]", code, static_cast<long>(length));
      session_set_registration(code, data, length);
      if (wants_data(code) && cfg != nullptr) cfg->login_restart = false;
    } else {
      VLOG_E(ld, "reg_code: [%d], buffer overflow: [%ld / %d]", code, static_cast<long>(length),
             static_cast<int>(kRegistrationDataSize));
      session_set_registration(code, nullptr, 0);
    }
  } else {
    session_set_registration(code, nullptr, 0);
    if (wants_data(code)) {
      VLOG_E(ld, "reg_code: [%d] need a buffer! buffer length: [%ld] - or empty buffer!)", code,
             static_cast<long>(length));
    }
  }

  if (user != nullptr && user->transported_login != 0 && wants_data(code) && cfg != nullptr) {
    const std::string ws = workspace_of(*cfg);
    char path[kSigninAnswerSize] = {};
    VLOG_I(ld, "TDT auth: submitting headless cert/posture on loop thread (reg_code %d)", code);
    Registration registration = pending_registration();
    const session_library_calls& library = session_library();
    const bool sent =
        library.login_path_and_params != nullptr && library.tdt_reauth_request != nullptr &&
        library.login_path_and_params(ws.c_str(), user->redirect_uri, code, path, sizeof(path)) &&
        library.tdt_reauth_request(context, path, cfg->cred.token, code == 11,
                                   registration.data.data(), registration.data.size(),
                                   kTransportedSigninTimeoutMs);
    if (!sent) {
      VLOG_E(ld, "TDT auth: failed to send headless cert/posture");
      stop_with_error(context, -ERR_AUTH_FAILURE, nullptr);
    }
    return;
  }
  start_unauth_login_thread(context);
}

bool start_unauth_login_thread(void* context) {
  return vesk_start_thread(&session_run_state().login_thread, unauth_login_thread_proc, context,
                           "unauth_login_thread") == 0;
}

namespace {

// A request that could not be sent: another attempt while the budget lasts and no stop is
// asked for; else the run's code (-11 stopped, -63 the service cannot be reached).
bool retry_after_send_error(int* result, int* budget) {
  if (!signin_send_retryable(*result)) {
    VLOG_E(ld, "curl failed with error: %d", *result);
    *result = -ERR_AUTH_FAILURE;
    return false;
  }
  if (session_abort_requested()) {
    *result = -ERR_USER_INTERRUPTED;
    return false;
  }
  if (*budget < 2) {
    *result = -ERR_AUTH_FAILURE;
    return false;
  }
  --*budget;
  VLOG_W(ld, "connect with UT auth service failed (CURL error %d), will retry", *result);
  return true;
}

// The site is black-listed: the next attempt after the retry delay, unless that is unknown or
// a stop ends the wait (-11).
bool retry_after_blacklist_delay(const client_cfg& cfg, int* result) {
  int64_t delay_ms = 0;
  const session_library_calls& library = session_library();
  if (library.blacklist_next_retry_delay == nullptr ||
      !library.blacklist_next_retry_delay(cfg.cred.account_name, cfg.cred.user_name,
                                          cfg.cred.site_blacklist_enabled, &delay_ms)) {
    return false;
  }
  if (delay_ms > 0 && !wait_blacklist_delay(delay_ms)) {
    *result = -ERR_USER_INTERRUPTED;
    return false;
  }
  return true;
}

// The identity service's answer, handled: whether another attempt follows (with the data it
// asked for, a restarted sign-in, or after the black-list delay). The codes that wait for the
// user's answer (MFA, SMS) are sent to the client and end the attempts with 0.
bool next_after_answer(void* context, client_cfg* cfg, std::vector<char>* answer, int* result,
                       int* data_steps) {
  answer->back() = '\0';
  *result = handle_auth_server_answer(context, answer->data());
  OPENSSL_cleanse(answer->data(), answer->size());
  switch (*result) {
    case -ERR_POSTURE_REPORT_FAILED:
    case -ERR_CERT_NEEDED:
      if (--*data_steps > 0) return true;
      VLOG_E(ld, "the identity service still asks for data after %d answers", kSigninAttempts);
      return false;
    case -ERR_SSO_COOKIE_INVALID:
      cfg->login_restart = true;
      return true;
    case -ERR_MFA_COOKIE_INVALID:
      session_send_cmd(IPC__COMMAND__ID__MFA_needed, -ERR_MFA_COOKIE_INVALID, nullptr);
      *result = 0;
      return false;
    case -ERR_MFA_LOGIN_REQUIRED:
      session_send_cmd(
          cfg->send_sms_code ? IPC__COMMAND__ID__SMS_code_needed : IPC__COMMAND__ID__SMS_needed,
          -ERR_MFA_LOGIN_REQUIRED, nullptr);
      *result = 0;
      return false;
    case -ERR_SITE_IN_BLACKLIST:
      return retry_after_blacklist_delay(*cfg, result);
    default:
      return false;
  }
}

}  // namespace

void* unauth_login_thread_proc(void* handle_arg) {
  auto* handle = static_cast<thread_handle*>(handle_arg);
  void* context = handle->arg;
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  int result = 0;
  if (user == nullptr || user->cfg == nullptr) {
    VLOG_E(ld, "unauth login thread without a configuration");
    vesk_thread_set_running(handle, false);
    return nullptr;
  }
  client_cfg* cfg = user->cfg;
  session_state& s = session_run_state();

  user->transported_login = 0;
  VLOG_I(ld, "unauth login thread is started");
  const int port = http_listener_start();
  VLOG_I(ld, "http_listener_start: %d", port);
  std::snprintf(user->redirect_uri, sizeof(user->redirect_uri), "%s:%d", kRedirectUriBase, port);

  std::vector<char> answer(kSigninAnswerSize, '\0');
  int budget = kSigninAttempts;
  // Answers that ask for data (a certificate, its challenge, a posture report) each start a
  // further attempt with it; a service that keeps asking is not asked again without end.
  int data_steps = kSigninAttempts;
  bool device_code = false;
  for (bool next = true; next;) {
    s.stop_code.store(0);
    const Step step = attempt(context, user, cfg, &answer, &result);
    if (step == Step::kDeviceCode) {
      device_code = true;
      break;
    }
    if (step == Step::kBrowser || step == Step::kDone) break;
    next = step == Step::kSendError
               ? retry_after_send_error(&result, &budget)
               : next_after_answer(context, cfg, &answer, &result, &data_steps);
    if (next && session_abort_requested()) next = false;
  }
  if (!device_code) {
    VLOG_I(ld, "end with status: %d", result);
    if (result != 0 && result != -ERR_USER_INTERRUPTED) stop_with_error(context, result, nullptr);
  }
  vesk_thread_set_running(handle, false);
  return nullptr;
}

void close_threads() {
  session_state& s = session_run_state();
  {
    std::lock_guard<std::mutex> lock(s.stop_lock);
    s.abort_threads = true;
  }
  VLOG_I(ld, "close_threads...");
  vesk_close_thread(&s.login_thread, 0);
  http_listener_close();
  vesk_close_thread(&s.browser_thread, 0);
  VLOG_I(ld, "close_threads...Done.");
  std::lock_guard<std::mutex> lock(s.stop_lock);
  s.abort_threads = false;
}
