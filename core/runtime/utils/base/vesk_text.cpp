#include "utils/base/vesk_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void copy_bounded(char* dst, size_t capacity, const void* src, size_t src_len) {
  size_t n = src_len < capacity - 1 ? src_len : capacity - 1;
  if (n > 0) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

char* append_format(char* pos, char* end, const char* fmt, ...) {
  if (pos >= end) return pos;
  size_t space = static_cast<size_t>(end - pos);
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(pos, space, fmt, ap);
  va_end(ap);
  if (n < 0) return pos;
  if (static_cast<size_t>(n) >= space) return end;
  return pos + n;
}
