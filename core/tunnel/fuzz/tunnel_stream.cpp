// The TLS stream reader: the input is the byte stream the PoP sends, cut into reads of the
// sizes its first byte chooses, so that messages arrive in pieces as TLS records deliver them.
#include "tunnel_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 1 to 256 bytes per read, varied from read to read.
  const size_t step = size_t(data[0]) + 1;
  vesk::fuzz::InputChannel channel(1);
  size_t cut = 0;
  for (size_t at = 1; at < size; at += cut) {
    cut = (step * (at + 7)) % 257 + 1;
    if (cut > size - at) cut = size - at;
    channel.chunks.emplace_back(reinterpret_cast<const char*>(data + at), cut);
  }
  vesk::fuzz::read_all(&channel);
  return 0;
}
