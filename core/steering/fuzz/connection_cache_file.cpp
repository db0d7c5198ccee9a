// "environments_info.json" as it may be found in the work folder: any text is taken or refused
// whole, every network of a taken store reads without ending the process, and the store writes
// back to a document that reads back to the same store.
#include <cstdlib>
#include <string>

#include "ConnectionCache.h"
#include "fuzz_support.h"

using vesk::vesklib::ConnectionCache;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ConnectionCache store;
  if (!store.initFromText(text)) {
    if (!store.toJson().empty()) abort();
    return 0;
  }
  nlohmann::json whole = store.toJson();
  for (auto it = whole.begin(); it != whole.end(); ++it) {
    const std::string& network = it.key();
    store.getUInt(network, vesk::vesklib::CONN_CACHE_CONNECTION_TIMESTAMP);
    store.getFlag(network, vesk::vesklib::CONN_CACHE_MAYBE_IN_OFFICE_MODE);
    store.getText(network, vesk::vesklib::CONN_CACHE_CAPTIVE_PORTAL_URL);
    store.getOfficeInfo(network);
    store.getGeoInfoJson(network);
    store.updateMaybeInOfficeMode(network, 0, 0, {true, false, 0, 0, false});
  }
  std::string written =
      store.toJson().dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  ConnectionCache again;
  if (!again.initFromText(written)) abort();
  if (again.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) !=
      store.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    abort();
  }
  return 0;
}
