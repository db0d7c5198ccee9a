/*
 * Moves tagged records to and from a file and turns option texts into checked values. Writing puts
 * out a four-byte header and then the payload; reading loops over the same layout and checks the
 * length limits before it reads a payload. Each record goes to the callback at once, so the
 * records ahead of a damaged one have already been delivered when the read returns false. The text
 * parsers keep no state and set their outputs only after the last check.
 */
#include "sdp-fields.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// One write may take only part of the bytes or be broken off by a signal, so the loop goes on from
// where the last one stopped.
bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The bytes read: the full count, fewer at the end of the file, or -1 on a read error.
ssize_t read_full(int fd, uint8_t* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, data + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool all_digits(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool write_tagged_field(int fd, uint16_t tag, bool is_inline, const void* data, uint16_t length) {
  // The flag takes the low bit and the tag the 15 above it, so a tag must not exceed 32767. Tag 5
  // inline gives 11, stored as the bytes 0B 00.
  const uint16_t word = static_cast<uint16_t>(tag * 2 + (is_inline ? 1 : 0));
  const uint8_t header[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                             static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  if (!write_all(fd, header, sizeof(header))) return false;
  return length == 0 || write_all(fd, static_cast<const uint8_t*>(data), length);
}

bool read_tagged_fields(int fd, tagged_field_cb callback, void* context) {
  uint8_t payload[kTaggedFieldMaxLength];
  for (;;) {
    uint8_t header[4];
    const ssize_t got = read_full(fd, header, sizeof(header));
    // Only an end exactly between two records is clean; one to three header bytes, or a read
    // error, fail on the next line.
    if (got == 0) return true;
    if (got != static_cast<ssize_t>(sizeof(header))) return false;
    const uint16_t word = static_cast<uint16_t>(header[0] | (header[1] << 8));
    const size_t length = static_cast<size_t>(header[2] | (header[3] << 8));
    const bool is_inline = (word & 1) != 0;
    // This keeps the read within payload; the inline limit below keeps the shifts under 64 bits.
    if (length > kTaggedFieldMaxLength) return false;
    if (is_inline && length > kTaggedInlineMaxLength) return false;
    if (read_full(fd, payload, length) != static_cast<ssize_t>(length)) return false;
    const uint16_t tag = static_cast<uint16_t>(word >> 1);
    if (is_inline) {
      uint64_t value = 0;
      // The lowest byte comes first: 2C 01 gives 44 + 1 * 256 = 300. An inline record of length 0
      // gives 0.
      for (size_t i = 0; i < length; ++i) value |= uint64_t{payload[i]} << (8 * i);
      callback(context, tag, value, nullptr, 0);
    } else {
      callback(context, tag, 0, payload, length);
    }
  }
}

bool parse_port(const char* text, uint16_t* out) {
  const size_t length = std::strlen(text);
  // Five digits reach 99999 at most, so strtoul cannot overflow and the range check sees the true
  // number.
  if (length > 5 || !all_digits(text, length)) return false;
  const unsigned long value = length == 0 ? 0 : std::strtoul(text, nullptr, 10);
  if (value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

bool parse_ipv4_cidr(const char* text, uint32_t* address, int32_t* prefix_len) {
  const char* slash = std::strchr(text, '/');
  char host[20];
  int32_t prefix = 32;
  if (slash == nullptr) {
    if (std::strlen(text) >= sizeof(host)) return false;
    std::strcpy(host, text);
  } else {
    const size_t length = static_cast<size_t>(slash - text);
    if (length >= sizeof(host)) return false;
    std::memcpy(host, text, length);
    host[length] = '\0';
    // The prefix length is read as a decimal number: digits up to the first other character.
    char* end = nullptr;
    // strtol reports an overflow through errno and does not clear it on success, so an older error
    // would otherwise fail a good prefix.
    errno = 0;
    const long value = std::strtol(slash + 1, &end, 10);
    if (end == slash + 1 || errno != 0 || value < 0 || value > 32) return false;
    prefix = static_cast<int32_t>(value);
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, host, &parsed) != 1) return false;
  *address = parsed.s_addr;
  *prefix_len = prefix;
  return true;
}

bool parse_six_digit_code(const char* text, uint32_t* out) {
  // The length is tested first so that all_digits stays inside a shorter text. Characters after
  // the sixth are ignored: "1234567" gives 123456.
  if (std::strlen(text) < 6 || !all_digits(text, 6)) return false;
  if (out != nullptr) {
    uint32_t value = 0;
    for (int i = 0; i < 6; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    *out = value;
  }
  return true;
}
