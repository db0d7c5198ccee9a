// The tun device's writes on a thread of their own. Each write to a tun runs the kernel's
// whole local receive path (IP, TCP, the wake-up of the receiving application) inside the
// writer's thread; done by the loop's thread it held up the decryption of the next datagrams
// for about half of each packet's time. The loop hands every packet for the device to this
// writer instead, in order, through a ring of bytes made once; the writer writes them one write
// each, in the same order, and logs each write as the loop did. The loop stays the only thread
// that reads or writes the tunnel; what the writer does is what one write(2) to the tun did.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

class TunWriter {
 public:
  // The ring: enough packets to ride out the writer's pauses (a few ms of a fast download).
  static constexpr size_t kRingBytes = 512 * 1024;

  explicit TunWriter(int fd);
  // Writes what is queued, then ends the thread.
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Starts the thread; false when it cannot (the caller then writes itself).
  bool start();
  int fd() const { return fd_; }
  // Queues one packet (at most kMaxPacket bytes) behind the others, waiting for room while the
  // ring is full. False once a write failed with an error other than EAGAIN: the device is
  // gone, and the tunnel ends as it would have on that write.
  bool push(const uint8_t* packet, size_t length);
  // The errno of the write that failed, or 0.
  int error() const { return error_.load(std::memory_order_acquire); }
  // Packets written to the device, and packets the device refused for the moment (EAGAIN).
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  static constexpr size_t kMaxPacket = 8184;
  static_assert(kRingBytes % 8 == 0);

 private:
  void run();
  void write_one(const uint8_t* packet, uint32_t length);

  const int fd_;
  std::unique_ptr<uint8_t[]> ring_;
  // Bytes ever queued and ever taken: [tail_, head_) of the ring, modulo its size, holds
  // records (a 4-byte length, the packet, padding to 8 bytes; length 0 marks the ring's end).
  std::atomic<uint64_t> head_{0};  // written by the loop only
  std::atomic<uint64_t> tail_{0};  // written by the writer only
  // Who may be asleep waiting for the other: the writer for packets, the loop for room.
  std::atomic<bool> writer_waiting_{false};
  std::atomic<bool> loop_waiting_{false};
  std::atomic<bool> stop_{false};
  // Bumped to wake the writer (a packet while it waited, or the stop): what it waits on.
  std::atomic<uint32_t> wake_{0};
  std::atomic<int> error_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> refused_{0};
  std::thread thread_;
};
