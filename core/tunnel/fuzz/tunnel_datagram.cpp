// The DTLS datagram reader: the input is a series of datagrams, each behind its 16-bit
// little-endian length (the last one takes what is left), as DTLS hands them over one per read.
#include "tunnel_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::InputChannel channel(0);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (length > size - at) length = size - at;
    // An empty read would be a want-read, not a datagram: the reader never sees one.
    if (length > 0) channel.chunks.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  vesk::fuzz::read_all(&channel);
  return 0;
}
