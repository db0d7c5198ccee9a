// Packets written to a descriptor by a thread of their own, in the order handed over, one write
// each, through a ring of bytes made once (nothing allocated per packet). The writer of a tun
// device: each write to a tun runs the kernel's whole local receive path (IP, TCP, the wake-up
// of the receiving application) inside the writing thread, so a thread that has other work
// (decrypting what comes next) hands the writes to this one. What the descriptor refuses for the
// moment (EAGAIN) is lost, counted; a write that fails otherwise stops the writer, and pushes are
// refused from then on. Nothing here logs: a hook of the caller's sees every write's outcome.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace vesk {

class PacketWriter {
 public:
  // The ring: enough packets to ride out the writer's pauses (a few ms of a fast download).
  static constexpr size_t kRingBytes = size_t(512) * 1024;
  // The largest packet: a whole segment of 64 KB behind a header of the device's.
  static constexpr size_t kMaxPacket = 65536 + 64;
  static_assert(kRingBytes % 8 == 0);
  // Called after each write, on the writer's thread or (write_or_push) the caller's, never two
  // at once: the packet's length, what write(2) gave, and its errno when it failed.
  using WriteHook = void (*)(void* arg, size_t length, ssize_t written, int error);

  explicit PacketWriter(int fd, WriteHook hook = nullptr, void* hook_arg = nullptr);
  // Writes what is queued, then ends the thread.
  ~PacketWriter();
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Starts the thread; false when it cannot (the caller then writes itself).
  bool start();
  int fd() const { return fd_; }
  // Queues one packet (at most kMaxPacket bytes, gathered from the parts) behind the others,
  // waiting for room while the ring is full. False once a write failed with an error other
  // than EAGAIN: the descriptor is gone.
  bool push(const iovec* parts, int count);
  bool push(const uint8_t* packet, size_t length);
  // Writes the packet on the calling thread when nothing is queued and the writer waits for
  // work (everything handed over before it is written, so the order holds; waking the writer
  // costs more than a lone write), else queues it as push does. The same result as push.
  bool write_or_push(const uint8_t* packet, size_t length);
  // The errno of the write that failed, or 0.
  int error() const { return error_.load(std::memory_order_acquire); }
  // Packets written, and packets the descriptor refused for the moment (EAGAIN).
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void run();
  void write_one(const uint8_t* packet, uint32_t length);

  const int fd_;
  const WriteHook hook_;
  void* const hook_arg_;
  std::unique_ptr<uint8_t[]> ring_;
  // Bytes ever queued and ever taken: [tail_, head_) of the ring, modulo its size, holds
  // records (a 4-byte length, the packet, padding to 8 bytes; length 0 marks the ring's end).
  std::atomic<uint64_t> head_{0};  // written by the pushing thread only
  std::atomic<uint64_t> tail_{0};  // written by the writer only
  // Who may be asleep waiting for the other: the writer for packets, the pusher for room.
  std::atomic<bool> writer_waiting_{false};
  std::atomic<bool> pusher_waiting_{false};
  std::atomic<bool> stop_{false};
  // Bumped to wake the writer (a packet while it waited, or the stop): what it waits on.
  std::atomic<uint32_t> wake_{0};
  std::atomic<int> error_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> refused_{0};
  std::thread thread_;
};

}  // namespace vesk
