#include "platform/posix/vesk_os_packet_writer.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/posix/vesk_os_socket.h"

namespace vesk {

namespace {

constexpr size_t kHeader = 4;

constexpr uint64_t record_size(size_t length) { return (kHeader + length + 7) & ~uint64_t(7); }

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// The pusher's sleep while `word` holds `seen`, at most `timeout_us` (none when negative), and
// the writer's wake-up of it: straight on the word, as std::atomic's wait has no bound (and its
// notify wakes only the waits of its own).
void sleep_while(std::atomic<uint32_t>* word, uint32_t seen, int timeout_us) {
  const timespec bound{timeout_us / 1000000, long(timeout_us % 1000000) * 1000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen,
          timeout_us < 0 ? nullptr : &bound, nullptr, 0);
}

void wake_sleeper(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t steady_ms() { return steady_us() / 1000; }

}  // namespace

PacketWriter::PacketWriter(int fd, WriteHook hook, void* hook_arg, size_t ring_bytes)
    : fd_(fd),
      ring_bytes_((std::max(ring_bytes, kRingBytes) + 7) & ~size_t(7)),
      hook_(hook),
      hook_arg_(hook_arg),
      ring_(new (std::nothrow) uint8_t[ring_bytes_]) {}

PacketWriter::~PacketWriter() {
  if (!thread_.joinable()) return;
  publish();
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

bool PacketWriter::hold(const uint8_t* packet, size_t length) {
  const iovec part{const_cast<uint8_t*>(packet), length};
  return hold(&part, 1);
}

bool PacketWriter::hold(const iovec* parts, int count) {
  size_t length = 0;
  for (int i = 0; i < count; i++) length += parts[i].iov_len;
  if (length == 0 || length > kMaxPacket) return error() == 0;
  const uint64_t need = record_size(length);
  const size_t index = size_t(next_ % ring_bytes_);
  const size_t to_end = ring_bytes_ - index;
  // A record never wraps: when it does not fit before the end, the end is marked and it
  // starts again at the ring's beginning.
  if (!wait_for_room(to_end < need ? to_end + need : need)) return false;
  uint8_t* ring = ring_.get();
  if (to_end < need) {
    // Records are 8-byte aligned in a ring of a multiple of 8: the mark always fits.
    std::memset(ring + index, 0, kHeader);
    next_ += to_end;
  }
  const size_t at = size_t(next_ % ring_bytes_);
  const uint32_t size = uint32_t(length);
  std::memcpy(ring + at, &size, kHeader);
  size_t offset = at + kHeader;
  for (int i = 0; i < count; i++) {
    std::memcpy(ring + offset, parts[i].iov_base, parts[i].iov_len);
    offset += parts[i].iov_len;
  }
  next_ += need;
  return true;
}

bool PacketWriter::push(const iovec* parts, int count) {
  if (!hold(parts, count)) return false;
  publish();
  return true;
}

bool PacketWriter::wait_for_room(uint64_t bytes) {
  for (;;) {
    if (error() != 0) return false;
    if (ring_bytes_ - (next_ - tail_seen_) >= bytes) return true;
    tail_seen_ = tail_.load(std::memory_order_acquire);
    if (ring_bytes_ - (next_ - tail_seen_) >= bytes) return true;
    // Full: the writer gets what is held and works on what is queued; wait until it freed a
    // good part of the ring, not just this packet's room, so that a writer slower than the
    // pushes costs a wake-up for many packets, not one for each. What is waited on changes
    // only then (the tail changes with every packet written).
    publish();
    sleep_for_tail(next_ + bytes - ring_bytes_,
                   next_ + std::max<uint64_t>(bytes, room_to_wake()) - ring_bytes_, -1,
                   &room_waits_);
  }
}

void PacketWriter::sleep_for_tail(uint64_t enough, uint64_t wake_at, int timeout_us,
                                  std::atomic<uint64_t>* sleeps) {
  const uint32_t room = room_.load(std::memory_order_seq_cst);
  room_at_.store(wake_at, std::memory_order_relaxed);
  pusher_waiting_.store(true, std::memory_order_seq_cst);
  if (tail_.load(std::memory_order_seq_cst) < enough && error() == 0) {
    if (sleeps != nullptr) {
      sleeps->store(sleeps->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    sleep_while(&room_, room, timeout_us);
  }
  pusher_waiting_.store(false, std::memory_order_relaxed);
}

void PacketWriter::wait_until_within(uint64_t bytes, int timeout_us) {
  publish();
  if (next_ - tail_.load(std::memory_order_acquire) <= bytes || error() != 0) return;
  catch_up_waits_.store(catch_up_waits_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  const int64_t deadline = steady_us() + timeout_us;
  for (int64_t left = timeout_us; left > 0; left = deadline - steady_us()) {
    sleep_for_tail(next_ - bytes, next_ - bytes, int(left), nullptr);
    if (next_ - tail_.load(std::memory_order_acquire) <= bytes || error() != 0) return;
  }
}

void PacketWriter::publish() {
  if (next_ == head_.load(std::memory_order_relaxed)) return;
  head_.store(next_, std::memory_order_seq_cst);
  // One wake-up for each sleep: the first to see the writer asleep clears the flag.
  if (writer_waiting_.load(std::memory_order_seq_cst) &&
      writer_waiting_.exchange(false, std::memory_order_seq_cst)) {
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
  }
}

bool PacketWriter::write_held() {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (next_ == head) return error() == 0;
  // The writer only acts on a new head: while it waits with nothing queued, no write of its
  // own can run beside these.
  if (writer_waiting_.load(std::memory_order_seq_cst) &&
      tail_.load(std::memory_order_acquire) == head) {
    for (uint64_t at = head; at != next_;) {
      const uint8_t* packet = nullptr;
      uint32_t length = 0;
      at = record(at, &packet, &length);
      if (packet == nullptr) continue;
      write_one(packet, length);
      written_here_.store(written_here_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    }
    next_ = head;  // never seen by the writer: the space is free again
  } else {
    publish();
  }
  return error() == 0;
}

uint64_t PacketWriter::record(uint64_t at, const uint8_t** packet, uint32_t* length) const {
  const size_t index = size_t(at % ring_bytes_);
  std::memcpy(length, ring_.get() + index, kHeader);
  if (*length == 0) {
    *packet = nullptr;
    return at + (ring_bytes_ - index);  // the end mark
  }
  *packet = ring_.get() + index + kHeader;
  return at + record_size(*length);
}

void PacketWriter::write_one(const uint8_t* packet, uint32_t length) {
  // After a failed write the descriptor is gone: what follows is dropped.
  if (error() != 0) return;
  ssize_t n = ::write(fd_, packet, length);
  if (whole_ && (n >= 0 ? size_t(n) < length : errno == EAGAIN || errno == EINTR)) {
    n = write_rest(packet, length, n > 0 ? size_t(n) : 0);
  }
  const int failure = n < 0 ? errno : 0;
  if (n >= 0) {
    written_.fetch_add(1, std::memory_order_relaxed);
  } else if (failure == EAGAIN || failure == EWOULDBLOCK ||
             (datagrams_ && socket_send_refused_by_host(failure))) {
    refused_.fetch_add(1, std::memory_order_relaxed);
  } else {
    error_.store(failure, std::memory_order_release);
  }
  if (hook_ != nullptr) hook_(hook_arg_, length, n, failure);
}

ssize_t PacketWriter::write_rest(const uint8_t* packet, size_t length, size_t done) {
  const int64_t deadline = steady_ms() + kStreamWaitMs;
  while (done < length) {
    const ssize_t n = ::write(fd_, packet + done, length - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -1;
    const int64_t left = deadline - steady_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd room{fd_, POLLOUT, 0};
    poll(&room, 1, int(left));
  }
  return ssize_t(done);
}

void PacketWriter::run() {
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
      const uint8_t* packet = nullptr;
      uint32_t length = 0;
      tail = record(tail, &packet, &length);
      if (packet != nullptr) write_one(packet, length);
      tail_.store(tail, std::memory_order_seq_cst);
      // One wake-up for each wait, when the room it waits for is there (the writer also gets
      // there after a failed write: what is queued is then passed over).
      if (pusher_waiting_.load(std::memory_order_seq_cst) &&
          tail >= room_at_.load(std::memory_order_relaxed) &&
          pusher_waiting_.exchange(false, std::memory_order_seq_cst)) {
        room_.fetch_add(1, std::memory_order_seq_cst);
        wake_sleeper(&room_);
      }
    }
  }
}

}  // namespace vesk
