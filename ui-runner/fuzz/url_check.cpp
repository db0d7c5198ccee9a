// The openUrl check over arbitrary bytes: it must never read past the text, and what it
// accepts must hold the rules a browser launch relies on (a plain HTTP(S) prefix, no control
// byte, space, backslash or DEL).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser-channel.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!vesk_browser_url_is_valid(text.c_str())) return 0;
  const size_t length = std::strlen(text.c_str());
  if (length == 0 || length > 65536) std::abort();
  if (text.compare(0, 8, "https://") != 0 && text.compare(0, 7, "http://") != 0) std::abort();
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == '\\' || c == 0x7f) std::abort();
  }
  return 0;
}
