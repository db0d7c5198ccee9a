// The registration answer (RegisterVpnClientResp, as the PoP sends it) through its validation,
// with and without a clock comparison; every text the answer keeps must respect its bound.
#include <cstdint>
#include <cstdlib>

#include "register-messages.h"
#include "vesk-unique.h"

namespace {

// A receive time near the present, as the tunnel engine reads it from the wall clock.
constexpr int64_t kReceiveTimeMs = 1700000000000;

void check(const register_answer& answer) {
  if (answer.dns_domains.size() > REGISTER_MAX_DNS_DOMAINS ||
      answer.pop_name.size() > REGISTER_POP_NAME_MAX ||
      answer.formation_name.size() > REGISTER_FORMATION_NAME_MAX) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::pbc_ptr<Proto__DtlsCmdV2__RegisterVpnClientResp> resp(
      proto__dtls_cmd_v2__register_vpn_client_resp__unpack(nullptr, size, data));
  if (!resp) return 0;
  for (const int64_t receive_time : {kReceiveTimeMs, int64_t{-1}}) {
    register_answer answer;
    const int rc = register_read_response(resp.get(), receive_time, &answer);
    if (rc > 0) std::abort();
    if (rc == 0) check(answer);
    if (receive_time < 0 && answer.has_clock_difference) std::abort();
  }
  return 0;
}
