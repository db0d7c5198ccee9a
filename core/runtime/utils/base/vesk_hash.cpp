#include "utils/base/vesk_hash.h"

#include <cstring>

namespace {

uint32_t rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void sha1_block(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (size_t i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) |
           (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | static_cast<uint32_t>(block[4 * i + 3]);
  }
  for (size_t i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void sha1_init(sha1_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  ctx->buffered = 0;
}

void sha1_update(sha1_ctx* ctx, const uint8_t* data, uint32_t len) {
  uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
  bits += static_cast<uint64_t>(len) * 8;
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  while (len > 0) {
    uint32_t take = 64 - ctx->buffered;
    if (take > len) take = len;
    std::memcpy(ctx->buffer + ctx->buffered, data, take);
    ctx->buffered += take;
    data += take;
    len -= take;
    if (ctx->buffered == 64) {
      sha1_block(ctx->state, ctx->buffer);
      ctx->buffered = 0;
    }
  }
}

void sha1_final(sha1_ctx* ctx, uint8_t digest[20]) {
  uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
  ctx->buffer[ctx->buffered++] = 0x80;
  if (ctx->buffered > 56) {
    std::memset(ctx->buffer + ctx->buffered, 0, 64 - ctx->buffered);
    sha1_block(ctx->state, ctx->buffer);
    ctx->buffered = 0;
  }
  std::memset(ctx->buffer + ctx->buffered, 0, 56 - ctx->buffered);
  for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha1_block(ctx->state, ctx->buffer);
  ctx->buffered = 0;
  for (size_t i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
}

void hex_encode(char* out, const uint8_t* in, int len) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; len > 0 && i < static_cast<size_t>(len); ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
}
