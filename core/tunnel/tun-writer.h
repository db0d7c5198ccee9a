// The loop's writer of the tun device (the runtime's packet writer, vesk_os_packet_writer.h):
// packets for the device are written in order, those of a drain by the loop at the drain's end,
// the rest on a thread of their own, each write logged as the loop logged it. A write that
// failed (other than EAGAIN) ends the tunnel at the next packet or at the end of the drain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/vesk_os_packet_writer.h"

class TunWriter : public vesk::PacketWriter {
 public:
  explicit TunWriter(int fd);
  // A drain of the tunnel begins.
  void begin_drain() { in_drain_ = true; }
  // One packet for the device, after the ones before it. Those of a drain are gathered (each
  // copied as it is opened) and written at its end on the loop's own thread, while the writer
  // has nothing to do, so they stay on the core that opened them: handing a download's packets
  // to the writer's core costs more than the writes themselves, as every byte moves between the
  // two cores' caches (a DTLS download took 6.9 CPU-seconds per GB that way, 4.8 written here).
  // Written together, the opening of the records and the device's receive path each run in a
  // stretch of their own, which costs less than the two taking turns for every packet. What
  // does not fit in the ring goes to the writer, and so does what comes outside a drain.
  bool write(const uint8_t* packet, size_t length);
  // The drain ended: what it gathered is written. False once a write failed.
  bool end_drain();
  // Before the loop waits for more: while the writer is far behind (a drain larger than the
  // ring handed it the rest), the loop lets it catch up first, and so gets back to writing its
  // drains itself. What the loop would read now only waits in the ring; read later, it comes
  // in fewer and fuller passes.
  void let_catch_up() {
    if (behind() > kFarBehind) wait_until_within(kCaughtUp, kCatchUpUs);
  }

 private:
  // Far behind: more than a quarter of the ring, about 24 packets of a download, queued. Caught
  // up: about 12 packets left, enough to keep the device busy while the loop reads the next
  // ones. A wait is bounded, so that the loop's commands and timers never wait long.
  static constexpr uint64_t kFarBehind = kRingBytes / 4;
  static constexpr uint64_t kCaughtUp = kRingBytes / 8;
  static constexpr int kCatchUpUs = 1000;
  bool in_drain_ = false;
};
