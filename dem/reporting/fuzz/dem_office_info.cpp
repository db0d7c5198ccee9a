// The office-information reader on any document the in-tunnel API (or a stand-alone file) may
// hold: it answers without throwing, a refused document leaves the record exactly as it was,
// and an accepted one never sets service_enabled.
#include <cstdlib>
#include <string>

#include "CommConfigUtils.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::dem::OfficeInfo info;
  info.account_id = 1;
  info.site_id = 2;
  info.gw_ip = "192.0.2.1";
  info.service_enabled = true;
  const vesk::dem::OfficeInfo before = info;
  const bool ok =
      vesk::dem::CommConfigUtils().parseOfficeInfo(vesk::fuzz::as_text(data, size), info);
  if (!ok && !(info == before)) abort();
  if (ok && info.service_enabled) abort();
  return 0;
}
