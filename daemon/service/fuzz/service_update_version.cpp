// Version texts, two split at the input's first NUL: a version that reads has four parts of
// 0..2^31-1, reads the same again from its own text, and compares as an order (equal to
// itself, the two comparisons of a pair opposite).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "update-client.h"

namespace {

bool read_version(std::string_view text, client_version* out) {
  const std::string copy(text);
  if (!convert_version(copy.c_str(), out)) return false;
  for (int32_t part : {out->major, out->minor, out->build, out->revision}) {
    if (part < 0) std::abort();
  }
  client_version again{};
  if (!convert_version(client_version_text(*out).c_str(), &again) ||
      client_version_compare(*out, again) != 0) {
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [first, second] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));
  client_version a{};
  client_version b{};
  if (!read_version(first, &a) || !read_version(second, &b)) return 0;
  if (client_version_compare(a, a) != 0) std::abort();
  if (client_version_compare(a, b) != -client_version_compare(b, a)) std::abort();
  return 0;
}
