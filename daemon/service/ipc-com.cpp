/*
 * Queues requests per user and hands them out in turn, and wraps an eventfd as a wake signal.
 * turns_ names each uid with waiting requests once, and count_ and bytes_ total all the queues, so
 * push, pop and clear change them together. No lock is taken here: calls on one CallerQueue must
 * not overlap.
 */
#include "ipc-com.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "service-log-modules.h"

static log_desc* const ld = &ld_ipccom;

bool CallerQueue::push(caller_request request) {
  const size_t length = request.frame.size();
  Waiting& mine = waiting_[request.uid];
  if (mine.requests.size() >= limits_.per_user || mine.bytes + length > limits_.per_user_bytes ||
      bytes_ + length > limits_.total_bytes) {
    // The lookup above may have just created this entry; a refusal leaves none behind.
    if (mine.requests.empty()) waiting_.erase(request.uid);
    return false;
  }
  // Only a user's first waiting request adds a turn: pushed as A1, A2, B1, they pop as A1, B1, A2.
  if (mine.requests.empty()) turns_.push_back(request.uid);
  mine.bytes += length;
  mine.requests.push_back(std::move(request));
  ++count_;
  bytes_ += length;
  return true;
}

std::optional<caller_request> CallerQueue::pop() {
  if (turns_.empty()) return std::nullopt;
  const uid_t uid = turns_.front();
  turns_.pop_front();
  const auto found = waiting_.find(uid);
  if (found == waiting_.end() || found->second.requests.empty()) return pop();
  Waiting& mine = found->second;
  caller_request next = std::move(mine.requests.front());
  mine.requests.pop_front();
  mine.bytes -= next.frame.size();
  --count_;
  bytes_ -= next.frame.size();
  // The user's next request waits for every other user's turn.
  if (mine.requests.empty()) {
    waiting_.erase(found);
  } else {
    turns_.push_back(uid);
  }
  return next;
}

void CallerQueue::clear() {
  waiting_.clear();
  turns_.clear();
  count_ = 0;
  bytes_ = 0;
}

int ipc_wait_for_wake(int wake_fd) {
  if (wake_fd < 0) return -EBADF;
  pollfd fds[1] = {{wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 1, -1) >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == ENOMEM) {
      VLOG_E(ld, "Transient service IPC wait failure (%d); retrying", err);
      ::sleep(1);
      continue;
    }
    return -err;
  }
  if (fds[0].revents & POLLNVAL) return -EBADF;
  if (fds[0].revents & (POLLERR | POLLHUP)) return -EIO;
  // Reads until EAGAIN, so wake_fd must be non-blocking; several wakes merge into one return.
  for (;;) {
    eventfd_t value = 0;
    if (::eventfd_read(wake_fd, &value) == 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -errno;
  }
}

int ipc_wake(int wake_fd) {
  for (;;) {
    if (::eventfd_write(wake_fd, 1) == 0) return 0;
    if (errno == EINTR) continue;
    // The counter is full, so a wake is already pending.
    if (errno == EAGAIN) return 0;
    return -errno;
  }
}
