// The frame format of the local IPC, the same in both directions: a 4-byte big-endian body
// length, then the body. No magic, version or checksum; frames follow each other back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vesk::platform {

// The largest body on the command line's socket. Both ends keep it (vesk-sdp's buffers are
// sized by it), so that what the daemon sends there always fits what the command line reads.
constexpr size_t kCommandLineBodyMax = 4092;

}  // namespace vesk::platform

namespace vesk::platform::impl {

// The largest body a receiver accepts (4 MiB). The header is read as an unsigned number, so
// every larger value, those with the top bit set included, is refused.
constexpr uint32_t kIpcMaxMessageSize = 4194304;
constexpr size_t kIpcHeaderSize = 4;

// The header: the body length, big-endian.
void ipc_frame_put_length(uint32_t length, uint8_t* header);
uint32_t ipc_frame_length(const uint8_t* header);

// Header and body in one buffer, ready for one write. The sender does not check the receive
// limit; callers keep their messages within it.
std::shared_ptr<std::vector<uint8_t>> ipc_frame_message(std::string_view message);

// Reassembles frames from a byte stream. Its reader asks next() where the following bytes go
// and reports with commit() how many arrived; next() never reaches past the frame in progress,
// so a frame is not read before the previous one has been delivered.
//
// A frame costs no more memory than has arrived of it: a body of up to kKeptBodySize bytes goes
// into a buffer kept from frame to frame, and a larger one into an address range of its own whose
// pages the kernel provides only as the bytes are written into them, released once the next
// frame begins. A header announcing a large body therefore holds nothing before that body comes.
class IpcFrameReader {
 public:
  enum class Step {
    NeedHeader,  // more header bytes are wanted
    NeedBody,    // the header is complete; body bytes are wanted
    Message,     // a whole message is in message() until the next commit
    Oversized,   // the header announced more than the reader's limit; the stream is unusable
  };

  static constexpr size_t kKeptBodySize = 4096;

  // max_body: the largest body taken (kIpcMaxMessageSize at most); a header announcing more is
  // refused as soon as it is complete.
  explicit IpcFrameReader(uint32_t max_body = kIpcMaxMessageSize);
  ~IpcFrameReader();
  IpcFrameReader(const IpcFrameReader&) = delete;
  IpcFrameReader& operator=(const IpcFrameReader&) = delete;

  // Where the next bytes go, and at most how many; never empty while a frame is in progress.
  // Asking after a message ends that message's view.
  uint8_t* next_data();
  size_t next_size() const;
  // Throws std::bad_alloc when no room can be found for an announced body.
  Step commit(size_t received);

  std::string_view message() const { return {reinterpret_cast<const char*>(body_), length_}; }
  // The length the last complete header announced.
  uint32_t announced() const { return length_; }
  // Whether the stream stands between two frames: nothing of a next one has arrived yet.
  bool between_frames() const { return complete_ || (!in_body_ && filled_ == 0); }

 private:
  void begin_frame();
  void hold_body();
  void release_body();

  uint8_t header_[kIpcHeaderSize] = {};
  std::vector<uint8_t> kept_;
  uint8_t* body_;      // kept_'s bytes, or the mapping of a larger body
  size_t mapped_ = 0;  // the size of that mapping (0: none)
  const uint32_t max_body_;
  size_t filled_ = 0;  // bytes of the current header or body received
  bool in_body_ = false;
  bool complete_ = false;  // the last commit delivered a message or refused a header
  uint32_t length_ = 0;
};

}  // namespace vesk::platform::impl
