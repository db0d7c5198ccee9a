#include "IpcFraming.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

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

IpcFrameReader::IpcFrameReader(uint32_t max_body)
    : kept_(kKeptBodySize),
      body_(kept_.data()),
      max_body_(max_body < kIpcMaxMessageSize ? max_body : kIpcMaxMessageSize) {}

IpcFrameReader::~IpcFrameReader() { release_body(); }

// A body larger than the kept buffer gets pages of its own, reserved but not yet backed: the
// kernel backs each page when the first byte lands in it.
void IpcFrameReader::hold_body() {
  if (length_ <= kept_.size()) {
    body_ = kept_.data();
    return;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  const size_t size = (size_t{length_} + unit - 1) / unit * unit;
  void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  body_ = static_cast<uint8_t*>(room);
  mapped_ = size;
}

void IpcFrameReader::release_body() {
  if (mapped_ != 0) ::munmap(body_, mapped_);
  mapped_ = 0;
  body_ = kept_.data();
}

void IpcFrameReader::begin_frame() {
  release_body();
  filled_ = 0;
  in_body_ = false;
  complete_ = false;
}

uint8_t* IpcFrameReader::next_data() {
  if (complete_) begin_frame();
  return in_body_ ? body_ + filled_ : header_ + filled_;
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
    if (length_ > max_body_) {
      complete_ = true;
      return Step::Oversized;
    }
    hold_body();
    in_body_ = true;
    filled_ = 0;
  }
  if (filled_ < length_) return Step::NeedBody;
  complete_ = true;
  return Step::Message;
}

}  // namespace vesk::platform::impl
