/*
 * Turns the text of a registration answer into an auth_answer, all or nothing. The library parses
 * the JSON into a record, then a Checker copies the texts and coordinates one by one against their
 * limits. The first refusal latches: later checks do nothing, so the reason names the first bad
 * field, and the partly filled answer is wiped.
 */
#include "auth-answer-reader.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstring>

#include "utils/base/vesk_file_utils.h"
#include "vesk-unauth-response.h"

namespace {

enum class TextKind {
  kToken,    // printable ASCII without blanks
  kName,     // any UTF-8 text without control characters
  kDisplay,  // shown to the user: control characters become blanks, cut when too long
};

bool has_control(const std::string& text) {
  // Read as unsigned char: where char is signed, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An empty text passes, as there is no byte to refuse.
bool token_bytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Checks the library's record field by field against the places the values go to.
class Checker {
 public:
  explicit Checker(std::string* reason) : reason_(reason) {}

  bool ok() const { return ok_; }

  void text(const vesk_cstr& value, const char* key, size_t max, TextKind kind, std::string* out) {
    // An absent field is no error: the output keeps its default value.
    if (!ok_ || value == nullptr) return;
    std::string read(value.get());
    // Display text is mended and cut, never refused, so an odd message cannot sink the whole
    // answer.
    if (kind == TextKind::kDisplay) {
      for (char& c : read) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
      *out = truncate_utf8_with_ellipsis(read.data(), read.size(), max);
      return;
    }
    const bool shape = kind == TextKind::kToken ? token_bytes(read) : !has_control(read);
    // The limit counts bytes, and a text of exactly max bytes passes. A token "ab cd" is refused
    // for its blank, while the same text as a name is taken.
    if (read.size() > max || !shape) {
      // The refused value may be the token, so its bytes are overwritten before the string is
      // freed.
      if (!read.empty()) OPENSSL_cleanse(read.data(), read.size());
      refuse(key);
      return;
    }
    *out = std::move(read);
  }

  void coordinate(double value, const char* key, double limit, double* out) {
    if (!ok_) return;
    // NaN compares false with both bounds and would pass without the isfinite test. With a limit
    // of 90, 90 is taken and 90.5 refused.
    if (!std::isfinite(value) || value < -limit || value > limit) {
      refuse(key);
      return;
    }
    *out = value;
  }

  void refuse(const char* key) {
    ok_ = false;
    if (reason_ != nullptr) *reason_ = std::string("field out of range: ") + key;
  }

 private:
  std::string* reason_;
  bool ok_ = true;
};

}  // namespace

bool auth_answer_parse(const char* text, size_t length, auth_answer* out, std::string* reason) {
  if (out == nullptr) return false;
  *out = auth_answer{};
  if (text == nullptr) {
    if (reason != nullptr) *reason = "no answer";
    return false;
  }
  unauth_response_ptr record = unauth_tun_parse_register_json(text, length);
  if (record == nullptr) {
    if (reason != nullptr) *reason = "not a JSON object";
    return false;
  }
  const unauth_tunnel_register_response& r = *record;
  Checker check(reason);
  // Comes first, so a number the library found out of range is the one reported.
  if (r.out_of_range_key != nullptr) check.refuse(r.out_of_range_key);
  check.text(r.user, "user", kAuthNameMax, TextKind::kName, &out->user);
  check.text(r.account, "account", kAuthNameMax, TextKind::kName, &out->account);
  check.text(r.workspace, "ws", kAuthNameMax, TextKind::kName, &out->workspace);
  check.text(r.token, "token", kAuthTokenMax, TextKind::kToken, &out->token);
  check.text(r.tunnel_id, "tunnel_id", kAuthTunnelIdMax, TextKind::kName, &out->tunnel_id);
  check.text(r.location, "location", kAuthLocationMax, TextKind::kToken, &out->location);
  check.text(r.ip, "ip", kAuthAddressMax, TextKind::kToken, &out->ip);
  check.text(r.service_range, "service_range", kAuthServiceRangeMax, TextKind::kToken,
             &out->service_range);
  check.text(r.country_code, "country_code", kAuthCountryCodeMax, TextKind::kToken,
             &out->country_code);
  check.text(r.error_description, "error_description", kAuthDisplayTextMax, TextKind::kDisplay,
             &out->error_description);
  check.text(r.message, "message", kAuthDisplayTextMax, TextKind::kDisplay,
             &out->authorization_message);
  check.coordinate(r.latitude, "latitude", 90, &out->latitude);
  check.coordinate(r.longitude, "longitude", 180, &out->longitude);
  if (!check.ok()) {
    // Fields are stored as they pass, so the token may already be in the answer when, say,
    // country_code is refused.
    auth_answer_wipe(out);
    return false;
  }
  out->account_id = r.account_id;
  out->site_id = r.site_id;
  out->reg_result = r.vpn_reg_result;
  out->dns1 = r.dns_server1;
  out->dns2 = r.dns_server2;
  out->office_mode = r.office_mode;
  return true;
}

void auth_answer_wipe(auth_answer* answer) {
  if (answer == nullptr) return;
  // Must come before the assignment, which may free or reuse the buffer without clearing it;
  // OPENSSL_cleanse is not optimised away as a plain memset can be.
  if (!answer->token.empty()) OPENSSL_cleanse(answer->token.data(), answer->token.size());
  *answer = auth_answer{};
}
