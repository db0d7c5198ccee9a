#include "platform/posix/vesk_os_packet_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace vesk {

namespace {

constexpr size_t kHeader = 4;

constexpr uint64_t record_size(size_t length) { return (kHeader + length + 7) & ~uint64_t(7); }

}  // namespace

PacketWriter::PacketWriter(int fd, WriteHook hook, void* hook_arg)
    : fd_(fd), hook_(hook), hook_arg_(hook_arg), ring_(new (std::nothrow) uint8_t[kRingBytes]) {}

PacketWriter::~PacketWriter() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_one();
  thread_.join();
}

bool PacketWriter::start() {
  if (!ring_) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool PacketWriter::push(const uint8_t* packet, size_t length) {
  const iovec part{const_cast<uint8_t*>(packet), length};
  return push(&part, 1);
}

bool PacketWriter::push(const iovec* parts, int count) {
  size_t length = 0;
  for (int i = 0; i < count; i++) length += parts[i].iov_len;
  if (length == 0 || length > kMaxPacket) return error() == 0;
  const uint64_t need = record_size(length);
  uint64_t head = head_.load(std::memory_order_relaxed);
  const size_t index = size_t(head % kRingBytes);
  const size_t to_end = kRingBytes - index;
  // A record never wraps: when it does not fit before the end, the end is marked and it
  // starts again at the ring's beginning.
  const uint64_t total = to_end < need ? to_end + need : need;
  for (;;) {
    if (error() != 0) return false;
    uint64_t tail = tail_.load(std::memory_order_acquire);
    if (kRingBytes - (head - tail) >= total) break;
    // Full: the writer is at work on what is queued; wait until it took some.
    pusher_waiting_.store(true, std::memory_order_seq_cst);
    tail = tail_.load(std::memory_order_seq_cst);
    if (kRingBytes - (head - tail) < total && error() == 0) {
      tail_.wait(tail, std::memory_order_seq_cst);
    }
    pusher_waiting_.store(false, std::memory_order_relaxed);
  }
  uint8_t* ring = ring_.get();
  if (to_end < need) {
    // Records are 8-byte aligned in a ring of a multiple of 8: the mark always fits.
    std::memset(ring + index, 0, kHeader);
    head += to_end;
  }
  const size_t at = size_t(head % kRingBytes);
  const uint32_t size = uint32_t(length);
  std::memcpy(ring + at, &size, kHeader);
  size_t offset = at + kHeader;
  for (int i = 0; i < count; i++) {
    std::memcpy(ring + offset, parts[i].iov_base, parts[i].iov_len);
    offset += parts[i].iov_len;
  }
  head_.store(head + need, std::memory_order_seq_cst);
  if (writer_waiting_.load(std::memory_order_seq_cst)) {
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
  }
  return true;
}

bool PacketWriter::write_or_push(const uint8_t* packet, size_t length) {
  // The writer only acts on a new head: while it waits with nothing queued, no write of its
  // own can run beside this one.
  if (length > 0 && length <= kMaxPacket && writer_waiting_.load(std::memory_order_seq_cst) &&
      head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire)) {
    write_one(packet, uint32_t(length));
    return error() == 0;
  }
  return push(packet, length);
}

void PacketWriter::write_one(const uint8_t* packet, uint32_t length) {
  // After a failed write the descriptor is gone: what follows is dropped.
  if (error() != 0) return;
  const ssize_t n = ::write(fd_, packet, length);
  const int failure = n < 0 ? errno : 0;
  if (n >= 0) {
    written_.fetch_add(1, std::memory_order_relaxed);
  } else if (failure == EAGAIN || failure == EWOULDBLOCK) {
    refused_.fetch_add(1, std::memory_order_relaxed);
  } else {
    error_.store(failure, std::memory_order_release);
  }
  if (hook_ != nullptr) hook_(hook_arg_, length, n, failure);
}

void PacketWriter::run() {
  const uint8_t* ring = ring_.get();
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t head = head_.load(std::memory_order_acquire);
    if (head == tail) {
      if (stop_.load(std::memory_order_seq_cst)) {
        // Everything pushed before the stop is visible now.
        if (head_.load(std::memory_order_seq_cst) == tail) return;
        continue;
      }
      const uint32_t wake = wake_.load(std::memory_order_seq_cst);
      writer_waiting_.store(true, std::memory_order_seq_cst);
      if (head_.load(std::memory_order_seq_cst) == tail && !stop_.load(std::memory_order_seq_cst)) {
        wake_.wait(wake, std::memory_order_seq_cst);
      }
      writer_waiting_.store(false, std::memory_order_relaxed);
      continue;
    }
    while (tail != head) {
      const size_t index = size_t(tail % kRingBytes);
      const size_t to_end = kRingBytes - index;
      uint32_t length = 0;
      std::memcpy(&length, ring + index, kHeader);
      if (length == 0) {
        tail += to_end;  // the end mark
      } else {
        write_one(ring + index + kHeader, length);
        tail += record_size(length);
      }
      tail_.store(tail, std::memory_order_seq_cst);
      if (pusher_waiting_.load(std::memory_order_seq_cst)) tail_.notify_one();
    }
  }
}

}  // namespace vesk
