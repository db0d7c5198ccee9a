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
  if (drained_ == kOutsideDrain) return push(packet, length);
  drained_++;
  if (!hold(packet, length)) return false;
  // The first packet past the held ones makes the drain a run and takes them along; from then
  // on every kRunHandOver-th takes those before it.
  if (drained_ > kHeldWrites && (drained_ - kHeldWrites - 1) % kRunHandOver == 0) publish();
  return true;
}

bool TunWriter::end_drain() {
  drained_ = kOutsideDrain;
  return write_held();
}
