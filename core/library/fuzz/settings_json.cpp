// The local settings file ("settings.json" or "<account>-settings.json") through its reader;
// what it read must print again, as saving the settings does.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk-settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VeskSettings settings;
  settings_copy_defaults(&settings);
  VeskSettings::fromJson(&settings, std::string(reinterpret_cast<const char*>(data), size),
                         "settings.json");
  try {
    (void)VeskSettings::toJson(&settings).dump(4);
  } catch (const std::exception&) {
    std::abort();
  }
  return 0;
}
