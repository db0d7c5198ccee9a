#include "vesk-unauth-response.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "register-messages.h"
#include "utils/base/vesk_json.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

namespace {

log_desc* const ld = &ld_register;

vesk_cstr dup_text(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return vesk_cstr(copy);
}

bool empty(const vesk_cstr& text) { return text == nullptr || text.get()[0] == '\0'; }

void wipe(vesk_cstr& text) {
  if (text != nullptr) OPENSSL_cleanse(text.get(), std::strlen(text.get()));
}

class Reader {
 public:
  explicit Reader(unauth_tunnel_register_response* out) : out_(out) {}

  void text(const cJSON* object, const char* key, vesk_cstr* field) {
    const char* value = nullptr;
    if (json_get_str_field(object, key, &value)) *field = dup_text(value);
  }

  // A number that does not fit takes the default and is named in the record.
  template <typename T, typename Get>
  void number(const cJSON* object, const char* key, Get get, T* field) {
    if (!cJSON_IsNumber(cJSON_GetObjectItem(object, key))) return;
    if (!get(object, key, field) && out_->out_of_range_key == nullptr) out_->out_of_range_key = key;
  }

 private:
  unauth_tunnel_register_response* out_;
};

// The first two elements that are IPv4 address texts other than 0.0.0.0.
void read_dns_servers(const cJSON* object, unauth_tunnel_register_response* out) {
  const cJSON* servers = json_get_array_field(object, "dns_servers");
  if (servers == nullptr) return;
  uint32_t* slots[2] = {&out->dns_server1, &out->dns_server2};
  size_t filled = 0;
  const int count = json_get_array_size(servers);
  for (int i = 0; i < count && filled < 2; ++i) {
    in_addr address{};
    if (json_get_ip_array_elem(servers, i, AF_INET, &address, nullptr) && address.s_addr != 0) {
      *slots[filled++] = address.s_addr;
    }
  }
}

// The value of the first "user_code" query argument ("?" or "&" before it) that is not empty,
// up to the next "&" or "#".
std::string_view user_code_from_url(std::string_view url) {
  constexpr std::string_view kName = "user_code=";
  for (size_t at = url.find(kName); at != std::string_view::npos; at = url.find(kName, at + 1)) {
    if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;
    const size_t begin = at + kName.size();
    const size_t end = std::min(url.find_first_of("&#", begin), url.size());
    if (end > begin) return url.substr(begin, end - begin);
  }
  return {};
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first run of six or more upper-case letters or digits that stands alone in the message:
// at its start or after white space, and ended by white space, a full stop or the end.
std::string_view user_code_from_message(std::string_view message) {
  size_t i = 0;
  while (i < message.size()) {
    const bool starts = i == 0 || is_blank(message[i - 1]);
    size_t end = i;
    while (end < message.size() && (std::isupper(static_cast<unsigned char>(message[end])) != 0 ||
                                    std::isdigit(static_cast<unsigned char>(message[end])) != 0)) {
      ++end;
    }
    if (end == i) {
      ++i;
      continue;
    }
    const bool ends = end == message.size() || is_blank(message[end]) || message[end] == '.';
    if (starts && ends && end - i >= 6) return message.substr(i, end - i);
    i = end;
  }
  return {};
}

void read_device_authorization(const cJSON* object, Reader& read,
                               unauth_tunnel_register_response* out) {
  const cJSON* authorization = json_get_object_field(object, "device_authorization");
  if (!json_is_object(authorization)) return;
  read.text(authorization, "device_code", &out->device_code);
  read.text(authorization, "user_code", &out->user_code);
  read.text(authorization, "message", &out->message);
  read.text(authorization, "verification_url", &out->verification_url);
  read.text(authorization, "verification_url_complete", &out->verification_url_complete);
  read.number(authorization, "interval", json_get_uint_field, &out->interval);
  read.number(authorization, "expires_in", json_get_uint_field, &out->expires_in);

  if (empty(out->user_code)) {
    std::string_view code;
    if (!empty(out->verification_url_complete)) {
      code = user_code_from_url(out->verification_url_complete.get());
    }
    if (code.empty() && !empty(out->message)) code = user_code_from_message(out->message.get());
    if (!code.empty()) out->user_code = dup_text(code);
  }
  if (empty(out->message)) {
    const vesk_cstr& page =
        !empty(out->verification_url) ? out->verification_url : out->verification_url_complete;
    if (!empty(out->user_code) && !empty(page)) {
      char text[UNAUTH_MESSAGE_MAX + 1];
      std::snprintf(text, sizeof(text),
                    "To sign in, use a web browser to open the page %s and enter the code %s to "
                    "authenticate.",
                    page.get(), out->user_code.get());
      out->message = dup_text(text);
    }
  }
}

// The certificate answer replaces the hint and carries the challenge, for the certificate
// steps only; an answer that does not decode or unpack leaves both as read.
void read_certificate_answer(const cJSON* object, unauth_tunnel_register_response* out) {
  const char* b64 = nullptr;
  if (!json_get_str_field(object, "cert_resp_b64", &b64)) return;
  cert_answer answer;
  if (cert_answer_read_b64(b64, std::strlen(b64), static_cast<int>(out->vpn_reg_result), &answer) !=
      0) {
    return;
  }
  if (!answer.certificate_hint.empty()) out->cert_hint = dup_text(answer.certificate_hint);
  if (answer.has_challenge) {
    const size_t length = answer.challenge_encrypted.size();
    out->challenge.reset(static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length)));
    if (out->challenge != nullptr) {
      if (length > 0) std::memcpy(out->challenge.get(), answer.challenge_encrypted.data(), length);
      out->challenge_len = length;
    }
    OPENSSL_cleanse(answer.challenge_encrypted.data(), length);
  }
}

void read_response(const cJSON* object, unauth_tunnel_register_response* out) {
  Reader read(out);
  read.text(object, "version", &out->version);
  read.text(object, "user", &out->user);
  read.text(object, "account", &out->account);
  read.text(object, "ws", &out->workspace);
  read.number(object, "account_id", json_get_uint_field, &out->account_id);
  read.number(object, "site_id", json_get_int_field, &out->site_id);
  read.number(object, "vpn_reg_result", json_get_uint_field, &out->vpn_reg_result);
  read.text(object, "tunnel_id", &out->tunnel_id);
  read.text(object, "vpn_reg_result_text", &out->vpn_reg_result_text);
  read.number(object, "login_status", json_get_uint_field, &out->login_status);
  read.text(object, "login_status_text", &out->login_status_text);
  out->authenticated = json_get_bool_field_or(object, "authenticated", false);
  read.text(object, "token", &out->token);
  read.text(object, "ep_token", &out->ep_token);
  out->registered = json_get_bool_field_or(object, "registered", false);
  out->error = json_get_bool_field_or(object, "error", false);
  read.text(object, "ip", &out->ip);
  read.text(object, "service_range", &out->service_range);
  read.text(object, "location", &out->location);
  read_dns_servers(object, out);
  read.text(object, "error_description", &out->error_description);
  out->cert_required = json_get_bool_field_or(object, "cert_required", false);
  out->device_posture_required = json_get_bool_field_or(object, "device_posture_required", false);
  read.number(object, "device_posture", json_get_uint64_field, &out->device_posture);
  read.text(object, "cert_hint", &out->cert_hint);
  read_certificate_answer(object, out);
  out->ext_browser = json_get_bool_field_or(object, "ext_browser", false);
  out->office_mode = json_get_bool_field_or(object, "office_mode", false);
  out->idp_token_validity = json_get_bool_field_or(object, "idp_token_validity", false);
  read_device_authorization(object, read, out);
  read.text(object, "country_code", &out->country_code);
  out->latitude = json_get_double_field_or(object, "latitude", 0);
  out->longitude = json_get_double_field_or(object, "longitude", 0);
  out->posture_config.posture_products_bitmask = out->device_posture;
  parse_dev_posture_config(object, &out->posture_config);
  out->device_posture_cache_enabled =
      json_get_bool_field_or(object, "device_posture_cache_enabled", false);
}

}  // namespace

unauth_response_ptr unauth_tun_parse_register_json(const char* text, size_t length) {
  vesk::cjson_ptr root(text != nullptr ? cJSON_ParseWithLength(text, length) : nullptr);
  if (!root || !cJSON_IsObject(root.get())) {
    VLOG_E(ld, "received invalid register response from server");
    return nullptr;
  }
  unauth_response_ptr response(new unauth_tunnel_register_response());
  read_response(root.get(), response.get());
  return response;
}

unauth_response_ptr unauth_tun_parse_register_json(const char* text) {
  return unauth_tun_parse_register_json(text, text != nullptr ? std::strlen(text) : 0);
}

unauth_tunnel_register_response* vesk_parse_unauth_tunnel_register_response(const char* text) {
  return unauth_tun_parse_register_json(text).release();
}

void vesk_free_unauth_tunnel_register_response_internal(unauth_tunnel_register_response* response) {
  if (response == nullptr) return;
  VLOG_D(ld, "vesk_free_unauth_tunnel_register_response -->");
  wipe(response->token);
  wipe(response->ep_token);
  wipe(response->device_code);
  if (response->challenge != nullptr) {
    OPENSSL_cleanse(response->challenge.get(), response->challenge_len);
  }
  *response = unauth_tunnel_register_response{};
  VLOG_D(ld, "vesk_free_unauth_tunnel_register_response <--");
}

void vesk_free_unauth_tunnel_register_response(unauth_tunnel_register_response* response) {
  if (response == nullptr) return;
  vesk_free_unauth_tunnel_register_response_internal(response);
  delete response;
}
