// The signing key of the out-of-tunnel reports (user awareness, tunnelless posture): 16 bytes,
// built once per process from the program's part (a setting; the build gives its default) and
// the daemon's part, byte by byte with exclusive-or. Reports are signed with HMAC-SHA256 under
// it. The key and its parts are never logged.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t UA_SIGNING_KEY_LEN = 16;
constexpr size_t UA_SIGNATURE_LEN = 32;

struct ua_signature {
  uint8_t hmac[UA_SIGNATURE_LEN];
  char hex[2 * UA_SIGNATURE_LEN + 1];  // lower case; empty without a key
};

// Builds the key unless one exists; a null host part leaves it absent. `who` names the caller
// in the log line.
void ua_init_hmac_key(const char* who, const uint8_t* host_part);
bool ua_has_hmac_key();
// Replaces the program's part and drops the key built from the previous one, so that the next
// processor builds it anew.
void ua_set_signing_key_part(const uint8_t part[UA_SIGNING_KEY_LEN]);

// HMAC-SHA256 of the data under the key into out; without a key, an empty hex text.
void sign_payload(const uint8_t* data, size_t length, ua_signature* out);
