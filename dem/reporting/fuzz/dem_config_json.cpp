// The DEM configuration reader on any document the in-tunnel API (or a stand-alone file) may
// hold: it answers without throwing; a refused document leaves the configuration disabled and
// empty; an accepted one holds only destinations whose hosts the probes may use, with intervals
// at or above the framework's floors.
#include <cstdlib>

#include "CommConfigUtils.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  proto::SyntheticProbingConfig config;
  config.set_enabled(true);
  config.add_destinations()->set_host("old.example");
  const bool ok =
      vesk::dem::CommConfigUtils().parseDemConfigJson(vesk::fuzz::as_text(data, size), config);
  if (!ok) {
    if (config.enabled() || config.report_interval() != 120 || config.destinations_size() != 0 ||
        config.predefined_destinations_size() != 0) {
      abort();
    }
    return 0;
  }
  if (config.enabled() && config.report_interval() < 10) abort();
  for (const auto& destination : config.destinations()) {
    if (vesk::dem::destinationHostError(destination.host())) abort();
    if (destination.interval_user() < 1) abort();
  }
  for (const auto& destination : config.predefined_destinations()) {
    if (destination.interval_user() < 1) abort();
  }
  return 0;
}
