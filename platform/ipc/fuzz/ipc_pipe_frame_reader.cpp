// Bytes as the command pipes deliver them, fed in pieces of every size with the pipe found
// empty now and then: the first input byte seeds the piece sizes and the empty points, the rest
// is the stream. No body ever exceeds the pipe limit; a stream of well-formed frames, found
// empty only at frame boundaries, gives exactly its frames; and after any garbage the reader
// takes the well-formed frames written after the next empty point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "PipeFraming.h"
#include "frame_reference.h"
#include "fuzz_support.h"

using vesk::platform::kPipeBodyMax;
using vesk::platform::PipeFrameReader;

namespace {

void drain(PipeFrameReader& reader, std::vector<std::string>* out) {
  std::string_view body;
  while (reader.next(&body)) {
    if (body.size() > kPipeBodyMax) std::abort();
    out->emplace_back(body);
  }
}

std::string frame_of(std::string_view body) {
  std::string f(4, '\0');
  f[0] = static_cast<char>(body.size() >> 24);
  f[1] = static_cast<char>(body.size() >> 16);
  f[2] = static_cast<char>(body.size() >> 8);
  f[3] = static_cast<char>(body.size());
  f.append(body);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0] | 1u;
  std::string_view stream = vesk::fuzz::as_text(data + 1, size - 1);

  // Arbitrary bytes, in arbitrary pieces, with arbitrary empty points.
  PipeFrameReader reader;
  std::vector<std::string> got;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 300;
    if (piece > stream.size() - at) piece = stream.size() - at;
    reader.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), piece);
    at += piece;
    drain(reader, &got);
    if ((seed >> 8) % 4 == 0) reader.pipe_empty();
  }
  reader.pipe_empty();

  // After that, one well-formed frame written and the pipe found empty: it arrives whole.
  std::string tail = frame_of(stream.substr(0, std::min<size_t>(stream.size(), kPipeBodyMax)));
  reader.feed(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  reader.pipe_empty();
  std::vector<std::string> after;
  drain(reader, &after);
  if (after.size() != 1 || after[0] != tail.substr(4)) std::abort();

  // A stream that reads as frames within the limit gives exactly those frames when the pipe is
  // found empty only at its end.
  vesk::fuzz::FrameReading expected = vesk::fuzz::read_frames(stream);
  bool well_formed = !expected.oversized;
  size_t total = 0;
  for (const std::string& m : expected.messages) {
    if (m.size() > kPipeBodyMax) well_formed = false;
    total += 4 + m.size();
  }
  if (well_formed && total == stream.size()) {
    PipeFrameReader whole;
    whole.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    std::vector<std::string> frames;
    drain(whole, &frames);
    whole.pipe_empty();
    drain(whole, &frames);
    if (frames != expected.messages) std::abort();
  }
  return 0;
}
