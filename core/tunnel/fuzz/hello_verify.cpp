// The worker search's reader of HelloVerifyRequests, on any datagram: it must never read past
// the datagram (ASan watches the copy, which ends exactly where the input ends), and what it
// accepts must be what it claims.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dtls-query.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the input's size, so that any read beyond it is caught.
  std::vector<uint8_t> datagram(data, data + size);
  dtls_hello_verify answer{};
  bool valid = true;
  const int rc = parse_hello_verify(datagram.data(), datagram.size(), &answer, &valid);
  if (rc < -4 || rc > 0 || valid != (rc == 0)) std::abort();
  if (rc == 0) {
    const size_t cookie = answer.cookie_length;
    if ((cookie != 22 && cookie != 24) || size != 28 + cookie || datagram[13] != 3) std::abort();
    if (answer.has_load != (cookie == 24)) std::abort();
    if (std::memcmp(answer.record, datagram.data() + 28, cookie) != 0) std::abort();
  }
  return 0;
}
