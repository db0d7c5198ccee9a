// The detected-networks configuration text as the PoP's configuration carries it: any bytes.
// An update ends with 0 or ERR_ARG; a refused text leaves the current configuration as it was,
// an accepted one holds only checks of the three kinds, with ids only in the new form.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "managed-networks.h"
#include "vesk-errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DetectedNetworksManager manager;
  // Against no configuration, then against a new-form one of revision 1.
  for (int round = 0; round < 2; ++round) {
    auto before = manager.configuration();
    bool changed = false;
    int rc = manager.updateConfiguration(text, &changed);
    auto after = manager.configuration();
    if (rc != ERR_OK && rc != ERR_ARG) std::abort();
    if (rc != ERR_OK && (changed || after != before)) std::abort();
    if (changed != (after != before)) std::abort();
    if (after) {
      for (const DetectNetworksCheck& check : after->checks) {
        if (check.kind < DETECT_NETWORKS_CHECK_HTTPS || check.kind > DETECT_NETWORKS_CHECK_PING) {
          std::abort();
        }
        if (after->legacy && check.id != 0) std::abort();
      }
    }
    bool seeded = false;
    manager.updateConfiguration(
        R"({"revision":1,"use_for_always_on":true,"detected_network_check":[]})", &seeded);
  }
  return 0;
}
