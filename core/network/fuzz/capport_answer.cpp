// The captive-portal API's document (RFC 8908) as the network serves it: any bytes. The reader
// ends, gives one of its three results, and hands out only an https URL that fits the buffer,
// terminated within it; for anything but a portal the buffer is left empty.
#include <cstdlib>
#include <cstring>
#include <string>

#include "capport-api.h"
#include "fuzz_support.h"
#include "vesk-curl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Two sizes of output: the detection's own and one a URL easily overflows.
  for (size_t capacity : {size_t{2048}, size_t{24}}) {
    std::string out(capacity, 'x');
    int result = capport_parse_api_response(text.c_str(), out.data(), capacity);
    size_t length = strnlen(out.data(), capacity);
    if (length >= capacity) std::abort();
    switch (result) {
      case CAPPORT_API_CAPTIVE:
        if (!is_valid_https_url(length, out.c_str())) std::abort();
        break;
      case CAPPORT_API_NOT_CAPTIVE:
      case CAPPORT_API_UNAVAILABLE:
        if (length != 0) std::abort();
        break;
      default:
        std::abort();
    }
  }
  return 0;
}
