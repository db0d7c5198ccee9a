#include "platform/posix/vesk_os_datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/posix/vesk_os_socket.h"

namespace {

// Datagrams of one sendmmsg, and the largest one a slot holds: a whole DTLS record at its
// largest. A larger write passes straight through (behind what is queued).
constexpr int kSlots = 64;
constexpr size_t kSlotSize = 16 * 1024 + 512;
// Receive slots of one recvmmsg. With coalescing on, the kernel hands over a run of equal-size
// datagrams of the peer as one (UDP GRO, up to 64 KB), so a slot holds the largest such run;
// a run is served one datagram at a time, as they were sent. Without coalescing each slot holds
// one datagram and 16 per call still keep the calls few beside the per-datagram cost.
constexpr int kInSlots = 16;
constexpr size_t kInSlotSize = 65535;
// One UDP GSO send: the kernel's segment limit, and a total that fits one UDP datagram.
constexpr int kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

struct DatagramBatch {
  int fd = -1;
  bool hold = false;
  bool segmentation = true;
  // Runs of datagrams larger than this go one by one: the kernel segments only runs whose
  // datagrams fit the path MTU whole (larger ones it fragments, one send each).
  uint16_t segment_limit = UINT16_MAX;
  // Queued datagrams: a ring of slots, `out_count` from `out_head` on, in the order written.
  std::unique_ptr<uint8_t[]> out_bytes;
  uint16_t out_length[kSlots]{};
  int out_head = 0;
  int out_count = 0;
  // Received datagrams: slots [in_next, in_count) hold some not yet read, from byte in_offset
  // of slot in_next on; in_unread datagrams in all. in_segment: the datagram size of a
  // coalesced run (0: the slot holds one datagram).
  std::unique_ptr<uint8_t[]> in_bytes;
  mmsghdr in[kInSlots]{};
  iovec in_iov[kInSlots]{};
  alignas(cmsghdr) uint8_t in_control[kInSlots][CMSG_SPACE(sizeof(int))]{};
  uint16_t in_segment[kInSlots]{};
  int in_next = 0;
  int in_count = 0;
  size_t in_offset = 0;
  int in_unread = 0;
  // Bytes of the front datagram not yet taken (0: none taken yet, it is measured when asked).
  size_t front_left = 0;
  // Gated, reads from above get only the pieces of the front datagram passed to them (`passed`
  // bytes, once). A receive error met outside such a read (`receive_error`) goes to the next
  // one, once.
  bool gated = false;
  size_t passed = 0;
  int receive_error = 0;
  // Edits each datagram in place before the session reads it (nullptr: none).
  size_t (*filter)(uint8_t* datagram, size_t length) = nullptr;
  // One flush's messages: a datagram each, or a run of equal size with its segment size.
  mmsghdr out[kSlots]{};
  iovec out_iov[kSlots]{};
  int out_datagrams[kSlots]{};
  alignas(cmsghdr) uint8_t control[kSlots][CMSG_SPACE(sizeof(uint16_t))]{};
  vesk_datagram_batch_counts counts{};

  explicit DatagramBatch(int socket) : fd(socket) {}

  bool allocate() {
    // Left uninitialised: pages that are never used are never touched.
    out_bytes.reset(new (std::nothrow) uint8_t[kSlots * kSlotSize]);
    in_bytes.reset(new (std::nothrow) uint8_t[kInSlots * kInSlotSize]);
    if (!out_bytes || !in_bytes) return false;
    for (int i = 0; i < kInSlots; i++) {
      in_iov[i] = {in_bytes.get() + size_t(i) * kInSlotSize, kInSlotSize};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    return true;
  }

  // One recvmmsg into the slots: the number of slots filled, or what recvmmsg returned.
  int receive() {
    in_next = in_count = 0;
    in_offset = 0;
    in_unread = 0;
    front_left = 0;
    for (int i = 0; i < kInSlots; i++) {
      msghdr& h = in[i].msg_hdr;
      h.msg_flags = 0;
      h.msg_control = in_control[i];
      h.msg_controllen = sizeof(in_control[i]);
    }
    const int n = recvmmsg(fd, in, kInSlots, MSG_DONTWAIT, nullptr);
    counts.receive_calls++;
    if (n <= 0) return n;
    in_count = n;
    for (int i = 0; i < n; i++) {
      in_segment[i] = 0;
      msghdr& h = in[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof(size));
          if (size > 0 && size_t(size) < in[i].msg_len) in_segment[i] = uint16_t(size);
        }
      }
      const size_t length = in[i].msg_len;
      if (in_segment[i] != 0) counts.coalesced_runs++;
      in_unread += in_segment[i] == 0 ? 1 : int((length + in_segment[i] - 1) / in_segment[i]);
    }
    counts.datagrams_received += uint64_t(in_unread);
    return n;
  }

  // What is left of the front datagram not yet read: its bytes and length (in_count > in_next).
  const uint8_t* front(size_t* length) {
    const int i = in_next;
    const size_t offset = in_offset;
    if (front_left == 0) {
      size_t take = in[i].msg_len - offset;
      if (in_segment[i] != 0 && take > in_segment[i]) take = in_segment[i];
      front_left = take;
    }
    *length = front_left;
    return in_bytes.get() + size_t(i) * kInSlotSize + offset;
  }

  // Takes `bytes` of the front datagram (at most what is left of it); once all of it is taken,
  // the next one is the front.
  void take(size_t bytes) {
    size_t length = 0;
    front(&length);  // measured, should nobody have asked yet
    bytes = std::min(bytes, front_left);
    in_offset += bytes;
    front_left -= bytes;
    if (front_left != 0) return;
    in_unread--;
    if (in_offset >= in[in_next].msg_len) {
      in_next++;
      in_offset = 0;
    }
  }

  // Receives when every datagram was read: false when none came (errno says why).
  bool fill() {
    if (in_next < in_count) return true;
    const int n = receive();
    if (n > 0) return true;
    if (n == 0) errno = EAGAIN;
    return false;
  }

  uint8_t* out_slot(int k) { return out_bytes.get() + size_t((out_head + k) % kSlots) * kSlotSize; }
  uint16_t out_size(int k) const { return out_length[(out_head + k) % kSlots]; }

  void pop(int datagrams) {
    out_head = (out_head + datagrams) % kSlots;
    out_count -= datagrams;
  }

  // The datagrams of a run that leaves as one GSO send: equal sizes, the last may be shorter.
  int run_from(int k) const {
    const uint16_t size = out_size(k);
    if (!segmentation || size > segment_limit) return 1;
    size_t total = size;
    int run = 1;
    while (k + run < out_count && run < kMaxSegments) {
      const uint16_t next = out_size(k + run);
      if (next > size || next == 0 || total + next > kMaxSegmentedBytes) break;
      total += next;
      run++;
      if (next < size) break;
    }
    return run;
  }

  // The messages of the queue, from its head; returns their number.
  int build_messages() {
    for (int k = 0; k < out_count; k++) out_iov[k] = {out_slot(k), out_size(k)};
    int messages = 0;
    for (int k = 0; k < out_count; messages++) {
      const int run = run_from(k);
      msghdr& h = out[messages].msg_hdr;
      h = msghdr{};
      h.msg_iov = &out_iov[k];
      h.msg_iovlen = size_t(run);
      if (run > 1) {
        h.msg_control = control[messages];
        h.msg_controllen = sizeof(control[messages]);
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = out_size(k);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
      out_datagrams[messages] = run;
      k += run;
    }
    return messages;
  }

  // Counts and releases the first `messages` messages of the last build, which a send took.
  void sent(int messages) {
    for (int m = 0; m < messages; m++) {
      counts.datagrams_sent += uint64_t(out_datagrams[m]);
      if (out_datagrams[m] > 1) counts.segmented_runs++;
      pop(out_datagrams[m]);
    }
  }

  // A segmented run at the head the kernel refused for its segmentation: false when the error
  // says something else. Segmentation is narrowed or turned off, so the head goes again.
  bool narrow_segmentation(int error) {
    if (out_datagrams[0] <= 1) return false;
    if (error == EMSGSIZE) {
      // Above the path MTU: runs of this size and larger go one by one from now on.
      segment_limit = uint16_t(out_size(0) - 1);
      counts.segmentation_refused++;
      return true;
    }
    if (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT) {
      // No GSO on this route (no checksum offload, an older kernel): every datagram goes on
      // its own from now on.
      segmentation = false;
      counts.segmentation_refused++;
      return true;
    }
    return false;
  }

  enum class Refusal { kSendAgain, kWouldBlock, kFailed };

  // A send of the queue's head that took nothing, and why (`error`).
  Refusal refused(int error) {
    if (error == EINTR) return Refusal::kSendAgain;
    if (error == EAGAIN || error == EWOULDBLOCK) return Refusal::kWouldBlock;
    if (narrow_segmentation(error)) return Refusal::kSendAgain;
    // Refused by the host itself: what that send carried is lost, as a single send would
    // lose it, and the rest goes on. Anything else (a peer that refuses the port:
    // ECONNREFUSED) fails the socket.
    if (socket_send_refused_by_host(error)) {
      counts.datagrams_dropped += uint64_t(out_datagrams[0]);
      pop(out_datagrams[0]);
      return Refusal::kSendAgain;
    }
    counts.datagrams_dropped++;
    pop(1);
    errno = error;
    return Refusal::kFailed;
  }

  int flush() {
    while (out_count > 0) {
      const int messages = build_messages();
      const int n = sendmmsg(fd, out, unsigned(messages), MSG_DONTWAIT);
      counts.send_calls++;
      if (n > 0) {
        sent(n);
        continue;
      }
      const Refusal refusal = refused(n < 0 ? errno : EAGAIN);
      if (refusal == Refusal::kWouldBlock) return 1;
      if (refusal == Refusal::kFailed) return -1;
    }
    out_head = 0;
    return 0;
  }

  // A write behind what is queued.
  bool queue(const char* data, int length) {
    if (out_count == kSlots && flush() < 0) return false;
    if (out_count == kSlots) {
      errno = EAGAIN;
      return false;
    }
    const int k = out_count++;
    out_length[(out_head + k) % kSlots] = uint16_t(length);
    std::memcpy(out_slot(k), data, size_t(length));
    return true;
  }
};

DatagramBatch* batch_of(BIO* bio);

int batch_write(BIO* bio, const char* data, int length) {
  DatagramBatch* b = batch_of(bio);
  BIO_clear_retry_flags(bio);
  if (b == nullptr || length <= 0) return BIO_write(BIO_next(bio), data, length);
  if (size_t(length) <= kSlotSize && (b->hold || b->out_count > 0)) {
    if (!b->queue(data, length)) {
      if (errno == EAGAIN) BIO_set_retry_write(bio);
      return -1;
    }
    // Released: behind what waited, at once.
    if (!b->hold && b->flush() < 0) return -1;
    return length;
  }
  if (b->out_count > 0) {
    const int rc = b->flush();
    if (rc != 0) {
      if (rc > 0) BIO_set_retry_write(bio);
      return -1;
    }
  }
  const int n = BIO_write(BIO_next(bio), data, length);
  BIO_copy_next_retry(bio);
  b->counts.send_calls++;
  if (n > 0) b->counts.datagrams_sent++;
  return n;
}

int batch_read(BIO* bio, char* into, int room) {
  DatagramBatch* b = batch_of(bio);
  BIO_clear_retry_flags(bio);
  if (b == nullptr) return BIO_read(BIO_next(bio), into, room);
  if (b->receive_error != 0) {
    // What the gate's owner met at the socket, for the session to report.
    errno = b->receive_error;
    b->receive_error = 0;
  } else if (b->gated && b->passed == 0) {
    errno = EAGAIN;
  } else {
    while (b->fill()) {
      size_t length = 0;
      const uint8_t* datagram = b->front(&length);
      if (b->gated) length = std::min(length, b->passed);
      b->passed = 0;
      int n = std::min(room, int(length));
      std::memcpy(into, datagram, size_t(n));
      b->take(length);
      if (b->filter != nullptr && n > 0) {
        n = int(b->filter(reinterpret_cast<uint8_t*>(into), size_t(n)));
        if (n == 0 && !b->gated) continue;  // nothing left of it for the session
      }
      return n;
    }
  }
  // The datagram BIO's rule: these wait for the next datagram, anything else is an error.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EPROTO ||
      errno == EINPROGRESS || errno == EALREADY) {
    BIO_set_retry_read(bio);
  }
  return -1;
}

long batch_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  DatagramBatch* b = batch_of(bio);
  if (b != nullptr) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        if (b->out_count > 0) return b->flush() >= 0 ? 1 : 0;
        break;
      case BIO_CTRL_WPENDING:
        return b->out_count;
      case BIO_CTRL_PENDING:
        return b->in_unread;
      default:
        break;
    }
  }
  BIO* next = BIO_next(bio);
  return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

int batch_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int batch_destroy(BIO* bio) {
  auto* b = static_cast<DatagramBatch*>(BIO_get_data(bio));
  if (b != nullptr) b->flush();  // best effort: what the socket takes now
  delete b;
  BIO_set_data(bio, nullptr);
  return 1;
}

int batch_type() {
  static const int type = BIO_get_new_index() | BIO_TYPE_FILTER;
  return type;
}

const BIO_METHOD* batch_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(batch_type(), "datagram batch");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, batch_write);
    BIO_meth_set_read(m, batch_read);
    BIO_meth_set_ctrl(m, batch_ctrl);
    BIO_meth_set_create(m, batch_create);
    BIO_meth_set_destroy(m, batch_destroy);
    return m;
  }();
  return method;
}

// The batch of a filter made here; nullptr for any other BIO.
DatagramBatch* batch_of(BIO* bio) {
  if (bio == nullptr || BIO_method_type(bio) != batch_type()) return nullptr;
  return static_cast<DatagramBatch*>(BIO_get_data(bio));
}

}  // namespace

BIO* vesk_datagram_batch_new(int fd) {
  const BIO_METHOD* method = batch_method();
  if (method == nullptr) return nullptr;
  auto batch = std::unique_ptr<DatagramBatch>(new (std::nothrow) DatagramBatch(fd));
  if (!batch || !batch->allocate()) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, batch.release());
  return bio;
}

void vesk_datagram_batch_hold(BIO* batch, bool hold) {
  if (DatagramBatch* b = batch_of(batch)) b->hold = hold;
}

int vesk_datagram_batch_flush(BIO* batch) {
  DatagramBatch* b = batch_of(batch);
  return b != nullptr ? b->flush() : 0;
}

int vesk_datagram_batch_queued(BIO* batch) {
  DatagramBatch* b = batch_of(batch);
  return b != nullptr ? b->out_count : 0;
}

int vesk_datagram_batch_unread(BIO* batch) {
  DatagramBatch* b = batch_of(batch);
  return b != nullptr ? b->in_unread : 0;
}

bool vesk_datagram_batch_coalesce(BIO* batch) {
  DatagramBatch* b = batch_of(batch);
  int on = 1;
  return b != nullptr && setsockopt(b->fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

void vesk_datagram_batch_discard(BIO* batch) {
  if (DatagramBatch* b = batch_of(batch)) b->pop(b->out_count);
}

void vesk_datagram_batch_segmentation(BIO* batch, bool on) {
  if (DatagramBatch* b = batch_of(batch)) b->segmentation = on;
}

int vesk_datagram_batch_segment_limit(BIO* batch) {
  DatagramBatch* b = batch_of(batch);
  return b != nullptr && b->segmentation ? b->segment_limit : 0;
}

bool vesk_datagram_batch_gate(BIO* batch, bool on) {
  DatagramBatch* b = batch_of(batch);
  if (b == nullptr) return false;
  b->gated = on;
  b->passed = 0;
  return true;
}

void vesk_datagram_batch_filter(BIO* batch, size_t (*filter)(uint8_t* datagram, size_t length)) {
  if (DatagramBatch* b = batch_of(batch)) b->filter = filter;
}

const uint8_t* vesk_datagram_batch_front(BIO* batch, size_t* length) {
  DatagramBatch* b = batch_of(batch);
  *length = 0;
  if (b == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  if (!b->fill()) {
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) b->receive_error = error;
    errno = error;
    return nullptr;
  }
  return b->front(length);
}

void vesk_datagram_batch_take(BIO* batch, size_t bytes) {
  DatagramBatch* b = batch_of(batch);
  if (b != nullptr && b->in_next < b->in_count) b->take(bytes);
}

void vesk_datagram_batch_pass(BIO* batch, size_t bytes) {
  DatagramBatch* b = batch_of(batch);
  if (b != nullptr && b->in_next < b->in_count) b->passed = bytes;
}

vesk_datagram_batch_counts vesk_datagram_batch_counts_of(BIO* batch) {
  DatagramBatch* b = batch_of(batch);
  return b != nullptr ? b->counts : vesk_datagram_batch_counts{};
}
