// URL building and validation over libcurl's own escaping and URL parser.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vesk-curl-internal.h"
#include "vesk-curl.h"

namespace {

constexpr size_t kPairScratch = 256;
constexpr uint64_t kMaxHttpsUrl = 2048;

std::mutex g_auth_mutex;
std::string g_auth_sign_in_host;  // guarded by g_auth_mutex
std::string g_auth_fixed_ipv4;    // guarded by g_auth_mutex

bool url_length(const char* url, uint64_t capacity, size_t* len) {
  const void* nul = memchr(url, '\0', capacity);
  if (nul == nullptr) return false;
  *len = static_cast<size_t>(static_cast<const char*>(nul) - url);
  return true;
}

// Bytes that keep their meaning inside a query value, so an unescaped constant made of them
// cannot add, split or end parameters. '%' counts only as the start of an escape.
bool is_plain_query_text(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (isalnum(c) || strchr("-._~,:/", c) != nullptr) continue;
    if (c == '%' && isxdigit(static_cast<unsigned char>(p[1])) &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
      p += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool append_pair(char* url, uint64_t capacity, const char* name, const char* value, bool first) {
  if (url == nullptr || name == nullptr || value == nullptr) return false;
  size_t len = 0;
  if (!url_length(url, capacity, &len)) return false;
  if (!is_plain_query_text(name) || !is_plain_query_text(value)) {
    VLOG_E(&g_veskcurl_ld, "query argument %s needs escaping, not appended", name);
    return false;
  }
  char pair[kPairScratch];
  int n = snprintf(pair, sizeof(pair), "%c%s=%s", first ? '?' : '&', name, value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(pair)) return false;
  if (len + static_cast<size_t>(n) >= capacity) return false;
  memcpy(url + len, pair, static_cast<size_t>(n) + 1);
  return true;
}

}  // namespace

void url_escape(const char* text, int len, char* out, int* out_len) {
  if (text == nullptr || out == nullptr || out_len == nullptr) return;
  vesk::curl_easy_ptr curl(curl_easy_init());
  if (!curl) return;
  vesk::curl_text_ptr escaped(curl_easy_escape(curl.get(), text, len));
  if (!escaped) return;
  size_t n = strlen(escaped.get());
  memcpy(out, escaped.get(), n);
  *out_len = static_cast<int>(n);
}

bool url_append_query_arg(char* url, uint64_t capacity, const char* name, const char* value,
                          bool first) {
  return append_pair(url, capacity, name, value, first);
}

bool url_append_query_arg_uint(char* url, uint64_t capacity, const char* name, uint32_t value,
                               bool first) {
  char digits[16];
  snprintf(digits, sizeof(digits), "%u", value);
  return append_pair(url, capacity, name, digits, first);
}

bool url_append_query_arg_escaped(char* url, uint64_t capacity, const char* name, const char* value,
                                  bool first) {
  if (url == nullptr || name == nullptr || value == nullptr) return false;
  size_t name_len = strlen(name);
  if (name_len == 0 || strpbrk(name, "?&=") != nullptr) return false;
  size_t len = 0;
  if (!url_length(url, capacity, &len)) return false;
  auto room = static_cast<int64_t>(capacity - len);
  auto name_room = static_cast<int64_t>(name_len);
  if (room - 1 < name_room + 2) return false;
  auto value_len = static_cast<int64_t>(strlen(value));
  if (value_len > room - name_room - 3) return false;

  std::unique_ptr<char, decltype(&free)> scratch(
      static_cast<char*>(calloc(static_cast<size_t>(3 * value_len + 1), 1)), &free);
  if (!scratch) {
    url[len] = '\0';
    return false;
  }
  int encoded_len = 0;
  if (value_len > 0) {
    url_escape(value, static_cast<int>(value_len), scratch.get(), &encoded_len);
    if (encoded_len == 0) return false;
  }
  if (encoded_len > room - name_room - 3) return false;
  int n = snprintf(url + len, static_cast<size_t>(room), "%c%s=%.*s", first ? '?' : '&', name,
                   encoded_len, scratch.get());
  if (n < 0 || n >= room) {
    url[len] = '\0';
    return false;
  }
  return true;
}

void vesk_set_auth_hosts(const char* sign_in_host, const char* fixed_ipv4) {
  std::lock_guard<std::mutex> lock(g_auth_mutex);
  if (sign_in_host != nullptr) g_auth_sign_in_host = sign_in_host;
  if (fixed_ipv4 != nullptr) g_auth_fixed_ipv4 = fixed_ipv4;
}

bool vesk_is_valid_auth_url(const char* url) {
  if (url == nullptr) {
    VLOG_E(&g_veskcurl_ld, "Empty URL");
    return false;
  }
  std::string logged = curl_url_for_log(url);
  vesk::curl_url_ptr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    VLOG_E(&g_veskcurl_ld, "Failed to parse url: %s", logged.c_str());
    return false;
  }
  char* host_raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK) {
    VLOG_E(&g_veskcurl_ld, "Can't parse domain from url: %s", logged.c_str());
    return false;
  }
  vesk::curl_text_ptr host(host_raw);
  // The browser is handed this URL: only an https URL without user name or password may go.
  if (!is_valid_https_url(strlen(url), url)) {
    VLOG_E(&g_veskcurl_ld, "not an https url without user info: %s for external browser",
           logged.c_str());
    return false;
  }
  std::string sign_in_host;
  std::string fixed_ipv4;
  {
    std::lock_guard<std::mutex> lock(g_auth_mutex);
    sign_in_host = g_auth_sign_in_host;
    fixed_ipv4 = g_auth_fixed_ipv4;
  }
  std::string h(host.get());
  if ((!sign_in_host.empty() && h == sign_in_host) || (!fixed_ipv4.empty() && h == fixed_ipv4) ||
      h == "169.254.255.254") {
    return true;
  }
  VLOG_E(&g_veskcurl_ld, "unexpected host: [%s] for external browser", h.c_str());
  return false;
}

bool is_valid_https_url(uint64_t len, const char* text) {
  if (text == nullptr || len < 1 || len > kMaxHttpsUrl) return false;
  for (uint64_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 0x7F) return false;
  }
  std::string url(text, static_cast<size_t>(len));
  vesk::curl_url_ptr parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_DISALLOW_USER) != CURLUE_OK) {
    return false;
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  vesk::curl_text_ptr scheme(raw);
  if (strcasecmp(scheme.get(), "https") != 0) return false;
  raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  vesk::curl_text_ptr host(raw);
  if (host.get()[0] == '\0') return false;
  raw = nullptr;
  CURLUcode fragment = curl_url_get(parsed.get(), CURLUPART_FRAGMENT, &raw, 0);
  vesk::curl_text_ptr fragment_text(raw);
  return fragment == CURLUE_NO_FRAGMENT;
}
