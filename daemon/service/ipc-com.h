// The two named pipes of the command channel in the platform run directory: "vesk-sdp.o"
// carries requests from the command-line client to the daemon, "vesk-sdp.i" replies and
// notifications back. The daemon creates both (group "vesk-client", mode 0660; 0666 in debug
// mode), opens both ends of each so that it never sees end of file or a broken pipe, and waits
// for a request or a wake-up of its service thread. Both directions carry the frames of
// platform/ipc's PipeFraming.h. Every descriptor is opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

enum ipc_pipe_kind : int {
  IPC_PIPE_REPLY = 0,    // "vesk-sdp.i": the daemon writes, the client reads
  IPC_PIPE_REQUEST = 1,  // "vesk-sdp.o": the client writes, the daemon reads
};

constexpr size_t kIpcPipePathSize = 256;

// Bits of ipc_wait_for_request's result.
constexpr int IPC_WAIT_REQUEST = 1;     // the request pipe is readable
constexpr int IPC_WAIT_WAKE = 2;        // the wake-up descriptor fired (it has been drained)
constexpr int IPC_WAIT_REPLY_ROOM = 4;  // the reply pipe takes writes again

// Fills both paths from the run directory; until then they are "/var/run/vesk-sdp.i" and
// "/var/run/vesk-sdp.o".
void ipc_init_paths();
const char* ipc_pipe_path(int kind);

// Opens the pipe of that kind with the open flags (close-on-exec and no-follow added), creating
// it first with recreate (a stale pipe or file is removed). A descriptor, or -1 when the pipe
// could not be opened or what stands at the path is not a pipe. Group and mode are set on the
// open descriptor.
int ipc_start(int kind, int flags, bool debug, bool recreate);
// Closes descriptors above 0; 0 and negative values are left alone.
void ipc_close(int fd);

// Waits without a time limit for the request pipe or the wake-up eventfd, and for room in the
// reply pipe when reply_fd is given (the daemon passes it while replies wait to be written).
// The IPC_WAIT_* bits, or a negated errno: -EBADF for a negative or invalid descriptor, -EIO
// for one that failed, -EPIPE for one hung up.
int ipc_wait_for_request(int request_fd, int wake_fd, int reply_fd = -1);

// Wakes the waiter: 1 added to the eventfd. 0 also when a wake-up is already pending, else a
// negated errno.
int ipc_wake(int wake_fd);

// The daemon's end of the reply pipe, which must never block: the pipe is opened non-blocking,
// and a frame that finds it full waits in a bounded queue that is written out, oldest first,
// once the pipe has room again (flush). Past the bound the oldest waiting frame is dropped, so
// a client that starts reading gets the newest replies. Any thread may send.
class PipeReplyQueue {
 public:
  explicit PipeReplyQueue(size_t max_waiting = 64) : max_waiting_(max_waiting) {}

  // The pipe's write end, and what to call when frames start waiting (the service thread's
  // wake-up, so that its next wait also watches the pipe for room).
  void attach(int fd, std::function<void()> on_waiting);
  // Forgets the descriptor and every waiting frame.
  void detach();

  // The frame's length when it was written or queued; -EMSGSIZE for a body over the limit,
  // -EBADF without a pipe, another negated errno when the write failed.
  ssize_t send(const void* body, size_t length);
  // Writes waiting frames until the pipe is full again; true when none waits any more.
  bool flush();
  bool waiting() const;
  uint64_t dropped() const;

 private:
  bool flush_locked();

  const size_t max_waiting_;
  mutable std::mutex mutex_;  // guards everything below
  int fd_ = -1;
  std::function<void()> on_waiting_;
  std::deque<std::vector<uint8_t>> waiting_;  // whole frames
  uint64_t dropped_ = 0;
  uint64_t dropped_in_episode_ = 0;  // since the queue was last empty
};
