// The summary of a geolocation answer on any text: never an exception, and a non-empty summary
// only from a JSON object, made of the known parts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "EvidenceText.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string summary = vesk::diag::summarizeLocationJson(vesk::fuzz::as_text(data, size));
  if (summary.empty()) return 0;
  bool known = false;
  for (const char* part : {"country ", "region ", "city ", "loc ", "ip "}) {
    if (summary.rfind(part, 0) == 0) known = true;
  }
  if (!known) std::abort();
  return 0;
}
