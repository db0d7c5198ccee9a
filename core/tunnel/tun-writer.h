// The loop's writer of the tun device (the runtime's packet writer, vesk_os_packet_writer.h):
// packets for the device are written on a thread of their own, in order, each write logged as
// the loop logged it. A write that failed (other than EAGAIN) ends the tunnel at the next packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/vesk_os_packet_writer.h"

class TunWriter : public vesk::PacketWriter {
 public:
  explicit TunWriter(int fd);
  // A drain of the tunnel begins.
  void begin_drain() {
    draining_ = true;
    held_ = 0;
  }
  // One packet for the device, after the ones before it. The first few small ones of a drain
  // (acknowledgements and the like) are held back until the drain shows what it is: one that
  // ends with no more (an upload's acknowledgements) has them written on the loop's thread
  // while the writer has nothing to do, which costs less than waking it. Anything more goes to
  // the writer, with what was held, and keeps it busy beside the loop: a packet of data makes
  // the kernel's receive path cost more than the wake-up.
  bool write(const uint8_t* packet, size_t length);
  // The drain ended: what it held back is written. False once a write failed.
  bool end_drain();

 private:
  static constexpr int kHeldWrites = 4;
  static constexpr size_t kHeldBytes = 256;
  bool draining_ = false;
  int held_ = 0;
};
