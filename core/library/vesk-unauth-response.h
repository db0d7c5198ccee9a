// The identity service's answer to every sign-in, registration and device-code request of the
// unauthenticated tunnel: one JSON document, read here once into a plain record that the answer
// handling of the library, the in-tunnel login requests, the device-code login and the client
// session share. A key that is missing or of another JSON type takes its default; a number that
// does not fit its field takes its default too, and the record names the key, so a reader that
// must refuse a malformed answer whole can.
//
// The record owns its texts. The token, the endpoint token, the device code and the challenge
// are secrets: they are wiped when the record is freed and never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vesk-config-fields.h"
#include "vesk-posture-config.h"

// The registration result of an answer without one: FAILURE.
constexpr uint32_t UNAUTH_REG_RESULT_DEFAULT = 13;
// The synthesized device-code message is at most this long.
constexpr size_t UNAUTH_MESSAGE_MAX = 4095;

struct unauth_tunnel_register_response {
  vesk_cstr version;
  vesk_cstr user;
  vesk_cstr account;
  vesk_cstr workspace;  // "ws"
  uint32_t account_id = 0;
  int32_t site_id = -1;
  uint32_t vpn_reg_result = UNAUTH_REG_RESULT_DEFAULT;  // vpn_user_reg_result
  vesk_cstr tunnel_id;
  vesk_cstr vpn_reg_result_text;
  uint32_t login_status = 0;
  vesk_cstr login_status_text;
  bool authenticated = false;
  vesk_cstr token;     // secret
  vesk_cstr ep_token;  // secret
  bool registered = false;
  bool error = false;
  vesk_cstr ip;
  vesk_cstr service_range;
  vesk_cstr location;
  uint32_t dns_server1 = 0;  // IPv4, network order; 0 none
  uint32_t dns_server2 = 0;
  vesk_cstr error_description;
  bool cert_required = false;
  bool device_posture_required = false;
  uint64_t device_posture = 0;
  vesk_cstr cert_hint;
  vesk::malloc_ptr<uint8_t> challenge;  // secret
  size_t challenge_len = 0;
  bool ext_browser = false;
  bool office_mode = false;
  bool idp_token_validity = false;
  // "device_authorization"
  vesk_cstr device_code;  // secret
  vesk_cstr user_code;
  vesk_cstr message;
  vesk_cstr verification_url;
  vesk_cstr verification_url_complete;
  uint32_t interval = 0;    // seconds
  uint32_t expires_in = 0;  // seconds
  vesk_cstr country_code;
  double latitude = 0;
  double longitude = 0;
  vesk_dev_posture_config_t posture_config;
  bool device_posture_cache_enabled = false;
  // The first numeric key whose value did not fit its field (it took its default); null when
  // every number fitted.
  const char* out_of_range_key = nullptr;
};

void vesk_free_unauth_tunnel_register_response(unauth_tunnel_register_response* response);
// Wipes the secrets, frees every owned part and leaves the record as a fresh one.
void vesk_free_unauth_tunnel_register_response_internal(unauth_tunnel_register_response* response);

using unauth_response_ptr =
    vesk::fn_unique_ptr<unauth_tunnel_register_response, vesk_free_unauth_tunnel_register_response>;

// The record of an answer text; null (with "received invalid register response from server")
// when the text is not a JSON object.
unauth_response_ptr unauth_tun_parse_register_json(const char* text);
unauth_response_ptr unauth_tun_parse_register_json(const char* text, size_t length);
// The same, for callers of the flat API: free it with vesk_free_unauth_tunnel_register_response.
unauth_tunnel_register_response* vesk_parse_unauth_tunnel_register_response(const char* text);
