// The loop's writer of the tun device (the runtime's packet writer, vesk_os_packet_writer.h):
// packets for the device are written on a thread of their own, in order, each write logged as
// the loop logged it. A write that failed (other than EAGAIN) ends the tunnel at the next packet.
#pragma once

#include "platform/posix/vesk_os_packet_writer.h"

class TunWriter : public vesk::PacketWriter {
 public:
  explicit TunWriter(int fd);
};
