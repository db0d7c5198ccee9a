// The connection profile reader over arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "client-cfg.h"
#include "sdp-fields.h"
#include "sdp-options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("profile", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // An empty input skips the write and is read as an empty profile.
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    // The write left the offset at the end; without going back to 0 the reader would meet the end
    // at once.
    lseek(fd, 0, SEEK_SET);
    client_cfg cfg{};
    (void)read_tagged_fields(fd, load_cfg_field, &cfg);
  }
  close(fd);
  return 0;
}
