#include "ua-signing.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "network-build-config.h"
#include "vesk-crypto.h"
#include "vesk-log-modules.h"

namespace {

struct signing_state {
  std::mutex lock;  // guards everything below
  uint8_t program_part[UA_SIGNING_KEY_LEN];
  bool program_part_set = false;
  uint8_t key[UA_SIGNING_KEY_LEN];
  size_t key_len = 0;  // 0: no key
};

signing_state& state() {
  static signing_state s;
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The build's part (checked by CMake to be 32 hex digits); lock held.
void load_program_part(signing_state& s) {
  if (s.program_part_set) return;
  const char* hex = VESK_UA_SIGNING_KEY_PART;
  for (size_t i = 0; i < UA_SIGNING_KEY_LEN; ++i) {
    s.program_part[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  }
  s.program_part_set = true;
}

}  // namespace

void ua_init_hmac_key(const char* who, const uint8_t* host_part) {
  signing_state& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.key_len != 0) return;
  if (host_part == nullptr) {
    VLOG_E(&ld_ua, "%s: hmac_host_part is null", who);
    return;
  }
  load_program_part(s);
  for (size_t i = 0; i < UA_SIGNING_KEY_LEN; ++i) s.key[i] = s.program_part[i] ^ host_part[i];
  s.key_len = UA_SIGNING_KEY_LEN;
  VLOG_I(&ld_ua, "%s: HMAC key initialized", who);
}

bool ua_has_hmac_key() {
  signing_state& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.key_len != 0;
}

void ua_set_signing_key_part(const uint8_t part[UA_SIGNING_KEY_LEN]) {
  signing_state& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  std::memcpy(s.program_part, part, UA_SIGNING_KEY_LEN);
  s.program_part_set = true;
  std::memset(s.key, 0, sizeof(s.key));
  s.key_len = 0;
}

void sign_payload(const uint8_t* data, size_t length, ua_signature* out) {
  std::memset(out, 0, sizeof(*out));
  uint8_t key[UA_SIGNING_KEY_LEN];
  size_t key_len = 0;
  {
    signing_state& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    key_len = s.key_len;
    std::memcpy(key, s.key, sizeof(key));
  }
  if (key_len == 0) {
    VLOG_E(&ld_ua, "HMAC key is not initialized");
    return;
  }
  unsigned int digest_len = UA_SIGNATURE_LEN;
  static const uint8_t kEmpty = 0;
  if (!crypto().hmacSha256(key, key_len, data != nullptr ? data : &kEmpty, length, out->hmac,
                           &digest_len) ||
      digest_len != UA_SIGNATURE_LEN) {
    VLOG_E(&ld_ua, "HMAC computation failed");
    std::memset(out, 0, sizeof(*out));
    return;
  }
  for (size_t i = 0; i < UA_SIGNATURE_LEN; ++i) {
    std::snprintf(out->hex + 2 * i, 3, "%02x", out->hmac[i]);
  }
}
