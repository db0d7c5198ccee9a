// The identity service's answer to a sign-in, as the session takes it: one JSON object, from
// the browser's redirect to the loopback listener, from an HTTPS login request or from a login
// through the tunnel. The library reads it (vesk-unauth-response.h); the session checks each
// field it acts on against the place it goes to (the credential's fields, the tun address, the
// DNS servers, the coordinates) before anything is applied: an answer with a field outside its
// range, or with a number the library could not fit, is refused as a whole, so no part of a
// malformed answer is ever stored or applied. Texts meant only for display are cut to a length
// the messages can carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk-unauth-response.h"

// The registration result of an answer without one: FAILURE.
constexpr uint32_t kAuthResultFailure = UNAUTH_REG_RESULT_DEFAULT;

constexpr size_t kAuthTokenMax = 4079;  // the longest token the credential stores
constexpr size_t kAuthNameMax = 63;     // workspace, user and account names
constexpr size_t kAuthTunnelIdMax = 63;
constexpr size_t kAuthAddressMax = 49;  // the tunnel address text
constexpr size_t kAuthServiceRangeMax = 63;
constexpr size_t kAuthCountryCodeMax = 9;
constexpr size_t kAuthLocationMax = 2047;     // the browser URL
constexpr size_t kAuthDisplayTextMax = 1024;  // error description and device-code message

struct auth_answer {
  std::string user;
  std::string account;
  std::string workspace;  // "ws"
  std::string token;      // a secret: never logged
  std::string tunnel_id;
  std::string error_description;
  std::string location;  // the sign-in URL the browser opens next
  std::string ip;        // the tunnel address, checked as an address where it is applied
  std::string service_range;
  std::string country_code;
  std::string authorization_message;  // "device_authorization"."message"
  uint32_t account_id = 0;
  int32_t site_id = -1;  // the user id
  uint32_t reg_result = kAuthResultFailure;
  uint32_t dns1 = 0;  // network order; 0 none
  uint32_t dns2 = 0;
  bool office_mode = false;
  double latitude = 0;
  double longitude = 0;
};

// Reads length bytes of answer text. False for text that is not a JSON object, or with a field
// outside its range; *reason (when given) then names what was refused, never a value.
bool auth_answer_parse(const char* text, size_t length, auth_answer* out,
                       std::string* reason = nullptr);

// Clears the token's bytes (and the record's other texts) before the record goes.
void auth_answer_wipe(auth_answer* answer);
