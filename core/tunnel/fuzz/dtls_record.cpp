// The client's opener of the PoP's DTLS records, on datagrams as they come off the socket: the
// input is a series of datagrams, each behind its 16-bit little-endian length (the last one
// takes what is left). Each datagram is walked record by record, as the client walks it, and
// stripped of its application records, as during a handshake; the opener holds a fixed key (the
// seed corpus's records are sealed under it).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dtls-record-opener.h"

namespace {
const uint8_t kKey[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                          0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const uint8_t kSalt[4] = {0x22, 0x22, 0x22, 0x22};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DtlsRecordOpener opener;
  if (!opener.arm_keys(EVP_aes_128_gcm(), kKey, kSalt)) return 0;
  uint8_t out[2048];
  static uint8_t stripped[65536];
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (length > size - at) length = size - at;
    const uint8_t* datagram = data + at;
    size_t left = length;
    while (left > 0) {
      size_t record = 0;
      size_t plain = 0;
      opener.open(datagram, left, out, sizeof(out), &record, &plain);
      if (record == 0 || record > left || plain > sizeof(out)) __builtin_trap();
      datagram += record;
      left -= record;
    }
    std::memcpy(stripped, data + at, length);
    if (DtlsRecordOpener::strip_application_records(stripped, length) > length) __builtin_trap();
    at += length;
  }
  return 0;
}
