#include "vesk-worker-pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "VeskContext.h"
#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskapi;

int createPipe(VeskContext* ctx) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    VLOG_E(&ld, "failed to create worker pipe, errno %d", errno);
    return -ERR_OS;
  }
  ctx->pipe.read_fd = fds[0];
  ctx->pipe.write_fd = fds[1];
  ctx->pipe.tail.clear();
  context_update_max_fd(ctx);
  return 0;
}

void worker_pipe_close(VeskContext* ctx) {
  if (ctx->pipe.read_fd >= 0) ::close(ctx->pipe.read_fd);
  if (ctx->pipe.write_fd >= 0) ::close(ctx->pipe.write_fd);
  ctx->pipe.read_fd = ctx->pipe.write_fd = -1;
  ctx->pipe.tail.clear();
  context_update_max_fd(ctx);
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

int dispatch_internal_msg_to_worker_thread(VeskContext* ctx, int32_t type, size_t length,
                                           const void* payload) {
  VESK_LIB_ASSERT(&ld, INTERNAL_MSG_HEADER_LENGTH + length <= MAX_INTERNAL_MSG_LENGTH,
                  "internal message too long");
  return worker_pipe_write_record(ctx->pipe.write_fd, type, length, payload);
}

int dispatch_local_msg_to_worker_thread(VeskContext* ctx, int32_t local_type, size_t length,
                                        const void* data) {
  VESK_LIB_ASSERT(&ld,
                  length + sizeof(int32_t) + INTERNAL_MSG_HEADER_LENGTH <= MAX_INTERNAL_MSG_LENGTH,
                  "local message too long");
  return worker_pipe_write_local(ctx->pipe.write_fd, local_type, length, data);
}

int dispatch_tunnel_cmd_to_worker_thread(VeskContext* ctx, const uint8_t* packed, size_t length,
                                         int32_t command_id, uint32_t correlation_id,
                                         uint16_t timeout_sec, tun_cmd_completion completion,
                                         void* completion_arg) {
  VESK_LIB_ASSERT(
      &ld, length + sizeof(tunnel_cmd_msg) + INTERNAL_MSG_HEADER_LENGTH <= MAX_INTERNAL_MSG_LENGTH,
      "tunnel command too long");
  uint8_t buf[MAX_INTERNAL_MSG_LENGTH] = {};
  tunnel_cmd_msg head{};
  head.correlation_id = correlation_id;
  head.command_id = command_id;
  head.packed_length = static_cast<uint32_t>(length);
  head.response_timeout_sec = timeout_sec;
  head.completion = completion;
  head.completion_arg = completion_arg;
  std::memcpy(buf, &head, sizeof(head));
  if (length > 0) std::memcpy(buf + sizeof(head), packed, length);
  return dispatch_internal_msg_to_worker_thread(ctx, INTERNAL_MSG_TUNNEL_CMD, sizeof(head) + length,
                                                buf);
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

uint32_t make_correlation_id() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<uint32_t>((now.tv_sec % 64) * 1000000 + now.tv_usec);
}

int worker_pipe_read_records(VeskContext* ctx,
                             const std::function<bool(const internal_msg& msg)>& fn) {
  std::vector<uint8_t>& tail = ctx->pipe.tail;
  // A kept tail is less than one record, so one record plus one read always fits.
  uint8_t buf[MAX_INTERNAL_MSG_LENGTH + WORKER_PIPE_READ_SIZE];
  const size_t kept = tail.size();
  if (kept > 0) std::memcpy(buf, tail.data(), kept);
  const ssize_t n = ::read(ctx->pipe.read_fd, buf + kept, WORKER_PIPE_READ_SIZE);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    VLOG_E(&ld, "worker pipe read failed, errno=%d", errno);
    return -1;
  }
  const size_t total = kept + (n > 0 ? static_cast<size_t>(n) : 0);
  size_t pos = 0;
  int records = 0;
  bool stopped = false;
  while (!stopped && total - pos >= INTERNAL_MSG_HEADER_LENGTH) {
    internal_msg msg;
    std::memcpy(&msg, buf + pos, INTERNAL_MSG_HEADER_LENGTH);
    const bool sane = (msg.type == INTERNAL_MSG_LOCAL || msg.type == INTERNAL_MSG_TUNNEL_CMD) &&
                      msg.reserved == 0 &&
                      msg.length <= MAX_INTERNAL_MSG_LENGTH - INTERNAL_MSG_HEADER_LENGTH;
    if (!sane) {
      // Only a writer outside this unit can put such bytes here; nothing after them can be
      // trusted to start on a record boundary.
      VLOG_E(&ld, "worker pipe holds a malformed record, dropping %zu bytes", total - pos);
      tail.clear();
      return -1;
    }
    const size_t size = INTERNAL_MSG_HEADER_LENGTH + msg.length;
    if (total - pos < size) break;  // cut by the read: kept below
    std::memcpy(msg.payload, buf + pos + INTERNAL_MSG_HEADER_LENGTH, msg.length);
    pos += size;
    ++records;
    stopped = !fn(msg);
  }
  if (stopped) {
    tail.clear();
  } else {
    tail.assign(buf + pos, buf + total);
  }
  return records;
}

void flush_worker_pipe(VeskContext* ctx) {
  uint8_t buf[WORKER_PIPE_READ_SIZE];
  // Bounded: writers may keep writing while we drain.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::read(ctx->pipe.read_fd, buf, sizeof(buf));
    if (n <= 0) break;
  }
  ctx->pipe.tail.clear();
  ctx->keepalive_counter = 0;
}

bool is_stop_req_from_user(VeskContext* ctx) {
  VLOG_D(&ld, "is_stop_req_from_user - check stop request, clean worker pipe, reset msg queue");
  ctx->keepalive_counter = 0;
  bool stop = false;
  worker_pipe_read_records(ctx, [&](const internal_msg& msg) {
    if (msg.type != INTERNAL_MSG_LOCAL || msg.length < sizeof(int32_t)) return true;
    int32_t local_type;
    std::memcpy(&local_type, msg.payload, sizeof(local_type));
    if (local_type == LOCAL_MSG_STOP) {
      VLOG_D(&ld, "is_stop_req_from_user - stop msg");
      stop = true;
    } else if (local_type == LOCAL_MSG_RESUME) {
      VLOG_D(&ld, "is_stop_req_from_user - device asked to resume (probably exited sleep)");
      stop = true;
    }
    return !stop;  // every other record is discarded
  });
  return stop;
}

namespace {

int sleep_until_woken(VeskContext* ctx, int seconds) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::seconds(seconds);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    // poll, not select: the pipe's descriptor may be numbered past what an fd_set holds.
    pollfd pfd{ctx->pipe.read_fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0 && errno == EINTR) continue;  // a signal is no reason to stop sleeping
    if (r < 0) {
      VLOG_I(&ld, "select error! errno=%d", errno);
      ::sleep(static_cast<unsigned>(seconds));
      if (ctx->is_interrupted.isStopRequested()) {
        VLOG_I(&ld, "interrupted by user! while sleep - stop waiting and return (a)");
        return 1;
      }
      return 0;
    }
    if (r == 0) {
      VLOG_E(&ld, "vesk_sleep timeout! (good, finished sleep)");
      return 0;
    }
    if (ctx->is_interrupted.isStopRequested()) {
      VLOG_I(&ld, "interrupted by user! while sleep - stop waiting and return (b)");
      return 1;
    }
    if (is_stop_req_from_user(ctx)) {
      VLOG_I(&ld, "interrupted by user! while sleep - stop waiting and return (c)");
      return 1;
    }
    if (clock::now() >= end) {
      VLOG_D(&ld, "timeout! (after read unrelated data)");
      return 0;
    }
  }
}

}  // namespace

int vesk_sleep_with_reason(VeskContext* ctx, int seconds, int reason) {
  if (ctx->is_interrupted.isStopRequested()) {
    VLOG_I(&ld, "vesk_sleep: user interrupted before entering to sleep, return");
    return 1;
  }
  VLOG_I(&ld, "vesk_sleep: call flush_worker_pipe");
  flush_worker_pipe(ctx);
  VLOG_I(&ld, "vesk_sleep: prepare to sleep %d seconds", seconds);
  const uint64_t start_ms = context_time_measure_now_ms(&ctx->time_measure);
  const int result = sleep_until_woken(ctx, seconds);
  context_time_measure_add_since_ms(&ctx->time_measure, reason, start_ms);
  return result;
}
