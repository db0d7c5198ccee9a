// The tunnel API's office information on any text: never an exception; an office answer always
// names its account and gateway, a failed read always says why.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OfficeChecks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk::diag::OfficeInfo info =
      vesk::diag::readOfficeInfo(std::string(vesk::fuzz::as_text(data, size)));
  using Kind = vesk::diag::OfficeInfo::Kind;
  switch (info.kind) {
    case Kind::Unusable:
      if (info.details.rfind("Office Mode JSON is not usable: ", 0) != 0) std::abort();
      break;
    case Kind::NotOffice:
      if (info.details != "is_internal false (not Office Mode)") std::abort();
      break;
    case Kind::Office:
      if (info.details.rfind("is_internal true, is_vpn ", 0) != 0 ||
          info.details.find(", gw_ip ") == std::string::npos) {
        std::abort();
      }
      break;
  }
  return 0;
}
