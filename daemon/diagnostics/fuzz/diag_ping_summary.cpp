// The round-trip summary of any ping output: a line of the output that starts with a marker,
// never a line feed in it and never ending in a blank or a carriage return.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "LocalNetworkChecks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = vesk::fuzz::as_text(data, size);
  const std::optional<std::string> summary = vesk::diag::extractPingSummary(output);
  if (!summary) return 0;
  if (summary->empty() || output.find(*summary) == std::string_view::npos) std::abort();
  if (summary->find('\n') != std::string::npos) std::abort();
  if (summary->back() == ' ' || summary->back() == '\r') std::abort();
  if (summary->rfind("Minimum", 0) != 0 && summary->rfind("round-trip", 0) != 0 &&
      summary->rfind("rtt", 0) != 0) {
    std::abort();
  }
  return 0;
}
