// A byte stream as it arrives on a local IPC socket, read in pieces of every size: the first
// input byte seeds the piece sizes, the rest is the stream. The reader must give exactly the
// messages a straight reading of the stream gives, refuse the same oversized header, and never
// ask for bytes beyond the frame in progress.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "IpcFraming.h"
#include "frame_reference.h"
#include "fuzz_support.h"

using vesk::platform::impl::IpcFrameReader;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0] | 1u;
  std::string_view stream = vesk::fuzz::as_text(data + 1, size - 1);
  vesk::fuzz::FrameReading expected = vesk::fuzz::read_frames(stream);

  IpcFrameReader reader;
  vesk::fuzz::FrameReading got;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 300;
    uint8_t* into = reader.next_data();
    size_t room = reader.next_size();
    if (room == 0 && reader.announced() != 0) std::abort();
    size_t n = std::min({piece, room, stream.size() - at});
    if (n > 0) std::memcpy(into, stream.data() + at, n);
    at += n;
    IpcFrameReader::Step step = reader.commit(n);
    if (step == IpcFrameReader::Step::Message) got.messages.emplace_back(reader.message());
    if (step == IpcFrameReader::Step::Oversized) {
      got.oversized = true;
      break;
    }
  }
  if (got.messages != expected.messages || got.oversized != expected.oversized) std::abort();
  return 0;
}
