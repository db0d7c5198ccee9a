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
  void begin_drain() { drained_ = 0; }
  // One packet for the device, after the ones before it. The first few of a drain are held
  // back until the drain shows what it is: one that ends with no more (the acknowledgements of
  // an upload, a quiet flow's packet) has them written on the loop's thread while the writer
  // has nothing to do, which costs less than waking it. A longer one (a download's run) goes
  // to the writer with one wake-up, and keeps it busy beside the loop, which writes none of it.
  // A run is handed over a few packets at a time: each hand-over is a store that waits for the
  // writer's core to give up the line it reads. Outside a drain a packet goes at once.
  bool write(const uint8_t* packet, size_t length);
  // The drain ended: what it held back is written. False once a write failed.
  bool end_drain();
  // Before the loop waits for more: while the writer is far behind (a download faster than
  // the device takes it), the loop lets it catch up first. What the loop would read now only
  // waits in the ring; read later, it comes in fewer and fuller passes, each of which costs
  // a wait, a send of the acknowledgements and a read of the device that finds nothing.
  void let_catch_up() {
    if (behind() > kFarBehind) wait_until_within(kCaughtUp, kCatchUpUs);
  }

 private:
  static constexpr int kHeldWrites = 4;
  // The packets of one hand-over in a run: the writer, slower per packet than the loop, has
  // the next ones before it is through with these.
  static constexpr int kRunHandOver = 4;
  static constexpr int kOutsideDrain = -1;
  // Far behind: more than a quarter of the ring, about 24 packets of a download, queued. Caught
  // up: about 12 packets left, enough to keep the device busy while the loop reads the next
  // ones. A wait is bounded, so that the loop's commands and timers never wait long.
  static constexpr uint64_t kFarBehind = kRingBytes / 4;
  static constexpr uint64_t kCaughtUp = kRingBytes / 8;
  static constexpr int kCatchUpUs = 1000;
  // Packets of this drain so far, or kOutsideDrain.
  int drained_ = kOutsideDrain;
};
