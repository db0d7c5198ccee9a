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
  // A drain of the tunnel begins: its first packets may be written at once.
  void begin_drain() { inline_left_ = kInlineWrites; }
  // One packet for the device, after the ones before it. The first few of a drain are written
  // on the loop's thread while the writer has nothing to do: a lone packet (an acknowledgement
  // of an upload) costs less so than waking the writer. The rest go through the writer, which
  // a download's run of packets keeps busy beside the loop.
  bool write(const uint8_t* packet, size_t length);

 private:
  static constexpr int kInlineWrites = 4;
  int inline_left_ = 0;
};
