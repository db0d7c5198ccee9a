// The readers of the distribution's release files on any text: values stay inside their
// 50-byte fields, the version parts hold only digits, and the version text fits its buffer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux-device-info.h"
#include "fuzz_support.h"

namespace {

void check_field(const char* field) {
  if (std::memchr(field, '\0', kOsInfoFieldSize) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [os_release, other] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));
  std::string release(os_release);
  std::string second(other);
  char block[DEVICE_INFO_OS_INFO_COUNT][kOsInfoFieldSize] = {};
  os_info_from_os_release(release.c_str(), block);
  for (const auto& field : block) check_field(field);
  for (int part : {OS_INFO_MAJOR, OS_INFO_MINOR, OS_INFO_PATCH}) {
    if (std::strspn(block[part], "0123456789") != std::strlen(block[part])) abort();
  }
  char value[kOsInfoFieldSize];
  std::memset(value, 'x', sizeof(value));
  if (os_release_value(release.c_str(), "ID", value)) check_field(value);
  char version[20];
  os_version_from_texts(release.c_str(), second.c_str(), nullptr, version, sizeof(version));
  if (std::memchr(version, '\0', sizeof(version)) == nullptr || version[0] == '\0') abort();
  os_version_from_texts(nullptr, nullptr, second.c_str(), version, sizeof(version));
  if (std::memchr(version, '\0', sizeof(version)) == nullptr) abort();
  return 0;
}
