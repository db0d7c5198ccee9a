#include "IpcFraming.h"

#include <cstring>

namespace vesk::platform::impl {

void ipc_frame_put_length(uint32_t length, uint8_t* header) {
  header[0] = static_cast<uint8_t>(length >> 24);
  header[1] = static_cast<uint8_t>(length >> 16);
  header[2] = static_cast<uint8_t>(length >> 8);
  header[3] = static_cast<uint8_t>(length);
}

uint32_t ipc_frame_length(const uint8_t* header) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
         uint32_t{header[3]};
}

std::shared_ptr<std::vector<uint8_t>> ipc_frame_message(std::string_view message) {
  auto frame = std::make_shared<std::vector<uint8_t>>(kIpcHeaderSize + message.size());
  uint8_t* out = frame->data();
  ipc_frame_put_length(static_cast<uint32_t>(message.size()), out);
  if (!message.empty()) std::memcpy(out + kIpcHeaderSize, message.data(), message.size());
  return frame;
}

void IpcFrameReader::begin_frame() {
  filled_ = 0;
  in_body_ = false;
  complete_ = false;
}

uint8_t* IpcFrameReader::next_data() {
  if (complete_) begin_frame();
  return in_body_ ? body_.data() + filled_ : header_ + filled_;
}

size_t IpcFrameReader::next_size() const {
  if (complete_) return kIpcHeaderSize;
  return in_body_ ? length_ - filled_ : kIpcHeaderSize - filled_;
}

IpcFrameReader::Step IpcFrameReader::commit(size_t received) {
  if (complete_) begin_frame();
  filled_ += received;
  if (!in_body_) {
    if (filled_ < kIpcHeaderSize) return Step::NeedHeader;
    length_ = ipc_frame_length(header_);
    if (length_ > kIpcMaxMessageSize) {
      complete_ = true;
      return Step::Oversized;
    }
    in_body_ = true;
    filled_ = 0;
    body_.resize(length_);
  }
  if (filled_ < length_) return Step::NeedBody;
  complete_ = true;
  return Step::Message;
}

}  // namespace vesk::platform::impl
