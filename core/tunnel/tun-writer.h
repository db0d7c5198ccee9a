// The loop's writer of the tun device (the runtime's packet writer, vesk_os_packet_writer.h):
// packets for the device are written on a thread of their own, in order, each write logged as
// the loop logged it. A write that failed (other than EAGAIN) ends the tunnel at the next packet
// or at the end of the drain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/vesk_os_packet_writer.h"

class TunWriter : public vesk::PacketWriter {
 public:
  explicit TunWriter(int fd);
  // A drain of the tunnel begins.
  void begin_drain() { held_ = 0; }
  // One packet for the device, after the ones before it. The first few of a drain are held
  // back until the drain shows what it is: one that ends with no more (the acknowledgements of
  // an upload, a quiet flow's packet) has them written on the loop's thread while the writer
  // has nothing to do, which costs less than waking it. A longer one (a download's run) goes
  // to the writer whole, with one wake-up, and keeps it busy beside the loop, which writes
  // none of it.
  bool write(const uint8_t* packet, size_t length);
  // The drain ended: what it held back is written. False once a write failed.
  bool end_drain();

 private:
  static constexpr int kHeldWrites = 4;
  // Packets held in this drain; kHeldWrites outside a drain and once it is a run, when every
  // packet goes straight to the writer.
  int held_ = kHeldWrites;
};
