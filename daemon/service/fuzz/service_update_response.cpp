// The update service's answer: a record that parses holds texts that end within their width
// and the numbers its version text reads as; a refused answer leaves the record empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "update-client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(vesk::fuzz::as_text(data, size));
  update_record record;
  std::memset(&record, 0x5a, sizeof(record));
  const bool parsed = parse_update_response(body.c_str(), &record);
  if (!parsed) {
    const update_record empty{};
    if (std::memcmp(&record, &empty, sizeof(record)) != 0) std::abort();
    return 0;
  }
  if (strnlen(record.version_text, sizeof(record.version_text)) >= sizeof(record.version_text) ||
      strnlen(record.url, sizeof(record.url)) >= sizeof(record.url)) {
    std::abort();
  }
  client_version again{};
  if (!convert_version(record.version_text, &again) ||
      client_version_compare(again, record.version) != 0) {
    std::abort();
  }
  for (int32_t part : {record.version.major, record.version.minor, record.version.build,
                       record.version.revision}) {
    if (part < 0) std::abort();
  }
  return 0;
}
