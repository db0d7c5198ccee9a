// The mock posture document that stands in for the framework in test mode, given as its text.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "posture-collect.h"
#include "posture-status.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text is first tried as a file name; a name of this form is none.
  const std::string text =
      "\n" + std::string(vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size)).first);
  uint32_t status = 99;
  const std::unique_ptr<posture_report> report =
      vesk_dev_posture_run_test(0xFF, text.c_str(), &status);
  if (report) {
    if (status != POSTURE_RESULT_OK || report->oesis_version() != "OESIS_MOCK_0.1") std::abort();
    if (!report->IsInitialized()) std::abort();
  } else if (status != POSTURE_RESULT_JSON_INVALID) {
    std::abort();
  }
  return 0;
}
