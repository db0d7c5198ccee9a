// The HTTP(S) probe's response reader on any bytes: the first byte says whether the request was
// a HEAD and how large the reads are that the bytes arrive in, the rest is what the server sent,
// followed by the end of the stream. The reader must keep its limits and never read a body for
// a HEAD.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DiagnosticHttpRequest.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head = (data[0] & 0x80) != 0;
  const size_t chunk = (data[0] & 0x7f) + 1;
  const std::string_view stream = vesk::fuzz::as_text(data + 1, size - 1);

  vesk::diag::ProbeResponseReader reader(head);
  std::string error;
  bool broken = false;
  for (size_t at = 0; at < stream.size() && !broken && !reader.done(); at += chunk) {
    const std::string_view piece = stream.substr(at, chunk);
    broken = !reader.put(piece.data(), piece.size(), &error);
  }
  if (!broken && !reader.done()) broken = !reader.putEof(&error);
  if (broken && error.empty()) std::abort();
  if (reader.done()) {
    if (reader.statusCode() <= 0 || reader.statusCode() > 999) std::abort();
    const std::string body = reader.takeBody();
    if (body.size() > vesk::diag::kProbeBodyLimit) std::abort();
    if (head && !body.empty()) std::abort();
  }
  return 0;
}
