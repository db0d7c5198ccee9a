#include "rt_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vesk::rt {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int32_t uptimeSeconds() {
  static const auto origin = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - origin;
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

uint32_t nowSeconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

int64_t nowMs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::vector<std::string> split(const std::string& text, const char* delimiters) {
  std::vector<std::string> tokens;
  // The scan ends at an embedded NUL, as for any C text.
  std::string_view view(text.c_str());
  size_t pos = 0;
  while (pos < view.size()) {
    size_t start = view.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) break;
    size_t end = view.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = view.size();
    tokens.emplace_back(view.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

std::string formatTime(int64_t seconds, const char* format) {
  time_t when = static_cast<time_t>(seconds);
  struct tm calendar;
  if (gmtime_r(&when, &calendar) == nullptr) return {};
  char buffer[256];
  // The format is the caller's by design (each caller passes its own literal layout).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(buffer, sizeof(buffer), format, &calendar);
#pragma GCC diagnostic pop
  return std::string(buffer, n);
}

std::string formatUtcTime(uint64_t milliseconds, const char* format) {
  std::string text = formatTime(static_cast<int64_t>(milliseconds / 1000), format);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%03u", static_cast<unsigned>(milliseconds % 1000));
  return text + fraction + " UTC";
}

size_t utf8PrefixLength(const char* text, size_t length, size_t max) {
  if (length <= max) return length;
  size_t n = max;
  // text[n] is the first byte left out; while it continues a character, that character is cut.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string base64Encode(const uint8_t* data, size_t length) {
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += kBase64Alphabet[(group >> 6) & 0x3F];
    text += kBase64Alphabet[group & 0x3F];
  }
  size_t rest = length - i;
  if (rest > 0) {
    uint32_t group = uint32_t{data[i]} << 16;
    if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::string base64Decode(const char* text, size_t length) {
  std::string bytes;
  if (text == nullptr) return bytes;
  uint32_t group = 0;
  int have = 0;
  for (size_t i = 0; i < length; ++i) {
    int value = base64Value(static_cast<unsigned char>(text[i]));
    if (value < 0) break;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++have == 4) {
      bytes += static_cast<char>((group >> 16) & 0xFF);
      bytes += static_cast<char>((group >> 8) & 0xFF);
      bytes += static_cast<char>(group & 0xFF);
      group = 0;
      have = 0;
    }
  }
  if (have == 2) {
    bytes += static_cast<char>((group >> 4) & 0xFF);
  } else if (have == 3) {
    bytes += static_cast<char>((group >> 10) & 0xFF);
    bytes += static_cast<char>((group >> 2) & 0xFF);
  }
  return bytes;
}

std::string base64DecodeString(const std::string& text) {
  return base64Decode(text.data(), text.size());
}

uint32_t ipv4FromString(const char* text) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return 0;
  return address.s_addr;
}

bool isPrivateIpv4(uint32_t address) {
  uint32_t host = ntohl(address);
  return (host & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
         (host & 0xFFFF0000u) == 0xA9FE0000u ||  // 169.254.0.0/16
         (host & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
         (host & 0xFFFF0000u) == 0xC0A80000u;    // 192.168.0.0/16
}

bool isUsableAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    uint32_t host = ntohl(v4->sin_addr.s_addr);
    return host != 0 && (host & 0xFFFF0000u) != 0xA9FE0000u;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const uint8_t* bytes = v6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) return false;
    return !(bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
  }
  return false;
}

sockaddr_storage sockaddrFromString(const char* text) {
  sockaddr_storage storage{};
  if (text == nullptr) return storage;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return storage;
  }
  storage = sockaddr_storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return storage;
  }
  return sockaddr_storage{};
}

sockaddr_storage sockaddrFromString(const std::string& text) {
  return sockaddrFromString(text.c_str());
}

std::optional<std::pair<uint32_t, int32_t>> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  int32_t prefix = 32;
  if (slash != std::string_view::npos) {
    std::string length(text.substr(slash + 1));
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(length.c_str(), &end, 10);
    if (end == length.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      return std::nullopt;
    }
    if (value < 0 || value > 32) return std::nullopt;
    prefix = static_cast<int32_t>(value);
  }
  uint32_t parsed = ipv4FromString(address.c_str());
  if (parsed == 0) return std::nullopt;
  return std::make_pair(parsed, prefix);
}

uint32_t prefixToNetmask(int32_t prefix) {
  if (prefix <= 0) return 0;
  if (prefix > 32) prefix = 32;
  uint32_t host = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return htonl(host);
}

}  // namespace vesk::rt
