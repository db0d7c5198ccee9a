// Bounded text helpers of the procedural core: a cut copy and a chain of formatted appends into a
// fixed buffer. They allocate nothing and log nothing.
#pragma once

#include <cstddef>

// Copies min(src_len, capacity - 1) bytes and a NUL; capacity must be at least 1.
void copy_bounded(char* dst, size_t capacity, const void* src, size_t src_len);

// Formats at pos (never past end) and returns the position after the text, or end when the
// text was cut, so that a chain of appends stops writing once the buffer is full.
__attribute__((format(printf, 3, 4))) char* append_format(char* pos, char* end, const char* fmt,
                                                          ...);
