// The configuration document the PoP delivers: parsed into the configuration record for a
// Linux client, and masked as it is before being stored or logged.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "config_seeds.h"
#include "fuzz_support.h"
#include "vesk-config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    VeskConfig config(text, "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
  } catch (const std::runtime_error&) {
    // not JSON: refused as a whole
  }
  vesk::fuzz::mask_and_check(text);
  return 0;
}
