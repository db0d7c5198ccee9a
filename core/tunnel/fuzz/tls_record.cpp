// The client's reader of the PoP's TLS 1.3 stream after the handshake, on the stream's bytes as
// they come off the socket: the first byte sets the size of the pieces the rest arrives in (as
// socket reads cut it), and the reader, holding a fixed secret (the seed corpus's records are
// sealed under it), opens record after record until the stream fails, closes or runs dry.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tls-record-opener.h"

namespace {
const uint8_t kSecret[32] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33,
                             0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33,
                             0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static TlsRecordOpener opener;
  if (!opener.arm_secret(EVP_sha256(), EVP_aes_128_gcm(), kSecret, sizeof(kSecret), 0, nullptr)) {
    return 0;
  }
  const size_t piece = data[0] == 0 ? size : data[0];
  size_t at = 1;
  for (;;) {
    const TlsRecordOpener::Result result = opener.next();
    if (result == TlsRecordOpener::Result::kData) {
      if (opener.data_length() == 0 || opener.data_length() > 16384) __builtin_trap();
      continue;
    }
    if (result != TlsRecordOpener::Result::kNeedBytes) break;
    if (at == size) break;
    size_t room = 0;
    uint8_t* space = opener.space(&room);
    if (room < TlsRecordOpener::kMaxRecord) __builtin_trap();
    size_t take = size - at < piece ? size - at : piece;
    if (take > room) take = room;
    std::memcpy(space, data + at, take);
    opener.commit(take);
    at += take;
  }
  return 0;
}
