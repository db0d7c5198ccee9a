#include "tun-writer.h"

#include <cstring>

#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskloop;

namespace {

void log_write(void*, size_t length, ssize_t written, int error) {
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
  if (held_ < kHeldWrites) {
    held_++;
    return hold(packet, length);
  }
  held_ = kHeldWrites;  // a run: the rest of the drain goes to the writer too
  return push(packet, length);  // with what was held before it
}

bool TunWriter::end_drain() {
  held_ = kHeldWrites;
  return write_held();
}
