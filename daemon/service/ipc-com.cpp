#include "ipc-com.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "PipeFraming.h"
#include "platform-paths.h"
#include "service-log-modules.h"

static log_desc* const ld = &ld_ipccom;

using vesk::platform::ipc_pipe_frame;
using vesk::platform::ipc_pipe_write_whole;
using vesk::platform::kPipeFrameHeader;

namespace {

char g_reply_path[kIpcPipePathSize] = "/var/run/vesk-sdp.i";
char g_request_path[kIpcPipePathSize] = "/var/run/vesk-sdp.o";

}  // namespace

void ipc_init_paths() {
  const char* run_dir = platform_run_dir();
  std::snprintf(g_reply_path, sizeof(g_reply_path), "%s/vesk-sdp.i", run_dir);
  std::snprintf(g_request_path, sizeof(g_request_path), "%s/vesk-sdp.o", run_dir);
}

const char* ipc_pipe_path(int kind) {
  return kind == IPC_PIPE_REQUEST ? g_request_path : g_reply_path;
}

int ipc_start(int kind, int flags, bool debug, bool recreate) {
  const char* path = ipc_pipe_path(kind);
  VLOG_V(ld, "creating i/o fifo (%s)", path);
  if (recreate) {
    struct stat st{};
    if (::lstat(path, &st) == 0) {
      if (::unlink(path) != 0) VLOG_E(ld, "unlink failed");
    } else if (errno != ENOENT) {
      VLOG_E(ld, "stat failed");
    }
  }
  const mode_t mode = debug ? 0666 : 0660;
  const int made = ::mkfifo(path, mode);
  VLOG_V(ld, "creating fifo \"%s\", (%d)%d", path, made, made == 0 ? 0 : errno);

  const int fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    VLOG_E(ld, "error opening fifo \"%s\" for input! (%d)", path, errno);
    return -1;
  }
  // Whatever was there before (a file put in place of the pipe between the steps above) is
  // refused: only a pipe is ever read or written.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    VLOG_E(ld, "error opening fifo \"%s\" for input! (%d)", path, ENXIO);
    ::close(fd);
    return -1;
  }
  if (recreate && !debug && !platform_is_igel()) {
    const group* client_group = ::getgrnam(kClientGroupName);
    if (client_group == nullptr) {
      VLOG_E(ld, "getgrnam(%s) failed (%d)", kClientGroupName, errno);
    } else if (::fchown(fd, static_cast<uid_t>(-1), client_group->gr_gid) != 0) {
      VLOG_E(ld, "chown fifo \"%s\" to %s failed (%d)", path, kClientGroupName, errno);
    }
  }
  // Set on the descriptor, so the umask does not matter.
  if (::fchmod(fd, mode) != 0) VLOG_E(ld, "chmod fifo \"%s\" failed (%d)", path, errno);
  VLOG_D(ld, "Succeeded to open pipe: %d", fd);
  return fd;
}

void ipc_close(int fd) {
  if (fd > 0) ::close(fd);
}

namespace {

// The failure a poll result carries for one descriptor, or 0.
int poll_failure(short revents) {
  if (revents & POLLNVAL) return -EBADF;
  if (revents & POLLERR) return -EIO;
  if ((revents & POLLHUP) && !(revents & POLLIN)) return -EPIPE;
  return 0;
}

}  // namespace

int ipc_wait_for_request(int request_fd, int wake_fd, int reply_fd) {
  if (request_fd < 0 || wake_fd < 0) return -EBADF;
  pollfd fds[3] = {{request_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {reply_fd, POLLOUT, 0}};
  const nfds_t count = reply_fd >= 0 ? 3 : 2;
  for (;;) {
    if (::poll(fds, count, -1) >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == ENOMEM) {
      VLOG_E(ld, "Transient service IPC wait failure (%d); retrying", err);
      ::sleep(1);
      continue;
    }
    return -err;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (const int failure = poll_failure(fds[i].revents)) return failure;
  }
  int result = (fds[0].revents & POLLIN) ? IPC_WAIT_REQUEST : 0;
  if (count == 3 && (fds[2].revents & POLLOUT)) result |= IPC_WAIT_REPLY_ROOM;
  if (!(fds[1].revents & POLLIN)) return result;
  for (;;) {
    eventfd_t value = 0;
    if (::eventfd_read(wake_fd, &value) == 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return -errno;
  }
  return result | IPC_WAIT_WAKE;
}

int ipc_wake(int wake_fd) {
  for (;;) {
    if (::eventfd_write(wake_fd, 1) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -errno;
  }
}

void PipeReplyQueue::attach(int fd, std::function<void()> on_waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  on_waiting_ = std::move(on_waiting);
  waiting_.clear();
  dropped_in_episode_ = 0;
}

void PipeReplyQueue::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = -1;
  on_waiting_ = nullptr;
  waiting_.clear();
  dropped_in_episode_ = 0;
}

bool PipeReplyQueue::flush_locked() {
  while (!waiting_.empty()) {
    const std::vector<uint8_t>& frame = waiting_.front();
    const ssize_t n = ipc_pipe_write_whole(fd_, frame.data(), frame.size());
    if (n == -EAGAIN) return false;
    if (n < 0) {
      VLOG_E(ld, "Failed writing queued reply: (%d) %s", static_cast<int>(-n),
             strerror(static_cast<int>(-n)));
    }
    waiting_.pop_front();
  }
  if (dropped_in_episode_ > 0) {
    VLOG_W(ld, "Reply pipe has room again; %llu unread replies were dropped",
           static_cast<unsigned long long>(dropped_in_episode_));
    dropped_in_episode_ = 0;
  }
  return true;
}

ssize_t PipeReplyQueue::send(const void* body, size_t length) {
  std::vector<uint8_t> frame(kPipeFrameHeader + length);
  const ssize_t n = ipc_pipe_frame(body, length, frame.data(), frame.size());
  if (n < 0) return n;
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return -EBADF;
    // Frames that wait go first: replies keep their order.
    if (waiting_.empty() || flush_locked()) {
      const ssize_t written = ipc_pipe_write_whole(fd_, frame.data(), frame.size());
      if (written != -EAGAIN) return written;
    }
    if (waiting_.size() >= max_waiting_) {
      if (dropped_in_episode_ == 0) VLOG_W(ld, "Reply pipe full and unread; dropping the oldest replies");
      waiting_.pop_front();
      ++dropped_;
      ++dropped_in_episode_;
    }
    if (waiting_.empty()) wake = on_waiting_;
    waiting_.push_back(std::move(frame));
  }
  if (wake) wake();
  return n;
}

bool PipeReplyQueue::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    waiting_.clear();
    return true;
  }
  return flush_locked();
}

bool PipeReplyQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !waiting_.empty();
}

uint64_t PipeReplyQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}
