/*
 * Chooses how a packet reaches the device: hold() gathers it while a drain is on, push() takes it
 * otherwise, and end_drain() writes what was gathered.
 */
#include "tun-writer.h"

#include <cstring>

#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskloop;

namespace {

void log_write(void*, size_t length, ssize_t written, int error) {
  // The sign is tested first: cast to size_t, -1 would look like a full write.
  if (written < 0) {
    VLOG_E(&ld, "error writing %d bytes to local tunnel: %s", int(length), strerror(error));
  } else if (size_t(written) < length) {
    VLOG_W(&ld, "written %d/%d bytes of data local tunnel", int(written), int(length));
  } else {
    VLOG_V(&ld, "Successfully written %d bytes of data local tunnel", int(written));
  }
}

}  // namespace

TunWriter::TunWriter(int fd) : PacketWriter(fd, log_write, nullptr) {}

bool TunWriter::write(const uint8_t* packet, size_t length) {
  return in_drain_ ? hold(packet, length) : push(packet, length);
}

bool TunWriter::end_drain() {
  // Cleared first, so later packets go to push() even when write_held() fails.
  in_drain_ = false;
  return write_held();
}
