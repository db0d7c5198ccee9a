// The HTTP(S) probe's URL reader on any text: what it accepts has a scheme of its two, a host
// and port, and a target that begins with '/', with nothing in them that could break the
// request line or a header field.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DiagnosticHttpRequest.h"
#include "fuzz_support.h"

namespace {

bool sendable(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto url = vesk::diag::parseProbeUrl(vesk::fuzz::as_text(data, size), &error);
  if (!url) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (url->tls != (url->scheme == "https")) std::abort();
  if (url->scheme != "https" && url->scheme != "http") std::abort();
  if (url->host.empty() || url->port.empty() || url->target.empty() || url->target[0] != '/') {
    std::abort();
  }
  if (!sendable(url->host) || !sendable(url->port) || !sendable(url->target)) std::abort();
  if (vesk::diag::probeHostField(*url).find(url->host) != 0) std::abort();
  return 0;
}
