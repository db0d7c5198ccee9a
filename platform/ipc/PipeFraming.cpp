#include "PipeFraming.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IpcFraming.h"

namespace vesk::platform {

using impl::ipc_frame_length;
using impl::ipc_frame_put_length;

static_assert(kPipeFrameHeader == impl::kIpcHeaderSize);

ssize_t ipc_pipe_frame(const void* body, size_t length, uint8_t* out, size_t size) {
  if (length > kPipeBodyMax || size < kPipeFrameHeader + length) return -EMSGSIZE;
  ipc_frame_put_length(static_cast<uint32_t>(length), out);
  if (length > 0) std::memcpy(out + kPipeFrameHeader, body, length);
  return static_cast<ssize_t>(kPipeFrameHeader + length);
}

ssize_t ipc_pipe_write_whole(int fd, const uint8_t* frame, size_t length) {
  for (;;) {
    const ssize_t n = ::write(fd, frame, length);
    if (n >= 0) return n == static_cast<ssize_t>(length) ? n : -EIO;
    if (errno != EINTR) return -errno;
  }
}

ssize_t ipc_pipe_write_frame(int fd, const void* body, size_t length) {
  uint8_t frame[kPipeFrameMax];
  const ssize_t n = ipc_pipe_frame(body, length, frame, sizeof(frame));
  if (n < 0) return n;
  return ipc_pipe_write_whole(fd, frame, static_cast<size_t>(n));
}

PipeFrameReader::Pull PipeFrameReader::pull(int fd) {
  Pull result;
  uint8_t chunk[8192];
  while (result.bytes < kPullLimit) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      feed(chunk, static_cast<size_t>(n));
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      result.end = true;
      pipe_empty();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      result.drained = true;
      pipe_empty();
    } else {
      result.error = errno;
    }
    break;
  }
  return result;
}

void PipeFrameReader::feed(const uint8_t* data, size_t length) {
  if (discarding_) {
    dropped_ += length;
    return;
  }
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + length);
}

bool PipeFrameReader::frame_at(size_t at, size_t* frame_len) const {
  if (buffer_.size() - at < kPipeFrameHeader) return false;
  const uint32_t length = ipc_frame_length(buffer_.data() + at);
  if (length > kPipeBodyMax) return false;
  if (buffer_.size() - at < kPipeFrameHeader + length) return false;
  *frame_len = kPipeFrameHeader + length;
  return true;
}

void PipeFrameReader::drop_from(size_t at) {
  const size_t dropped = buffer_.size() - at;
  if (dropped == 0) return;
  dropped_ += dropped;
  buffer_.resize(at);
}

void PipeFrameReader::pipe_empty() {
  // Every frame written so far has arrived whole: what follows the last whole frame is the
  // remains of a writer that does not frame.
  size_t at = start_;
  size_t frame_len = 0;
  while (frame_at(at, &frame_len)) at += frame_len;
  drop_from(at);
  discarding_ = false;
}

bool PipeFrameReader::next(std::string_view* body) {
  if (buffer_.size() - start_ < kPipeFrameHeader) return false;
  const uint32_t length = ipc_frame_length(buffer_.data() + start_);
  if (length > kPipeBodyMax) {
    drop_from(start_);
    discarding_ = true;
    return false;
  }
  if (buffer_.size() - start_ < kPipeFrameHeader + length) return false;
  *body = std::string_view(reinterpret_cast<const char*>(buffer_.data() + start_ + kPipeFrameHeader),
                           length);
  start_ += kPipeFrameHeader + length;
  return true;
}

}  // namespace vesk::platform
