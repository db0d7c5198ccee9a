#include "vesk_machine_id.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vesk-unique.h"

namespace {

constexpr char kDmiUuidPath[] = "/sys/class/dmi/id/product_uuid";
constexpr char kMachineIdPath[] = "/etc/machine-id";
constexpr size_t kIdentityMax = kMachineUuidSize - 1;

// Filled once under the mutex and never cleared; readers copy it under the same mutex.
std::mutex g_cache_mutex;
char g_cache[kMachineUuidSize];

// Returns the number of bytes read, or a negated errno.
int read_identity(const char* path, char* out) {
  errno = 0;
  vesk::file_ptr file(std::fopen(path, "rb"));
  if (!file) return -(errno != 0 ? errno : EIO);
  errno = 0;
  size_t n = std::fread(out, 1, kIdentityMax, file.get());
  int read_errno = errno;
  bool failed = std::ferror(file.get()) != 0;
  if (failed) return read_errno != 0 ? -read_errno : -EIO;
  if (n == 0) return -ENOENT;
  return static_cast<int>(n);
}

}  // namespace

int get_machine_uuid(const log_desc* ld, char* out, size_t out_size) {
  if (out == nullptr || out_size < kMachineUuidSize) return -EINVAL;

  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (g_cache[0] != '\0') {
    VLOG_D(ld, "machine uuid calculated already");
    std::memcpy(out, g_cache, kMachineUuidSize);
    return 0;
  }

  char identity[kMachineUuidSize] = {};
  const char* path = kDmiUuidPath;
  int n = read_identity(path, identity);
  if (n < 0) {
    VLOG_W(ld, "Failed reading file from path= \"%s\", errno=%s (failback to %s)", path,
           std::strerror(-n), kMachineIdPath);
    path = kMachineIdPath;
    n = read_identity(path, identity);
    if (n < 0) {
      VLOG_E(ld, "Failed reading file from path= \"%s\", errno=%s", path, std::strerror(-n));
      return -1;
    }
  }
  std::memcpy(g_cache, identity, kMachineUuidSize);
  std::memcpy(out, g_cache, kMachineUuidSize);
  VLOG_D(ld, "machine uuid loaded from path= \"%s\"", path);
  return 0;
}
