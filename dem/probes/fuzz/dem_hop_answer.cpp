// The traceroute try's reader of what its socket delivers, on any datagram: a raw socket's
// (an IPv4 header first) or a datagram socket's (the ICMP message first), read both with and
// without the identifier. An answer taken stays inside its bytes and is about our own echo: an
// echo reply carrying our sequence, or a time exceeded quoting an echo that carries it.
#include <cstdlib>
#include <cstring>
#include <span>

#include "TracerouteIcmp.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint16_t kIdentifier = 0x1234;
constexpr std::uint16_t kSequence = 3;

std::uint16_t nativeAt(const uint8_t* data, size_t offset) {
  std::uint16_t value = 0;
  std::memcpy(&value, data + offset, sizeof(value));
  return value;
}

void check(const uint8_t* data, size_t size, bool checkIdentifier) {
  const std::optional<bool> answer = vesk::dem::traceroute::impl::readHopAnswer(
      std::span<const uint8_t>(data, size), kIdentifier, kSequence, checkIdentifier);
  if (!answer) return;
  const size_t h = size >= 20 && (data[0] >> 4U) == 4 ? size_t{data[0] & 0x0FU} * 4 : 0;
  if (h + 8 > size) abort();
  size_t echo = h;
  if (*answer) {
    if (data[h] != 0) abort();
  } else {
    if (data[h] != 11 || size - (h + 8) < 28) abort();
    echo = h + 8 + size_t{data[h + 8] & 0x0FU} * 4;
  }
  if (echo + 8 > size || nativeAt(data, echo + 6) != kSequence) abort();
  if (checkIdentifier && nativeAt(data, echo + 4) != kIdentifier) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size, true);
  check(data, size, false);
  return 0;
}
