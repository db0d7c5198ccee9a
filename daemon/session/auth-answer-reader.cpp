#include "auth-answer-reader.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <openssl/crypto.h>

#include <cmath>
#include <cstring>

#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_hash.h"
#include "utils/base/vesk_json.h"
#include "vesk-unique.h"

namespace {

enum class TextKind {
  kToken,    // printable ASCII without blanks
  kName,     // any UTF-8 text without control characters
  kDisplay,  // shown to the user: control characters become blanks, cut when too long
};

bool has_control(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool token_bytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

class Reader {
 public:
  Reader(const cJSON* object, std::string* reason) : object_(object), reason_(reason) {}

  bool ok() const { return ok_; }

  void text(const cJSON* object, const char* key, size_t max, TextKind kind, std::string* out) {
    const char* value = nullptr;
    if (!ok_ || !json_get_str_field(object, key, &value)) return;
    std::string read(value);
    if (kind == TextKind::kDisplay) {
      for (char& c : read) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
      *out = truncate_utf8_with_ellipsis(read.data(), read.size(), max);
      return;
    }
    const bool shape = kind == TextKind::kToken ? token_bytes(read) : !has_control(read);
    if (read.size() > max || !shape) {
      refuse(key);
      return;
    }
    *out = std::move(read);
  }

  // A number present under key must fit the field; a key of another type counts as absent.
  template <typename Get, typename T>
  void number(const char* key, Get get, T* out) {
    const cJSON* item = cJSON_GetObjectItem(object_, key);
    if (!ok_ || !cJSON_IsNumber(item)) return;
    if (!get(object_, key, out)) refuse(key);
  }

  void coordinate(const char* key, double limit, double* out) {
    const cJSON* item = cJSON_GetObjectItem(object_, key);
    if (!ok_ || !cJSON_IsNumber(item)) return;
    const double value = item->valuedouble;
    if (!std::isfinite(value) || value < -limit || value > limit) {
      refuse(key);
      return;
    }
    *out = value;
  }

 private:
  void refuse(const char* key) {
    ok_ = false;
    if (reason_ != nullptr) *reason_ = std::string("field out of range: ") + key;
  }

  const cJSON* object_;
  std::string* reason_;
  bool ok_ = true;
};

// The first two elements that are IPv4 address texts other than 0.0.0.0.
void read_dns_servers(const cJSON* object, auth_answer* out) {
  const cJSON* servers = json_get_array_field(object, "dns_servers");
  if (servers == nullptr) return;
  uint32_t* slots[2] = {&out->dns1, &out->dns2};
  size_t filled = 0;
  const int count = json_get_array_size(servers);
  for (int i = 0; i < count && filled < 2; ++i) {
    in_addr address{};
    if (json_get_ip_array_elem(servers, i, AF_INET, &address, nullptr) && address.s_addr != 0) {
      *slots[filled++] = address.s_addr;
    }
  }
}

}  // namespace

bool auth_answer_parse(const char* text, size_t length, auth_answer* out, std::string* reason) {
  if (out == nullptr) return false;
  *out = auth_answer{};
  if (text == nullptr) {
    if (reason != nullptr) *reason = "no answer";
    return false;
  }
  vesk::cjson_ptr root(cJSON_ParseWithLength(text, length));
  if (!root || !cJSON_IsObject(root.get())) {
    if (reason != nullptr) *reason = "not a JSON object";
    return false;
  }
  const cJSON* object = root.get();
  Reader read(object, reason);
  read.text(object, "user", kAuthNameMax, TextKind::kName, &out->user);
  read.text(object, "account", kAuthNameMax, TextKind::kName, &out->account);
  read.text(object, "ws", kAuthNameMax, TextKind::kName, &out->workspace);
  read.text(object, "token", kAuthTokenMax, TextKind::kToken, &out->token);
  read.text(object, "tunnel_id", kAuthTunnelIdMax, TextKind::kName, &out->tunnel_id);
  read.text(object, "location", kAuthLocationMax, TextKind::kToken, &out->location);
  read.text(object, "ip", kAuthAddressMax, TextKind::kToken, &out->ip);
  read.text(object, "service_range", kAuthServiceRangeMax, TextKind::kToken, &out->service_range);
  read.text(object, "country_code", kAuthCountryCodeMax, TextKind::kToken, &out->country_code);
  read.text(object, "error_description", kAuthDisplayTextMax, TextKind::kDisplay,
            &out->error_description);
  if (const cJSON* authorization = json_get_object_field(object, "device_authorization");
      json_is_object(authorization)) {
    read.text(authorization, "message", kAuthDisplayTextMax, TextKind::kDisplay,
              &out->authorization_message);
  }
  read.number("account_id", json_get_uint_field, &out->account_id);
  read.number("site_id", json_get_int_field, &out->site_id);
  read.number("vpn_reg_result", json_get_uint_field, &out->reg_result);
  read.coordinate("latitude", 90, &out->latitude);
  read.coordinate("longitude", 180, &out->longitude);
  if (!read.ok()) {
    auth_answer_wipe(out);
    return false;
  }
  out->office_mode = json_get_bool_field_or(object, "office_mode", false);
  read_dns_servers(object, out);
  return true;
}

void auth_answer_wipe(auth_answer* answer) {
  if (answer == nullptr) return;
  if (!answer->token.empty()) OPENSSL_cleanse(answer->token.data(), answer->token.size());
  *answer = auth_answer{};
}
