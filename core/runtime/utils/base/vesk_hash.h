// SHA-1 and upper-case hex of the procedural core. They take plain arguments, allocate nothing
// and log nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_ctx {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits: [0] low half, [1] high half
  uint8_t buffer[64];
  uint32_t buffered;  // bytes waiting in buffer
};

void sha1_init(sha1_ctx* ctx);
void sha1_update(sha1_ctx* ctx, const uint8_t* data, uint32_t len);
void sha1_final(sha1_ctx* ctx, uint8_t digest[20]);

// Two characters per byte, high nibble first, no terminator.
void hex_encode(char* out, const uint8_t* in, int len);
