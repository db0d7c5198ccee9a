// The PoP's answer to a posture report (DevicePostureReportResp) through the decision on it.
#include <cstdint>
#include <cstdlib>

#include "posture-messages.h"
#include "vesk-unique.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::pbc_ptr<Proto__DtlsCmdV2__DevicePostureReportResp> resp(
      proto__dtls_cmd_v2__device_posture_report_resp__unpack(nullptr, size, data));
  if (!resp) return 0;
  const posture_answer_action action = posture_answer_decide(resp.get());
  if (action < POSTURE_ANSWER_NO_RESULT || action > POSTURE_ANSWER_OTHER) std::abort();
  return 0;
}
