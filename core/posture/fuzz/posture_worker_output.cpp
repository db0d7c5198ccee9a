// The daemon's reader of what the posture worker program prints on standard output.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "posture-status.h"
#include "posture-worker-launch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(vesk::fuzz::as_text(data, size));
  uint32_t status = POSTURE_RESULT_OK;
  const std::unique_ptr<posture_report> report = posture_worker_read_report(text, &status);
  if (report) {
    // A report read is whole: it packs for the PoP and the cache.
    if (status != POSTURE_RESULT_OK || !report->IsInitialized()) std::abort();
    if (posture_report_pack_protobuf(*report).empty() && report->ByteSizeLong() != 0) std::abort();
  } else if (status != POSTURE_RESULT_STDOUT_EMPTY && status != POSTURE_RESULT_JSON_INVALID) {
    std::abort();
  }
  return 0;
}
