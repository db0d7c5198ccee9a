// The waiting room of the command channel: the requests that arrived on the callers' sockets (the
// command line's and the UI's), waiting for the service thread, and the thread's wake-up.
//
// Callers take turns by user: the thread serves the oldest waiting request of each user in turn,
// so a member who floods the daemon with requests delays another member by about one request of
// its own, never by its whole backlog. One user's waiting requests are capped in number and bytes;
// past the cap a request is refused, and the connection it came from is closed so that its caller
// hears of it at once. Every descriptor is opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

// One request as it arrived: the packed command, who sent it (the kernel's word, SO_PEERCRED)
// and where its answer goes.
struct caller_request {
  std::string frame;
  uid_t uid = 0;
  int32_t connection = -1;
  int source = 0;  // a reply_source (service-replies.h)
};

class CallerQueue {
 public:
  struct Limits {
    size_t per_user = 512;
    size_t per_user_bytes = 8u << 20;
    size_t total_bytes = 64u << 20;
  };
  CallerQueue() = default;
  explicit CallerQueue(Limits limits) : limits_(limits) {}

  // False when the request is refused: its user's share, or the room of all, is full.
  bool push(caller_request request);
  // The next request to serve: the oldest of the user whose turn it is.
  std::optional<caller_request> pop();
  void clear();
  size_t size() const { return count_; }
  size_t bytes() const { return bytes_; }

 private:
  struct Waiting {
    std::deque<caller_request> requests;
    size_t bytes = 0;
  };
  const Limits limits_{};
  std::map<uid_t, Waiting> waiting_;
  std::deque<uid_t> turns_;  // each user with waiting requests once, next turn first
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Waits without a time limit for the wake-up eventfd and drains it: 0, or a negated errno
// (-EBADF for a negative or invalid descriptor, -EIO for one that failed).
int ipc_wait_for_wake(int wake_fd);

// Wakes the waiter: 1 added to the eventfd. 0 also when a wake-up is already pending, else a
// negated errno.
int ipc_wake(int wake_fd);
