// Value-in, value-out helpers shared by the class-based components: clock readings, token
// splitting, UTC time texts, base64 and IPv4/IPv6 address tests. None logs or locks.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::rt {

// Steady-clock seconds since the first call in the process (which returns 0).
int32_t uptimeSeconds();
uint32_t nowSeconds();
int64_t nowMs();

// Tokens between any of the delimiter characters; empty tokens are dropped.
std::vector<std::string> split(const std::string& text, const char* delimiters);
// UTC calendar time of the seconds, formatted with a strftime-style format.
std::string formatTime(int64_t seconds, const char* format);
// formatTime of the whole seconds, then ".mmm UTC".
std::string formatUtcTime(uint64_t milliseconds, const char* format);

// The length of the longest prefix of at most max of the length bytes of text that does not
// end inside a UTF-8 character: a text cut to fit a field stays as valid as it was.
size_t utf8PrefixLength(const char* text, size_t length, size_t max);

std::string base64Encode(const uint8_t* data, size_t length);
// Decodes up to the first '=' or character outside the standard alphabet; never fails.
std::string base64Decode(const char* text, size_t length);
std::string base64DecodeString(const std::string& text);

// IPv4 addresses are in network byte order; 0 when the text does not parse.
uint32_t ipv4FromString(const char* text);
bool isPrivateIpv4(uint32_t address);
// False for unspecified and link-local addresses and for families other than IPv4 and IPv6.
bool isUsableAddress(const sockaddr_storage& address);
// AF_INET, else AF_INET6, else family 0; the port stays 0.
sockaddr_storage sockaddrFromString(const char* text);
sockaddr_storage sockaddrFromString(const std::string& text);
// "a.b.c.d" or "a.b.c.d/len" with len from 0 to 32; the address is not masked.
std::optional<std::pair<uint32_t, int32_t>> parseCidr(std::string_view text);
uint32_t prefixToNetmask(int32_t prefix);

}  // namespace vesk::rt
