#include "vesk-worker-pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "VeskContext.h"
#include "platform/posix/vesk_os_thread.h"
#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskapi;

namespace {

// Reads of one flush: writers may keep writing while it drains.
constexpr int kFlushReads = 64;

bool header_is_sane(const internal_msg& msg) {
  return (msg.type == INTERNAL_MSG_LOCAL || msg.type == INTERNAL_MSG_TUNNEL_CMD) &&
         msg.reserved == 0 && msg.length <= MAX_INTERNAL_MSG_LENGTH - INTERNAL_MSG_HEADER_LENGTH;
}

// One read of the pipe behind the kept tail: the bytes read, 0 when nothing was readable, -1
// on a read error (the tail is left as it was).
ssize_t fill_tail(worker_pipe* pipe) {
  std::vector<uint8_t>& tail = pipe->tail;
  const size_t kept = tail.size();
  tail.resize(kept + WORKER_PIPE_READ_SIZE);
  const ssize_t n = ::read(pipe->read_fd.get(), tail.data() + kept, WORKER_PIPE_READ_SIZE);
  tail.resize(kept + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    VLOG_E(&ld, "worker pipe read failed, errno=%d", errno);
    return -1;
  }
  return n > 0 ? n : 0;
}

// Hands the whole records of the tail to fn until it answers false; what is left stays.
int serve_tail(worker_pipe* pipe, const std::function<bool(const internal_msg& msg)>& fn) {
  std::vector<uint8_t>& tail = pipe->tail;
  size_t pos = 0;
  int records = 0;
  bool stopped = false;
  while (!stopped && tail.size() - pos >= INTERNAL_MSG_HEADER_LENGTH) {
    internal_msg msg;
    std::memcpy(&msg, tail.data() + pos, INTERNAL_MSG_HEADER_LENGTH);
    if (!header_is_sane(msg)) {
      // Only a writer outside this unit can put such bytes here; nothing after them can be
      // trusted to start on a record boundary.
      VLOG_E(&ld, "worker pipe holds a malformed record, dropping %zu bytes", tail.size() - pos);
      tail.clear();
      return -1;
    }
    const size_t size = INTERNAL_MSG_HEADER_LENGTH + msg.length;
    if (tail.size() - pos < size) break;  // cut by the read: kept
    std::memcpy(msg.payload, tail.data() + pos + INTERNAL_MSG_HEADER_LENGTH, msg.length);
    pos += size;
    ++records;
    stopped = !fn(msg);
  }
  tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(pos));
  return records;
}

// A record the flush drops: a tunnel command in it was never sent.
bool drop_record(const internal_msg& msg) {
  if (msg.type != INTERNAL_MSG_TUNNEL_CMD || msg.length < sizeof(tunnel_cmd_msg)) return true;
  tunnel_cmd_msg head;
  std::memcpy(&head, msg.payload, sizeof(head));
  VLOG_W(&ld, "dropping tunnel command %d (corr_id=%u) that was never sent", head.command_id,
         head.correlation_id);
  if (head.completion != nullptr) {
    head.completion(head.correlation_id, true, head.completion_arg, nullptr);
  }
  return true;
}

}  // namespace

int32_t internal_msg_kind(const internal_msg& msg) {
  int32_t kind = -1;
  if (msg.type == INTERNAL_MSG_LOCAL && msg.length >= sizeof(kind)) {
    std::memcpy(&kind, msg.payload, sizeof(kind));
  } else if (msg.type == INTERNAL_MSG_TUNNEL_CMD && msg.length >= sizeof(tunnel_cmd_msg)) {
    std::memcpy(&kind, msg.payload + offsetof(tunnel_cmd_msg, command_id), sizeof(kind));
  }
  return kind;
}

int worker_pipe_open(worker_pipe* pipe) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    VLOG_E(&ld, "failed to create worker pipe, errno %d", errno);
    return -ERR_OS;
  }
  pipe->read_fd.reset(fds[0]);
  pipe->write_fd.reset(fds[1]);
  pipe->tail.clear();
  return 0;
}

int createPipe(VeskContext* ctx) {
  const int rc = worker_pipe_open(&ctx->pipe);
  context_update_max_fd(ctx);
  return rc;
}

int worker_pipe_write_record(int write_fd, int32_t type, size_t length, const void* payload) {
  if (INTERNAL_MSG_HEADER_LENGTH + length > MAX_INTERNAL_MSG_LENGTH) return -1;
  internal_msg msg;
  std::memset(&msg, 0, INTERNAL_MSG_HEADER_LENGTH);
  msg.type = type;
  msg.length = length;
  if (length > 0) std::memcpy(msg.payload, payload, length);
  const size_t total = INTERNAL_MSG_HEADER_LENGTH + length;
  // A record is far below PIPE_BUF, so a pipe takes it whole or not at all and records of
  // different writers never interleave.
  const ssize_t n = ::write(write_fd, &msg, total);
  if (n < 0) {
    VLOG_W(&ld, "pipe_write err:%d, errno=%d", static_cast<int>(n), errno);
    return -1;
  }
  if (static_cast<size_t>(n) != total) {
    // Never pad: filler bytes would reach the worker as (part of) a record.
    VLOG_W(&ld, "*** pipe_write wanted to write %zu, but wrote only %d ***", total,
           static_cast<int>(n));
    return -1;
  }
  VLOG_V(&ld, "dispatched internal msg to worker thread pipe, total size=%lu, written=%d",
         static_cast<unsigned long>(total), static_cast<int>(n));
  return 0;
}

int worker_pipe_write_local(int write_fd, int32_t local_type, size_t length, const void* data) {
  if (length + sizeof(int32_t) + INTERNAL_MSG_HEADER_LENGTH > MAX_INTERNAL_MSG_LENGTH) return -1;
  uint8_t buf[MAX_INTERNAL_MSG_LENGTH - INTERNAL_MSG_HEADER_LENGTH];
  if (local_type > LOCAL_MSG_TYPE_LIMIT) {
    VLOG_E(&ld, "*********** dispatch_local_msg_to_worker_thread wrong type! check this!");
  }
  std::memcpy(buf, &local_type, sizeof(local_type));
  if (length > 0) std::memcpy(buf + sizeof(local_type), data, length);
  return worker_pipe_write_record(write_fd, INTERNAL_MSG_LOCAL, length + sizeof(local_type), buf);
}

int worker_pipe_write_tunnel_cmd(int write_fd, const tunnel_cmd_msg& head, const uint8_t* packed) {
  const size_t length = head.packed_length;
  if (length + sizeof(head) + INTERNAL_MSG_HEADER_LENGTH > MAX_INTERNAL_MSG_LENGTH) return -1;
  uint8_t buf[MAX_INTERNAL_MSG_LENGTH - INTERNAL_MSG_HEADER_LENGTH];
  std::memcpy(buf, &head, sizeof(head));
  if (length > 0) std::memcpy(buf + sizeof(head), packed, length);
  return worker_pipe_write_record(write_fd, INTERNAL_MSG_TUNNEL_CMD, sizeof(head) + length, buf);
}

int dispatch_internal_msg_to_worker_thread(VeskContext* ctx, int32_t type, size_t length,
                                           const void* payload) {
  VESK_LIB_ASSERT(&ld, INTERNAL_MSG_HEADER_LENGTH + length <= MAX_INTERNAL_MSG_LENGTH,
                  "internal message too long");
  return worker_pipe_write_record(ctx->pipe.write_fd.get(), type, length, payload);
}

int dispatch_local_msg_to_worker_thread(VeskContext* ctx, int32_t local_type, size_t length,
                                        const void* data) {
  VESK_LIB_ASSERT(&ld,
                  length + sizeof(int32_t) + INTERNAL_MSG_HEADER_LENGTH <= MAX_INTERNAL_MSG_LENGTH,
                  "local message too long");
  return worker_pipe_write_local(ctx->pipe.write_fd.get(), local_type, length, data);
}

int dispatch_tunnel_cmd_to_worker_thread(VeskContext* ctx, const uint8_t* packed, size_t length,
                                         int32_t command_id, uint32_t correlation_id,
                                         uint16_t timeout_sec, tun_cmd_completion completion,
                                         void* completion_arg) {
  VESK_LIB_ASSERT(
      &ld, length + sizeof(tunnel_cmd_msg) + INTERNAL_MSG_HEADER_LENGTH <= MAX_INTERNAL_MSG_LENGTH,
      "tunnel command too long");
  tunnel_cmd_msg head{};
  head.correlation_id = correlation_id;
  head.command_id = command_id;
  head.packed_length = static_cast<uint32_t>(length);
  head.response_timeout_sec = timeout_sec;
  head.completion = completion;
  head.completion_arg = completion_arg;
  return worker_pipe_write_tunnel_cmd(ctx->pipe.write_fd.get(), head, packed);
}

namespace {

int dispatch_with_callback(VeskContext* ctx, worker_callback_fn fn, void* arg) {
  uint8_t data[16];
  std::memcpy(data, &fn, sizeof(fn));
  std::memcpy(data + 8, &arg, sizeof(arg));
  return dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_WITH_CB, sizeof(data), data);
}

}  // namespace

int send_local_msg_with_callback(VeskContext* ctx, worker_callback_fn fn, void* arg,
                                 void (*fallback)()) {
  if (ctx == nullptr) return 0;
  if (context_is_connected(ctx)) return dispatch_with_callback(ctx, fn, arg);
  VLOG_W(&ld, "cannot send local message with callback when disconnected");
  if (fallback != nullptr) fallback();
  return 0;
}

bool dispatch_callback_to_worker_thread(VeskContext* ctx, worker_callback_fn fn, void* arg) {
  if (ctx == nullptr || fn == nullptr || !context_is_connected(ctx)) return false;
  return dispatch_with_callback(ctx, fn, arg) == 0;
}

int worker_pipe_read_records(worker_pipe* pipe,
                             const std::function<bool(const internal_msg& msg)>& fn) {
  // A tail of at least one record's size holds a whole record (or a corrupt header): serve it
  // before reading more, so the tail never grows past one read behind one record.
  if (pipe->tail.size() < MAX_INTERNAL_MSG_LENGTH && fill_tail(pipe) < 0) return -1;
  return serve_tail(pipe, fn);
}

void worker_pipe_flush(worker_pipe* pipe) {
  if (serve_tail(pipe, drop_record) >= 0) {
    for (int i = 0; i < kFlushReads; ++i) {
      const ssize_t n = fill_tail(pipe);
      if (n > 0) VLOG_V(&ld, "read %d bytes from worker read pipe to temp buffer", int(n));
      if (serve_tail(pipe, drop_record) < 0) break;
      if (n < static_cast<ssize_t>(WORKER_PIPE_READ_SIZE)) break;
    }
  }
  pipe->tail.clear();
}

void flush_worker_pipe(VeskContext* ctx) { flush_worker_pipe(&ctx->tunnel); }

bool is_stop_req_from_user(VeskContext* ctx) {
  VLOG_D(&ld, "is_stop_req_from_user - check stop request, clean worker pipe, reset msg queue");
  ctx->tunnel.keepalive_tries = 0;
  bool stop = false;
  worker_pipe_read_records(&ctx->pipe, [&](const internal_msg& msg) {
    if (msg.type != INTERNAL_MSG_LOCAL) return drop_record(msg);
    const int32_t local_type = internal_msg_kind(msg);
    if (local_type == LOCAL_MSG_STOP) {
      VLOG_IN("is_stop_req_from_user", &ld, LOG_LEVEL_DEBUG, "is_stop_req_from_user - stop msg");
      stop = true;
    } else if (local_type == LOCAL_MSG_RESUME) {
      VLOG_IN("is_stop_req_from_user", &ld, LOG_LEVEL_DEBUG,
              "is_stop_req_from_user - device asked to resume (probably exited sleep)");
      stop = true;
    }
    return !stop;  // every other record is discarded
  });
  return stop;
}

namespace {

// Waits on the pipe until the time is over, a stop is requested or a stop or resume record
// arrives. Time comes from the runtime's monotonic clock, which tests may present.
int sleep_until_woken(VeskContext* ctx, int seconds) {
  const uint64_t end = monotonic_ms() + static_cast<uint64_t>(seconds) * 1000u;
  while (true) {
    const uint64_t now = monotonic_ms();
    const int left = now < end ? static_cast<int>(end - now) : 0;
    // poll, not select: the pipe's descriptor may be numbered past what an fd_set holds.
    pollfd pfd{ctx->pipe.read_fd.get(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) continue;  // a signal is no reason to stop sleeping
    if (r < 0) {
      VLOG_I(&ld, "select error! errno=%d", errno);
      ::sleep(static_cast<unsigned>(seconds));
      if (ctx->tunnel.is_interrupted.isStopRequested()) {
        VLOG_I(&ld, "interrupted by user! while sleep - stop waiting and return (a)");
        return 1;
      }
      return 0;
    }
    if (r == 0) {
      VLOG_E(&ld, "vesk_sleep timeout! (good, finished sleep)");
      return 0;
    }
    if (ctx->tunnel.is_interrupted.isStopRequested()) {
      VLOG_I(&ld, "interrupted by user! while sleep - stop waiting and return (b)");
      return 1;
    }
    if (is_stop_req_from_user(ctx)) {
      VLOG_I(&ld, "interrupted by user! while sleep - stop waiting and return (c)");
      return 1;
    }
    if (monotonic_ms() >= end) {
      VLOG_D(&ld, "timeout! (after read unrelated data)");
      return 0;
    }
  }
}

}  // namespace

int vesk_sleep_with_reason(VeskContext* ctx, int seconds, int reason) {
  if (ctx->tunnel.is_interrupted.isStopRequested()) {
    VLOG_I(&ld, "vesk_sleep: user interrupted before entering to sleep, return");
    return 1;
  }
  VLOG_I(&ld, "vesk_sleep: call flush_worker_pipe");
  flush_worker_pipe(ctx);
  const uint64_t start_ms = context_time_measure_now_ms(&ctx->time_measure);
  VLOG_I(&ld, "vesk_sleep: prepare to sleep %d seconds", seconds);
  const int result = sleep_until_woken(ctx, seconds);
  context_time_measure_add_since_ms(&ctx->time_measure, reason, start_ms);
  return result;
}
