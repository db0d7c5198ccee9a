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
  // The largest packet: a whole segment of 64 KB behind a header of the device's.
  static constexpr size_t kMaxPacket = 65536 + 64;
  // The ring, unless the writer is given a larger one: two of the largest records (one that
  // does not fit before the ring's end waits for room for the rest of the end and itself), about
  // 95 packets of a download. Small on purpose: the bytes the pusher copied in are still in the
  // cache when the writer takes them. With 512 KB a DTLS download cost a tenth more CPU per GB.
  static constexpr size_t kRingBytes = size_t(132) * 1024;
  static_assert(kRingBytes % 8 == 0 && kRingBytes >= 2 * (kMaxPacket + 16));
  // Called after each write, on the writer's thread or (write_held) the caller's, never two
  // at once: the packet's length, what write(2) gave, and its errno when it failed.
  using WriteHook = void (*)(void* arg, size_t length, ssize_t written, int error);

  // A ring of `ring_bytes` (kRingBytes at least, rounded up to 8).
  explicit PacketWriter(int fd, WriteHook hook = nullptr, void* hook_arg = nullptr,
                        size_t ring_bytes = kRingBytes);
  // Writes what is queued, then ends the thread.
  ~PacketWriter();
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // The descriptor is a stream (a TCP socket), set before start: each packet is written whole,
  // the writer waiting while the stream has no room; a packet the stream has not taken whole
  // within kStreamWaitMs fails the write (ETIMEDOUT).
  void write_whole() { whole_ = true; }
  static constexpr int kStreamWaitMs = 5000;
  // The descriptor is a datagram socket, set before start: a datagram the host itself refuses
  // (socket_send_refused_by_host) is lost and counted as refused, as EAGAIN is.
  void write_datagrams() { datagrams_ = true; }
  // Starts the thread; false when it cannot (the caller then writes itself).
  bool start();
  int fd() const { return fd_; }
  // Queues one packet (at most kMaxPacket bytes, gathered from the parts) behind the others,
  // waiting for room while the ring is full. False once a write failed with an error other
  // than EAGAIN: the descriptor is gone.
  bool push(const iovec* parts, int count);
  bool push(const uint8_t* packet, size_t length);
  // Holds a packet back behind what is queued: the writer sees it once what is held is
  // published (by publish, write_held or the next push), so a run of packets costs it one
  // wake-up, and the caller can still write a lone one itself. Waits for room as push does,
  // publishing what it held first. The same result as push.
  bool hold(const uint8_t* packet, size_t length);
  // What is held goes to the writer.
  void publish();
  // Writes what is held on the calling thread when the writer waits with nothing queued (the
  // packets handed over before them are all written, so the order holds), else publishes it.
  // The same result as push.
  bool write_held();
  // Waits, at most `timeout_us`, while more than `bytes` of what was handed over are still to
  // be written, what is held published first. The pusher of a writer that is far behind lets
  // it catch up: what the pusher would read and queue now only waits behind the rest.
  void wait_until_within(uint64_t bytes, int timeout_us);
  // Bytes handed over and not written yet.
  uint64_t behind() const {
    return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_relaxed);
  }
  // The times wait_until_within waited.
  uint64_t catch_up_waits() const { return catch_up_waits_.load(std::memory_order_relaxed); }
  // The errno of the write that failed, or 0.
  int error() const { return error_.load(std::memory_order_acquire); }
  // Packets written, and packets the descriptor refused for the moment (EAGAIN).
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Packets write_held wrote on the caller's thread (counted in written() too).
  uint64_t written_here() const { return written_here_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // The times a push waited for room.
  uint64_t room_waits() const { return room_waits_.load(std::memory_order_relaxed); }

 private:
  // A push that finds the ring full waits until this much is free, so that a writer slower
  // than the pushes wakes the pusher once for many packets: a quarter of the ring.
  size_t room_to_wake() const { return ring_bytes_ / 4; }
  void run();
  bool hold(const iovec* parts, int count);
  // Waits until `bytes` more fit behind what is held. False once a write failed.
  bool wait_for_room(uint64_t bytes);
  // One sleep of the pusher, at most `timeout_us` (none when negative), unless the tail has
  // reached `enough` or a write failed: the writer wakes it once the tail reaches `wake_at`.
  // A sleep is counted in `sleeps` (when given).
  void sleep_for_tail(uint64_t enough, uint64_t wake_at, int timeout_us,
                      std::atomic<uint64_t>* sleeps);
  // The record at `at` of the ring: its packet and length, and where the next one starts.
  uint64_t record(uint64_t at, const uint8_t** packet, uint32_t* length) const;
  void write_one(const uint8_t* packet, uint32_t length);
  // The rest of a packet a stream took only part of (`done` bytes, or none at EAGAIN): what
  // write(2) would have given for all of it.
  ssize_t write_rest(const uint8_t* packet, size_t length, size_t done);

  const int fd_;
  const size_t ring_bytes_;
  bool whole_ = false;
  bool datagrams_ = false;
  const WriteHook hook_;
  void* const hook_arg_;
  std::unique_ptr<uint8_t[]> ring_;
  // Bytes ever queued and ever taken: [tail_, head_) of the ring, modulo its size, holds
  // records (a 4-byte length, the packet, padding to 8 bytes; length 0 marks the ring's end);
  // [head_, next_) holds what the pushing thread holds back. What each thread writes for every
  // packet sits on a cache line of its own, so neither stalls on the other's.
  alignas(64) std::atomic<uint64_t> head_{0};  // written by the pushing thread only
  // Bumped to wake the writer (a packet while it waited, or the stop): what it waits on.
  std::atomic<uint32_t> wake_{0};
  uint64_t next_ = 0;       // the pushing thread's own
  uint64_t tail_seen_ = 0;  // the pushing thread's last reading of tail_
  alignas(64) std::atomic<uint64_t> tail_{0};  // written by the writer only
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> written_here_{0};
  // Written once for each sleep or wait, read for every packet: the writer may be asleep waiting
  // for packets (set by it, cleared by the one who wakes it), the pusher waits for room, the
  // stop, the write that failed.
  alignas(64) std::atomic<bool> writer_waiting_{false};
  std::atomic<bool> pusher_waiting_{false};
  // The tail at which the waiting pusher has the room it waits for (room_to_wake() at least),
  // and what it waits on: bumped by the writer when it gets there.
  std::atomic<uint64_t> room_at_{0};
  std::atomic<uint32_t> room_{0};
  std::atomic<uint64_t> room_waits_{0};
  std::atomic<uint64_t> catch_up_waits_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> error_{0};
  std::thread thread_;
};

}  // namespace vesk
