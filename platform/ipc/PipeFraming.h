// Frames on the two command pipes between the daemon and the command-line client. A frame is
// the UI socket's (IpcFraming.h: a 4-byte big-endian body length, then the body), with the body
// limited so that a whole frame fits PIPE_BUF: it then enters the pipe in one atomic write,
// however many processes write at once, and frames never interleave. So wherever the pipe was
// found empty a frame boundary follows; that is where a reader that met a bad length starts
// again. Both ends of the command channel (daemon and command-line client) use this unit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::platform {

// PIPE_BUF on Linux: the largest write the kernel keeps whole.
constexpr size_t kPipeFrameMax = 4096;
constexpr size_t kPipeFrameHeader = 4;
constexpr size_t kPipeBodyMax = kPipeFrameMax - kPipeFrameHeader;  // 4092

// Header and body into out: the frame's length, or -EMSGSIZE for a body over kPipeBodyMax or an
// out buffer too small.
ssize_t ipc_pipe_frame(const void* body, size_t length, uint8_t* out, size_t size);

// One whole frame (header included) in one write: its length; -EAGAIN when a non-blocking pipe
// has no room for all of it (nothing is written); -EIO for a short write; another negated
// errno when the write fails. An interrupted write is retried.
ssize_t ipc_pipe_write_whole(int fd, const uint8_t* frame, size_t length);

// Frames the body and writes it in one write: as ipc_pipe_write_whole, and -EMSGSIZE for a
// body over the limit (nothing is written).
ssize_t ipc_pipe_write_frame(int fd, const void* body, size_t length);

// Reassembles frames from what a pipe delivers. Bytes are taken as they come; a frame is
// complete when its header and body have arrived. A length over kPipeBodyMax, or a frame still
// incomplete when the pipe was found empty, can only come from a writer that does not frame
// (or frames wrongly): what is left up to the moment the pipe is empty is dropped, and reading
// starts again at the next frame boundary.
class PipeFrameReader {
 public:
  struct Pull {
    size_t bytes = 0;      // read by this call
    bool drained = false;  // the pipe was found empty
    bool end = false;      // no writer has the pipe open any more (and it is empty)
    int error = 0;         // errno of a failed read
  };

  // Reads what a non-blocking pipe holds now, at most kPullLimit bytes per call.
  Pull pull(int fd);

  // The same without a descriptor, for callers that read themselves: bytes as they arrived,
  // and the moment the pipe was found empty.
  void feed(const uint8_t* data, size_t length);
  void pipe_empty();

  // The next complete frame's body; false when none is complete. The body stays valid until
  // the next pull or feed.
  bool next(std::string_view* body);

  // Bytes dropped so far while starting again after a bad length or a cut frame.
  uint64_t dropped() const { return dropped_; }

  static constexpr size_t kPullLimit = 65536;

 private:
  // Whether a complete, well-formed frame starts at offset at; its total length in *frame_len.
  bool frame_at(size_t at, size_t* frame_len) const;
  void drop_from(size_t at);

  std::vector<uint8_t> buffer_;
  size_t start_ = 0;         // first byte not yet handed out
  bool discarding_ = false;  // a bad length was met: bytes are dropped until the pipe is empty
  uint64_t dropped_ = 0;
};

}  // namespace vesk::platform
