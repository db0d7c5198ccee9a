// The posture cache file as a reader finds it on disk. An input whose first byte is odd is
// stored as it stands (the digest check turns almost all of these away); one whose first byte
// is even is read as a JSON body and stored under a valid digest, so that the checks of the
// body's members and of the packed report behind the digest are reached too.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "posture-cache.h"
#include "vesk-api.h"

namespace {

std::string g_dir;
std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  vesk_init(VESK_FEATURE_CRYPTO);
  char dir[] = "/tmp/vesk-fuzz-dp-cache-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  g_dir = dir;
  g_file = g_dir + "/dp_cache";
  set_dp_cache_device_id("6f1c0d2e-8a4b-4c3d-9e2f-1a2b3c4d5e6f");
  set_dp_cache_location(g_dir.c_str(), DP_CACHE_LOCATION_SYSTEM);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(vesk::fuzz::as_text(data + 1, size - 1));
  if ((data[0] & 1) == 0) {
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return 0;
    text = wrap_dp_record(body).dump();
  }
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::vector<uint8_t> report(8192);
  uint32_t length = 0;
  read_dp_from_cache(report.data(), static_cast<uint32_t>(report.size()), &length, 0, 0);
  if (length > report.size()) std::abort();
  clear_dp_cache();
  return 0;
}
