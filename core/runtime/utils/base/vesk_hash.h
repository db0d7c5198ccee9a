// SHA-1, upper-case hex and small file and text utilities of the procedural core. They take
// plain arguments, allocate only where stated and log nothing.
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

// The size from stat() (links followed), or -1.
int64_t get_file_size(const char* path);

// The whole file in a new buffer of size + 1 bytes ending in NUL; the caller frees it with
// free(). Made for regular files: the size comes from stat() and the content from one read.
bool read_file_to_buffer(const char* path, char** buffer, uint64_t* len);

// Copies min(src_len, capacity - 1) bytes and a NUL; capacity must be at least 1.
void copy_bounded(char* dst, size_t capacity, const void* src, size_t src_len);

bool str_starts_with(const char* text, const char* prefix);

// Formats at pos (never past end) and returns the position after the text, or end when the
// text was cut, so that a chain of appends stops writing once the buffer is full.
__attribute__((format(printf, 3, 4))) char* append_format(char* pos, char* end, const char* fmt,
                                                          ...);
