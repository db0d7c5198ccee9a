// What the session does with the identity service's answer to a sign-in, wherever it came
// from (the browser through the loopback listener, an HTTPS login of the login thread, a login
// through the tunnel). It stores what the answer says about the user in the run's credential
// and acts on the registration result: success brings the device onto the authenticated
// network (address, DNS, routes) and moves the context to the authenticated state; a request
// for more (certificate, posture, SMS, SSO, PIN) returns a code that tells the caller to retry
// or to prompt; a hard failure shows the failure in the browser and ends the run.
//
// The answer is read and checked whole (auth-answer-reader.h) before any of it is stored or
// applied; the browser's success page is shown only once the authenticated network is up.
#pragma once

#include <cstdint>
#include <string>

#include "auth-answer-reader.h"

struct client_cfg;

// The registration results of the identity service's answers ("vpn_reg_result"): 0 to 24 those
// of the client notifications, then what the service also sends (the office mode's wrong
// account, the device code's states and errors).
enum class RegistrationResult : uint32_t {
  kSuccess = 0,
  kMfaCookieNotValid = 1,
  kUserNotAllowed = 2,
  kDeviceRevoked = 3,
  kSsoCookieNotValid = 4,
  kOsInBlacklist = 5,
  kSsoNeeded = 6,
  kSsoNotAllowed = 7,
  kCertNeeded = 8,
  kCertChallengeNeeded = 9,
  kCertFailed = 10,
  kDevicePostureNeeded = 11,
  kSendSms = 12,
  kFailure = 13,
  kDevicePostureFailed = 14,
  kUnknownWorkspace = 15,
  kWrongLogin = 16,
  kInvalidRegCode = 17,
  kSiteInBlacklist = 18,
  kPreloginIsNotAllowed = 19,
  kSsoLoginFailure = 20,
  kUserNotFound = 21,
  kAuthFailure = 22,
  kOauth2Error = 23,
  kInternalIssue = 24,
  kOfficeModeWrongAccount = 25,
  kDeviceCodeObtained = 26,
  kAuthorizationPending = 27,
  kAuthorizationDeclined = 28,
  kBadVerificationCode = 29,
  kExpiredToken = 30,
  kInvalidGrant = 31,
  kSlowDown = 32,  // still pending: asked again later
  kAccessDenied = 33,
};

// 0 when the answer needs nothing more (success, or a device code still pending), a negative
// code otherwise (see the callers: retry on -43 and -46, restart the login on -27, prompt on
// -42 and -21, wait and retry on -34).
int handle_auth_server_answer(void* context, const char* answer);

// The code of a device-code error (28 to 31 and 33); the answer's device-authorization message,
// when it has one, becomes its error text.
int prepare_authorization_error_message(auth_answer* answer);

// Keeps the client location of the run: steering's when it knows one, else the given one;
// unknown (0/0) for values outside the coordinate ranges.
void set_client_location(void* context, double latitude, double longitude);

// Brings up the authenticated network from the answer: 0, or the code the run was stopped with
// (*failure_text then holds the text it was stopped with).
int utAuthenticatedUpdateNetworkParameters(void* context, const auth_answer& answer,
                                           std::string* failure_text = nullptr);

// Stores the run's credential: its per-user file (or the configured one), with the token
// encrypted beside it.
void save_user_cred(client_cfg* cfg);
