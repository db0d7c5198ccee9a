#include "pop-tun.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pop {

namespace {

// The kernel's virtio-net header in front of every packet (linux/virtio_net.h does not
// compile as C++), little-endian.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoTcp4 = 1;

// The writer's ring: eight merged segments of 64 KB, so that the reader keeps a few queued.
constexpr size_t kWriterRing = size_t(512) * 1024;
constexpr size_t kIpHeader = 20;  // IPv4 without options: the only form that merges
constexpr uint8_t kTcpPush = 0x08;
constexpr uint8_t kTcpAck = 0x10;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// The payload offset of an IPv4 TCP segment that may start or join a merged write: no IP
// options, no fragment, a length that matches, only ACK (and PSH) set, some payload; else 0.
size_t mergeable_payload(const uint8_t* p, size_t length) {
  if (length < kIpHeader + 20 || p[0] != 0x45 || p[9] != 6) return 0;
  if ((get16(p + 6) & 0x3fff) != 0 || get16(p + 2) != length) return 0;
  const uint8_t* tcp = p + kIpHeader;
  const size_t tcp_header = size_t(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || kIpHeader + tcp_header >= length) return 0;
  if ((tcp[13] & ~kTcpPush) != kTcpAck) return 0;
  return kIpHeader + tcp_header;
}

}  // namespace

bool TunDevice::open(const std::string& name, std::string* error) {
  fd_.reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd_) {
    *error = std::string("/dev/net/tun: ") + strerror(errno);
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  int little_endian = 1;
  // No offloads: the kernel hands over whole packets with a complete checksum.
  if (ioctl(fd_.get(), TUNSETIFF, &ifr) != 0 ||
      ioctl(fd_.get(), TUNSETVNETLE, &little_endian) != 0 ||
      ioctl(fd_.get(), TUNSETOFFLOAD, 0) != 0) {
    *error = "TUNSETIFF " + name + ": " + strerror(errno);
    fd_.reset();
    return false;
  }
  writer_ = std::make_unique<vesk::PacketWriter>(fd_.get(), nullptr, nullptr, kWriterRing);
  if (!writer_->start()) writer_.reset();  // then each write is made here
  return true;
}

bool TunDevice::put(const void* header, const uint8_t* packet, size_t length) {
  iovec parts[2] = {{const_cast<void*>(header), sizeof(virtio_net_hdr)},
                    {const_cast<uint8_t*>(packet), length}};
  writes_++;
  if (writer_ != nullptr) {
    if (writer_->push(parts, 2)) return true;
    errno = writer_->error();
    return false;
  }
  return writev(fd_.get(), parts, 2) >= 0 || errno == EAGAIN;
}

ssize_t TunDevice::read(uint8_t* into, size_t room) {
  virtio_net_hdr header{};
  iovec parts[2] = {{&header, sizeof(header)}, {into, room}};
  const ssize_t n = readv(fd_.get(), parts, 2);
  if (n < ssize_t(sizeof(header))) return n < 0 ? n : 0;
  return n - ssize_t(sizeof(header));
}

bool TunDevice::can_merge(const uint8_t* p, size_t length, size_t payload_offset) const {
  const uint8_t* first = pending_;
  if (payload_offset != header_length_ || pending_short_) return false;
  const size_t payload = length - payload_offset;
  if (payload > segment_size_ || pending_length_ + payload > sizeof(pending_)) return false;
  if ((first[kIpHeader + 13] & kTcpPush) != 0) return false;  // a push ends the segment
  // Same flow, the same IP fields that stay on every segment, the next sequence number, the
  // same acknowledgement, window and options.
  if (p[1] != first[1] || get16(p + 6) != get16(first + 6) || p[8] != first[8] ||
      std::memcmp(p + 12, first + 12, 8) != 0) {
    return false;
  }
  const uint8_t* tcp = p + kIpHeader;
  const uint8_t* first_tcp = first + kIpHeader;
  return get32(tcp + 4) == next_sequence_ && std::memcmp(tcp, first_tcp, 4) == 0 &&
         std::memcmp(tcp + 8, first_tcp + 8, 5) == 0 &&
         std::memcmp(tcp + 14, first_tcp + 14, 2) == 0 &&
         std::memcmp(tcp + 18, first_tcp + 18, payload_offset - kIpHeader - 18) == 0;
}

void TunDevice::write(const uint8_t* packet, size_t length) {
  const size_t payload_offset = merging_ ? mergeable_payload(packet, length) : 0;
  if (payload_offset != 0 && pending_length_ != 0 && can_merge(packet, length, payload_offset)) {
    const size_t payload = length - payload_offset;
    std::memcpy(pending_ + pending_length_, packet + payload_offset, payload);
    pending_length_ += payload;
    pending_[kIpHeader + 13] |= packet[kIpHeader + 13] & kTcpPush;
    pending_short_ = payload < segment_size_;
    next_sequence_ += uint32_t(payload);
    segments_++;
    merged_++;
    return;
  }
  flush();
  if (payload_offset == 0) {
    write_plain(packet, length);
    return;
  }
  std::memcpy(pending_, packet, length);
  pending_length_ = length;
  header_length_ = payload_offset;
  segment_size_ = length - payload_offset;
  segments_ = 1;
  pending_short_ = false;
  next_sequence_ = get32(packet + kIpHeader + 4) + uint32_t(segment_size_);
}

bool TunDevice::write_plain(const uint8_t* packet, size_t length) {
  const virtio_net_hdr header{};
  return put(&header, packet, length);
}

bool TunDevice::flush() {
  if (pending_length_ == 0) return true;
  const size_t length = pending_length_;
  pending_length_ = 0;
  if (segments_ == 1) return write_plain(pending_, length);
  // One segment of the whole: new lengths and IP checksum, the TCP checksum left to the
  // kernel (the pseudo-header sum in its place), cut back into segment_size_ pieces wherever
  // the kernel must.
  put16(pending_ + 2, uint16_t(length));
  put16(pending_ + 10, 0);
  put16(pending_ + 10, uint16_t(~fold(sum16(pending_, kIpHeader, 0))));
  uint32_t pseudo = sum16(pending_ + 12, 8, 0) + 6 + uint32_t(length - kIpHeader);
  put16(pending_ + kIpHeader + 16, fold(pseudo));
  virtio_net_hdr header{};
  header.flags = kNeedsChecksum;
  header.gso_type = kGsoTcp4;
  header.hdr_len = htole16(uint16_t(header_length_));
  header.gso_size = htole16(uint16_t(segment_size_));
  header.csum_start = htole16(uint16_t(kIpHeader));
  header.csum_offset = htole16(16);
  return put(&header, pending_, length);
}

}  // namespace pop
