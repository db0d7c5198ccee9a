// A token file under a fixed key, in either layout: what opens is a token text that seals and
// opens again to itself; the input read as a token text does the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "token-crypt.h"

namespace {

const uint8_t kKey[kTokenKeySize] = {
    0x5a, 0x11, 0x7e, 0x03, 0x99, 0x42, 0x00, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x17, 0x28};

void round_trip(const char* text, size_t len) {
  uint8_t file[kTokenFileMax];
  size_t file_len = 0;
  if (!token_file_seal(kKey, text, len, file, &file_len) || file_len != len + 29) std::abort();
  static char out[kTokenTextMax + 1];
  bool earlier = true;
  if (!token_file_open(kKey, file, file_len, out, sizeof(out), &earlier) || earlier ||
      std::strlen(out) != len || std::memcmp(out, text, len) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char out[kTokenTextMax + 1];
  bool earlier = false;
  if (token_file_open(kKey, data, size, out, sizeof(out), &earlier)) {
    size_t len = strnlen(out, sizeof(out));
    if (len == 0 || len > kTokenTextMax) std::abort();
    round_trip(out, len);
  }
  if (size > 0 && size <= kTokenTextMax && std::memchr(data, 0, size) == nullptr) {
    round_trip(reinterpret_cast<const char*>(data), size);
  }
  return 0;
}
