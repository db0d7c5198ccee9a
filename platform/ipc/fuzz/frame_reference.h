// The fuzz targets' own reading of a frame stream, written straight from the frame format, to
// check the reader against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IpcFraming.h"

namespace vesk::fuzz {

struct FrameReading {
  std::vector<std::string> messages;  // the complete frames, in order
  bool oversized = false;             // the reading ended at a header above the limit
};

inline FrameReading read_frames(std::string_view stream) {
  FrameReading out;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
    uint32_t length =
        (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    if (length > platform::impl::kIpcMaxMessageSize) {
      out.oversized = true;
      break;
    }
    if (stream.size() - at - 4 < length) break;
    out.messages.emplace_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return out;
}

}  // namespace vesk::fuzz
