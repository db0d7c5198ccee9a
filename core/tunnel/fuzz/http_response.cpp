// The TCP endpoint's reader of HTTP answers, fed as a connection delivers them: the first byte
// picks the piece size, the rest is the answer, cut into pieces of that size, then the end of
// the stream. A finished answer's body never holds more than was fed, and a reader that has
// stopped stays stopped.
#include <cstdlib>

#include "http-response-reader.h"
#include "tunnel_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  data++;
  size--;
  HttpResponseReader reader;
  reader.init();
  int32_t state = HttpResponseReader::READING;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    const int32_t next = reader.feed(data + at, n);
    if (state != HttpResponseReader::READING && next != state) std::abort();
    state = next;
  }
  state = reader.finish();
  if (reader.body.size() > size) std::abort();
  if (state == HttpResponseReader::COMPLETE && (reader.status < 100 || reader.status > 999)) {
    std::abort();
  }
  if (state == HttpResponseReader::FAILED && reader.error.empty()) std::abort();
  return 0;
}
