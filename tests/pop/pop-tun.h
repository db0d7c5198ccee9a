// The test PoP's tun device. Packets from the client are written to the kernel in as few
// writes as the kernel allows: consecutive segments of one TCP stream, as they arrive in one
// batch of datagrams, leave as one large segment with a virtio-net header (the kernel forwards
// it whole and the receiver's stack takes it as one, as after GRO); anything else is written as
// it came. The payload bytes, their order and every packet that cannot merge are kept exactly.
// With merging off every packet is written as it comes, one write each (what a PoP without
// the merging costs the hosts behind it). The writes run on a thread of their own (the runtime's
// packet writer), in order, so that the receive path they run in the kernel for the hosts
// behind does not hold up the reading of the session. Reads give plain packets: the device
// offers the kernel no offloads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/vesk_os_packet_writer.h"
#include "vesk-unique.h"

namespace pop {

class TunDevice {
 public:
  // Creates (or attaches to) the tun device NAME; false with *error set when it cannot.
  bool open(const std::string& name, std::string* error);
  void set_merging(bool on) { merging_ = on; }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return bool(fd_); }

  // One packet into `into`: its length, or <= 0 when none is waiting (or on an error).
  ssize_t read(uint8_t* into, size_t room);
  // Queues a packet for the kernel; it is written by the next flush at the latest, after
  // every packet queued before it.
  void write(const uint8_t* packet, size_t length);
  // Hands what is queued to the writer. False once the kernel failed a write (errno set to
  // its error).
  bool flush();

  // Writes to the kernel, and packets merged into another one's write (for tests).
  uint64_t writes() const { return writes_; }
  uint64_t merged() const { return merged_; }

 private:
  bool can_merge(const uint8_t* packet, size_t length, size_t payload_offset) const;
  bool write_plain(const uint8_t* packet, size_t length);
  // One write of a packet behind its virtio-net header.
  bool put(const void* header, const uint8_t* packet, size_t length);

  vesk::UniqueFd fd_;
  // Ends (writing what it holds) before the descriptor closes.
  std::unique_ptr<vesk::PacketWriter> writer_;
  bool merging_ = true;
  // The pending segment: IPv4 and TCP headers of its first packet, then the payloads.
  uint8_t pending_[65535];
  size_t pending_length_ = 0;  // 0: nothing pending
  size_t header_length_ = 0;   // IPv4 + TCP header
  size_t segment_size_ = 0;    // payload of the first packet; every merged one but the last
  size_t segments_ = 0;
  bool pending_short_ = false;  // the last payload was shorter: nothing more may follow
  uint32_t next_sequence_ = 0;
  uint64_t writes_ = 0;
  uint64_t merged_ = 0;
};

}  // namespace pop
