#include "IpcFraming.h"

#include <cstring>

namespace vesk::platform::impl {

std::shared_ptr<std::vector<uint8_t>> ipc_frame_message(std::string_view message) {
  auto frame = std::make_shared<std::vector<uint8_t>>(kIpcHeaderSize + message.size());
  auto length = static_cast<uint32_t>(message.size());
  uint8_t* out = frame->data();
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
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
    length_ = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) |
              (uint32_t{header_[2]} << 8) | uint32_t{header_[3]};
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
