// The client version text of the platform's device description, as both collectors take it:
// the manager through setDeviceInfo into the report it uploads, the legacy collector through
// its own split. Whatever the bytes, the report packs and reads back with the text cut to its
// field and never more than four build numbers; a number is present only when read.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ClientVersionText.h"
#include "TelemetryMgr.h"
#include "fuzz_support.h"
#include "vesk-unique.h"

namespace {
log_desc g_fuzz_log = LOG_DESC_INIT("telem_fuzz", LOG_LEVEL_VERBOSE);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vesk::vesklib::ClientVersionNumbers;
  device_info info{};
  std::memcpy(info.client_version_name, data, std::min(size, sizeof(info.client_version_name)));
  info.client_version_name[sizeof(info.client_version_name) - 1] = '\0';
  const std::string text = info.client_version_name;

  const ClientVersionNumbers numbers = vesk::vesklib::parseClientVersionStrict(text);
  if (numbers.converted > 4 || (numbers.pieces != 4 && numbers.converted != 0)) std::abort();
  if (numbers.pieces == 4 && numbers.error.empty() && numbers.converted != 4) std::abort();
  uint32_t legacy[4];
  uint32_t again[4];
  vesk::vesklib::parseClientVersionLegacy(info.client_version_name, legacy);
  vesk::vesklib::parseClientVersionLegacy(info.client_version_name, again);
  if (std::memcmp(legacy, again, sizeof(legacy)) != 0) std::abort();

  std::mutex lock;
  vesk::vesklib::TelemetryMgr mgr(&g_fuzz_log, &lock);
  {
    std::lock_guard<std::mutex> guard(lock);
    mgr.setDeviceInfo(&info);
  }
  std::vector<uint8_t> upload = mgr.storage().packData();
  vesk::pbc_ptr<Proto__ClientNotifications__ClientNotifications> back(
      proto__client_notifications__client_notifications__unpack(nullptr, upload.size(),
                                                                upload.data()));
  if (back == nullptr) std::abort();
  if (!text.empty() && (back->client_build_num_str == nullptr || text != back->client_build_num_str))
    std::abort();
  const protobuf_c_boolean present[4] = {
      back->has_client_build_number_major, back->has_client_build_number_minor,
      back->has_client_build_number_patch, back->has_client_build_number_build};
  const uint32_t values[4] = {back->client_build_number_major, back->client_build_number_minor,
                              back->client_build_number_patch, back->client_build_number_build};
  for (size_t i = 0; i < 4; ++i) {
    const bool read = i < numbers.converted;
    if ((present[i] != 0) != read || (read && values[i] != numbers.values[i])) std::abort();
  }
  return 0;
}
