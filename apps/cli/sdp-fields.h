// Small readers and writers of the connection profile and the start options: tagged records
// (a little-endian 16-bit tag*2 + inline flag, a 16-bit length, then the bytes) and the port,
// route and six-digit code texts.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kTaggedFieldMaxLength = 2048;
constexpr size_t kTaggedInlineMaxLength = 8;

// True when the header and all length bytes were written.
bool write_tagged_field(int fd, uint16_t tag, bool is_inline, const void* data, uint16_t length);

// For an inline record value is the little-endian integer and length 0; for a text record
// value points to the bytes (not terminated) and length is their count.
using tagged_field_cb = void (*)(void* context, uint16_t tag, uint64_t value, const void* bytes,
                                 size_t length);
// True at a clean end of the file; false after a cut header, a record over 2048 bytes, an
// inline value over 8 bytes, a short payload or a read error.
bool read_tagged_fields(int fd, tagged_field_cb callback, void* context);

// At most five decimal digits, at most 65535; an empty text gives 0. *out changes only on
// success.
bool parse_port(const char* text, uint16_t* out);
// A dotted IPv4 address (prefix 32), or one of at most 19 characters, "/" and a prefix length
// 0 to 32. The address in network order.
bool parse_ipv4_cidr(const char* text, uint32_t* address, int32_t* prefix_len);
// True when the first six characters are decimal digits; their value in *out when given.
bool parse_six_digit_code(const char* text, uint32_t* out);
