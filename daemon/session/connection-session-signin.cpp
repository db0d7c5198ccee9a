// The token sign-in of a connection session: the authentication worker sends the stored token
// through the unauthenticated tunnel, the answer is acted on on the tunnel loop's thread.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "PlatformAdapter.h"
#include "auth-answer-reader.h"
#include "connection-session-state.h"
#include "connection-session.h"
#include "ipc-log-modules.h"
#include "platform/linux/vesk-linux-logging.h"
#include "unauth-login.h"
#include "unauth-session.h"
#include "vesk-connection-control.h"
#include "vesk-context-updates.h"
#include "vesk-context.h"
#include "vesk-errors.h"
#include "vesk-timer.h"
#include "vesk-tunnel-create.h"
#include "vesk-unauth-tunnel.h"
#include "vesk-worker-pipe.h"

static log_desc* const ld = &ld_platform_ops;  // "core"

namespace vesk {

namespace {

constexpr int kAttemptBudget = 6;

// What an answer's registration result ends the session with (0 for success, handled apart).
int registration_code(uint32_t result) {
  // The case numbers are the values of RegistrationResult in auth-answer.h. Several results share
  // one code where the session ends the same way.
  switch (result) {
    case 1:
      return -ERR_MFA_COOKIE_INVALID;
    case 2:
      return -ERR_REG_ACCESS_DENIED;
    case 4:
    case 6:
      return -ERR_SSO_COOKIE_INVALID;
    case 5:
      return -ERR_OS_IN_BLACKLIST;
    case 7:
    case 20:
    case 23:
      return -ERR_SSO_NOT_ALLOWED;
    case 8:
    case 9:
      return -ERR_CERT_NEEDED;
    case 10:
      return -ERR_CERT_FAILED;
    case 11:
      return -ERR_POSTURE_REPORT_FAILED;
    case 12:
      return -ERR_MFA_LOGIN_REQUIRED;
    case 13:
    case 16:
    case 24:
      return -ERR_INTERNAL;
    case 14:
      return -ERR_POSTURE_CRITICAL_FAILED;
    case 15:
      return -ERR_UNKNOWN_WORKSPACE;
    case 17:
      return -ERR_BAD_REG_CODE;
    case 18:
      return -ERR_SITE_IN_BLACKLIST;
    case 19:
      return -ERR_PRELOGIN_NOT_ALLOWED;
    case 21:
      return -ERR_USER_NOT_FOUND;
    case 22:
      return -ERR_AUTH_FAILURE;
    case 25:
    case 33:
      return -ERR_ACCESS_DENIED;
    // Device-code states that ask for another try later. This sign-in does not poll, so they end
    // the session.
    case 27:
    case 32:
      return -ERR_NOT_SUPPORTED;
    case 28:
      return -ERR_AUTHORIZATION_DECLINED;
    case 29:
      return -ERR_BAD_VERIFICATION_CODE;
    case 30:
      return -ERR_EXPIRED_TOKEN;
    case 31:
      return -ERR_INVALID_GRANT;
    // Also reached by results with no case of their own, such as 3 and 26.
    default:
      return -ERR_UNKNOWN;
  }
}

// Results the library does not take into the context.
bool library_skips(uint32_t result) {
  return result == 8 || result == 9 || result == 10 || result == 11 || result == 14;
}

void copy_field(char* field, size_t size, const std::string& text) {
  // The length limit leaves room for the terminator. size must not be 0, or size - 1 would wrap
  // around.
  connection_session_copy_field(field, size, text, size - 1);
}

// Wipes the parsed answer, token included, on every way out of the scope, exceptions too.
struct AnswerWipe {
  auth_answer* answer;
  ~AnswerWipe() { auth_answer_wipe(answer); }
};

}  // namespace

// Ends the session with its first error. It is called from the worker as well as from the loop
// thread, and the exchange from 0 decides which caller's code is kept; later calls change nothing.
// The code is stored negative whichever sign it comes with.
void ConnectionSession::failSession(int code) {
  ConnectionState& s = *state_;
  // A stop that was asked for is not an error, so no code is recorded.
  if (s.stopRequested.load()) return;
  int expected = 0;
  if (!s.lastError.compare_exchange_strong(expected, -std::abs(code))) return;
  // Set before the request is aborted, so that a worker woken by the abort sees the stop and
  // leaves instead of retrying.
  s.libraryStopIssued.store(true);
  vesk_unauth_tunnel_stop_curl_req();
  if (s.context != nullptr) vesk_stop(s.context);
}

int ConnectionSession::beginAuthentication(int registrationCode) {
  ConnectionState& s = *state_;
  // A result that is already non-zero cannot be answered with a token, so it ends the session
  // without starting a worker.
  if (registrationCode != 0) {
    const int rc = registrationCode == 8 || registrationCode == 9 ? -ERR_CERT_NEEDED
                   : registrationCode == 11                       ? -ERR_POSTURE_REPORT_FAILED
                                                                  : -ERR_NOT_SUPPORTED;
    failSession(rc);
    return rc;
  }
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.stopRequested.load()) return -ERR_USER_INTERRUPTED;
    // One sign-in at a time. A worker that has finished stays joinable until stopAuthentication
    // joins it, so a new sign-in is refused until then, and also once the authenticated network is
    // up.
    if (s.authenticatedNetworkApplied || s.authenticationTimerPending ||
        s.authenticationWorker.joinable()) {
      // Released first, because failSession calls into the library.
      lock.unlock();
      failSession(-ERR_NOT_SUPPORTED);
      return -ERR_NOT_SUPPORTED;
    }
    // stopAuthentication leaves this flag set; without clearing it the new worker would return at
    // its first check.
    s.libraryStopIssued.store(false);
    vesk_unauth_tunnel_reset_stop_req();
  }
  // Sized before the worker exists. The send is given one byte less than the size, so the last
  // byte stays zero and the text is terminated.
  s.answerBuffer.assign(kConnectionAnswerSize, '\0');
  timer_list* timers = static_cast<VeskContext*>(s.context)->timer.get();
  if (timers == nullptr) return -ERR_MEM;
  // The timer holds a plain pointer to this session, so the session has to outlive it;
  // stopAuthentication removes a timer that has not fired.
  const uint32_t id = timer_add(
      timers,
      [](timer_list*, void* self) { static_cast<ConnectionSession*>(self)->startAuthentication(); },
      this, 0, 0, 0);
  if (id == TIMER_INVALID_ID || timer_task_exists(timers, id) == 0) return -ERR_MEM;
  s.authenticationTimerId = id;
  // Marked pending only once the timer is known to exist, so stopAuthentication does not remove
  // one that was never added.
  s.authenticationTimerPending = true;
  return 0;
}

void ConnectionSession::startAuthentication() {
  ConnectionState& s = *state_;
  // The timer has fired, so there is nothing left for stopAuthentication to remove.
  s.authenticationTimerPending = false;
  if (s.stopRequested.load() || s.libraryStopIssued.load()) return;
  try {
    // The std::thread constructor throws when the system cannot create a thread; that ends the
    // session with -ERR_OS.
    s.authenticationWorker = std::thread([this] { authenticateWithToken(); });
  } catch (...) {
    VLOG_E(ld, "startAuthentication: Auth worker startup failed");
    failSession(-ERR_OS);
  }
}

// An exception leaving a thread's function would terminate the process, so both handlers turn it
// into a session error.
void ConnectionSession::authenticateWithToken() {
  try {
    unauthLoginThreadProc();
  } catch (const std::exception&) {
    VLOG_E(ld, "Token authentication exception");
    failSession(-ERR_EXCEPTION);
  } catch (...) {
    VLOG_E(ld, "Unknown token authentication exception");
    failSession(-ERR_EXCEPTION);
  }
}

void ConnectionSession::unauthLoginThreadProc() {
  ConnectionState& s = *state_;
  auto stopping = [&s] { return s.stopRequested.load() || s.libraryStopIssued.load(); };
  int budget = kAttemptBudget;
  int result = 0;
  for (;;) {
    if (stopping()) return;
    // Clears what an earlier try may have left, so the parser cannot see a mix of two answers.
    std::fill(s.answerBuffer.begin(), s.answerBuffer.end(), '\0');
    const connect_arg& a = s.connectArguments;
    if (a.token[0] == '\0') {
      result = -ERR_AUTH_FAILURE;
      break;
    }
    unauth_request_params params{};
    // Without a workspace the account name takes its place. The parameters point into the connect
    // arguments and the adapter, which must stay unchanged during the call.
    params.workspace = a.workspace[0] != '\0' ? a.workspace : a.account;
    params.account_id = a.account_id;
    params.redirect_uri = adapter_.loopbackUrl.c_str();
    params.state = a.token;
    const int r = vesk_unauth_tunnel_connect_with_parameters(&params, s.answerBuffer.data(),
                                                             s.answerBuffer.size() - 1);
    if (r == 0) {
      if (stopping()) return;
      // Hands the answer to the loop's thread. The worker returns right after and no longer
      // touches the buffer, which is why the buffer needs no lock. If the hand-over fails, the
      // session ends with -ERR_OS.
      if (dispatch_callback_to_worker_thread(
              static_cast<VeskContext*>(s.context),
              [](void* self) {
                static_cast<ConnectionSession*>(self)->authenticationResponseOnLoop();
              },
              this)) {
        return;
      }
      result = -ERR_OS;
      break;
    }
    if (signin_send_retryable(r)) {
      if (stopping()) return;  // a stop on the way ends the worker without an error
      // The budget of 6 allows five sends: the first four retryable failures bring it to 5, 4, 3
      // and 2 and go round again, the fifth brings it to 1 and ends the sign-in.
      if (--budget <= 1) {
        result = -ERR_AUTH_FAILURE;
        break;
      }
      VLOG_W(ld,
             "unauthLoginThreadProc: Connect with UT auth service failed (CURL error %d), will "
             "retry",
             r);
      continue;
    }
    VLOG_W(ld, "CURL failed with error: %d", r);
    result = -ERR_AUTH_FAILURE;
    break;
  }
  // A stop makes the running send fail too; that failure must not be recorded as the session's
  // error.
  if (stopping()) return;
  failSession(result);
}

void ConnectionSession::authenticationResponseOnLoop() {
  ConnectionState& s = *state_;
  // Checked again because a stop may have come while the callback was waiting in the loop's queue.
  if (s.stopRequested.load() || s.libraryStopIssued.load()) return;
  try {
    vesk_on_unauth_login_with_token(s.context);
    const int rc = handleAuthServerAnswer(s.answerBuffer.data());
    // For most failures handleAuthServerAnswer has already called failSession and this second call
    // does nothing. It matters for the early return on a missing context or text, which records no
    // error itself.
    if (rc != 0 && !s.stopRequested.load()) failSession(rc);
  } catch (const std::exception&) {
    VLOG_E(ld, "Auth response processing exception");
    failSession(-ERR_EXCEPTION);
  } catch (...) {
    VLOG_E(ld, "Unknown auth response processing exception");
    failSession(-ERR_EXCEPTION);
  }
}

int ConnectionSession::handleAuthServerAnswer(const char* text) {
  ConnectionState& s = *state_;
  if (s.context == nullptr || text == nullptr) return -ERR_UNKNOWN;
  auth_answer answer;
  AnswerWipe wipe{&answer};
  std::string reason;
  if (!auth_answer_parse(text, strnlen(text, kConnectionAnswerSize), &answer, &reason)) {
    // Text that is no answer at all, or an answer with a field outside its range, as a whole.
    const int rc =
        reason == "not a JSON object" || reason == "no answer" ? -ERR_UNKNOWN : -ERR_AUTH_FAILURE;
    VLOG_E(ld, "identity service answer refused (%s)", reason.c_str());
    failSession(rc);
    return rc;
  }
  const uint32_t result = answer.reg_result;
  vesk_on_register_error(s.context, static_cast<int32_t>(result));
  // Done before the result is acted on, so that saveUserCred stores the token and user of this
  // answer, also when the result is 8 or 9.
  takeAnswerIdentity(answer);

  int library = 0;
  if (!library_skips(result)) library = vesk_handle_unauthenticated_response(s.context, text);

  int rc = 0;
  // The registration result outranks the library's own code. For the two certificate results the
  // credential is kept although the session ends.
  if (result != 0) {
    if (result == 8 || result == 9) saveUserCred();
    rc = registration_code(result);
  } else if (library != 0) {
    rc = library;
  } else if (answer.token.empty()) {
    rc = -ERR_AUTH_FAILURE;
  } else {
    rc = acceptAnswer(answer);
    if (rc == 0) return 0;
  }
  failSession(rc);
  return rc;
}

void ConnectionSession::takeAnswerIdentity(const auth_answer& answer) {
  ConnectionState& s = *state_;
  connect_arg& a = s.connectArguments;
  // An answer without a token keeps the one that was sent. The whole field is wiped first, since a
  // shorter token would leave the tail of the old one behind.
  if (!answer.token.empty()) {
    OPENSSL_cleanse(a.token, sizeof(a.token));
    copy_field(a.token, sizeof(a.token), answer.token);
  }
  // Taken even when empty, unlike user and account, which keep their earlier values when the
  // answer leaves them out.
  s.workspace = answer.workspace;
  if (!answer.user.empty()) s.user = answer.user;
  if (!answer.account.empty()) s.account = answer.account;
  s.accountId = answer.account_id;
  s.userId = static_cast<uint32_t>(answer.site_id);
  // A context that has not learnt its formation yet keeps the profile's.
  const int32_t formation = context_get_formation(static_cast<VeskContext*>(s.context));
  if (formation >= 0 && formation != FORMATION_UNKNOWN_INDEX) {
    s.formation = static_cast<uint32_t>(formation);
  }
}

// Runs in a fixed order: location check, stored credential, connect arguments, network, state. A
// refused location therefore leaves the stored credential as it was, while a network failure comes
// after it has been saved.
int ConnectionSession::acceptAnswer(const auth_answer& answer) {
  ConnectionState& s = *state_;
  connect_arg& a = s.connectArguments;
  bool allowed = false;
  const int geo = vesk_geoinfo_update_and_check_if_allowed(s.context, answer.country_code.c_str(),
                                                           s.popCountry.c_str(), &allowed, nullptr,
                                                           answer.latitude, answer.longitude);
  if (geo != 0) return -ERR_INVALID_COUNTRY_LIMITATIONS;
  if (!allowed) return -ERR_LOCATION_NOT_ALLOWED;
  saveUserCred();
  // The workspace stands in for a missing account in the connect arguments only; the saved profile
  // keeps the account as the answer left it.
  const std::string account = s.account.empty() ? s.workspace : s.account;
  copy_field(a.account, sizeof(a.account), account);
  copy_field(a.user, sizeof(a.user), s.user);
  copy_field(a.workspace, sizeof(a.workspace), s.workspace);
  a.account_id = s.accountId;
  a.user_id = s.userId;
  a.user_id_present = true;
  in_addr address{};
  // inet_pton returns 1 only for a complete dotted IPv4 address, so an empty or malformed one ends
  // here before the network is touched. The address is passed on in network byte order.
  if (inet_pton(AF_INET, answer.ip.c_str(), &address) != 1) return -ERR_UNKNOWN;
  int rc = applyAuthenticatedNetwork(address.s_addr, answer.service_range, answer.dns1, answer.dns2,
                                     answer.office_mode);
  // A stop that came while the network was being set up keeps the context from entering the
  // authenticated state.
  if (rc == 0 && s.stopRequested.load()) rc = -ERR_USER_INTERRUPTED;
  if (rc != 0) return rc;
  // From here on beginAuthentication refuses another sign-in.
  s.authenticatedNetworkApplied = true;
  vesk_tunnel_entered_auth_state(s.context, a.token);
  publishStatus(false);
  return 0;
}

void ConnectionSession::saveUserCred() {
  ConnectionState& s = *state_;
  s.popAddress = s.connectArguments.server;
  const char* token = s.connectArguments.token;
  const auto* bytes = reinterpret_cast<const uint8_t*>(token);
  // A true result means the store failed. The token goes first, and without it the profile is not
  // written, so a new profile does not end up beside an old token. Either failure is logged and
  // does not fail the sign-in.
  if (adapter_.storage->storeStandard(Secret{},
                                      {bytes, strnlen(token, sizeof(s.connectArguments.token))})) {
    VLOG_W(ld, "saveUserCred: Failed to save the current authentication token");
    return;
  }
  nlohmann::ordered_json profile;
  profile["account"] = s.account;
  profile["user"] = s.user;
  profile["workspace"] = s.workspace;
  profile["popAddress"] = s.popAddress;
  profile["steeringUrl"] = s.steeringUrl;
  profile["accountId"] = s.accountId;
  profile["userId"] = s.userId;
  profile["formation"] = s.formation;
  profile["disableTcp"] = s.disableTcp;
  profile["forceTcp"] = s.forceTcp;
  // dump() throws when a string is not valid UTF-8. On the answer path
  // authenticationResponseOnLoop catches that and ends the session, with the token already stored.
  const std::string text = profile.dump();
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (adapter_.storage->storeStandard(LastProfile{}, {data, text.size()})) {
    VLOG_W(ld, "Failed to save the current user profile");
  }
}

// The order matters: the flag and the abort get the worker out of its send, the join waits for it,
// and only then may the buffer it writes to be wiped. It must not be called on the worker's own
// thread, which cannot join itself.
void ConnectionSession::stopAuthentication() {
  ConnectionState& s = *state_;
  s.libraryStopIssued.store(true);
  vesk_unauth_tunnel_stop_curl_req();
  if (s.authenticationWorker.joinable()) s.authenticationWorker.join();
  if (s.authenticationTimerPending && s.context != nullptr) {
    timer_remove(static_cast<VeskContext*>(s.context)->timer.get(), s.authenticationTimerId);
    s.authenticationTimerPending = false;
  }
  OPENSSL_cleanse(s.answerBuffer.data(), s.answerBuffer.size());
  // Lifts the abort once the worker is gone, so it does not hit later requests. libraryStopIssued
  // stays set, which makes an answer callback still in the queue return without reading the wiped
  // buffer.
  vesk_unauth_tunnel_reset_stop_req();
}

}  // namespace vesk
