// The posture worker's report in its JSON form through the strict reader; a report that reads
// must print and read back as the same message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "posture-messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  proto::dtls_cmd_v2::DevicePostureReportReq report;
  if (posture_report_from_json(json, &report) != 0) {
    if (report.ByteSizeLong() != 0) std::abort();  // a refused text leaves nothing behind
    return 0;
  }
  std::string printed;
  if (posture_report_to_json(report, false, &printed) != 0) std::abort();
  proto::dtls_cmd_v2::DevicePostureReportReq back;
  if (posture_report_from_json(printed, &back) != 0 ||
      back.SerializeAsString() != report.SerializeAsString()) {
    std::abort();
  }
  return 0;
}
