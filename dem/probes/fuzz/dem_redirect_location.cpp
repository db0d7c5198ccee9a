// The redirect rule of the web probes on any Location: the first byte picks the transport of
// the request it answered, the rest is the field's value. Where it leads is a request that can
// be sent as it is: a host without user information, spaces or control characters, a port of
// 1 to 65535 when one is named, a target that begins with "/" and carries no fragment.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "HTTPBase.h"
#include "fuzz_support.h"

namespace {

bool clean(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '#';
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Target = vesk::dem::HTTPProbeBase::RequestTarget;
  if (size == 0) return 0;
  Target from;
  from.transport =
      (data[0] & 1U) != 0 ? vesk::dem::HttpTransport::tls : vesk::dem::HttpTransport::plain;
  from.host = "probe.test";
  from.target = "/a/b?c";
  const std::optional<Target> next =
      vesk::dem::HTTPProbeBase::parseLocation(from, vesk::fuzz::as_text(data + 1, size - 1));
  if (!next) return 0;
  if (next->host.empty() || next->host.find('@') != std::string::npos || !clean(next->host)) {
    abort();
  }
  if (!next->target.starts_with('/') || !clean(next->target)) abort();
  if (next->port && *next->port == 0) abort();
  return 0;
}
