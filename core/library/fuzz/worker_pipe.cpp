// Bytes in a library context's worker pipe, as a writer outside the library (the tunnel
// engine holds the write end) could leave them: read back in records the way the worker thread
// reads them, with a read in the middle of the writes. Every record handed over must pass the
// reader's sanity checks, and whatever is kept must be less than one record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_context.h"
#include "vesk-worker-pipe.h"

namespace {

// A pipe holds 64 KiB; the writes must never wait for the reader.
constexpr size_t kMaxInput = 60000;

bool check_record(const internal_msg& msg) {
  if ((msg.type != INTERNAL_MSG_LOCAL && msg.type != INTERNAL_MSG_TUNNEL_CMD) ||
      msg.reserved != 0 || msg.length > sizeof(msg.payload)) {
    std::abort();
  }
  return true;
}

void drain(VeskContext* context) {
  for (int i = 0; i < 64; ++i) {
    if (worker_pipe_read_records(&context->pipe, check_record) <= 0) break;
  }
  if (context->pipe.tail.size() >= MAX_INTERNAL_MSG_LENGTH) std::abort();
}

void write_all(VeskContext* context, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(context->pipe.write_fd.get(), data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  VeskContext* context = vesk::fuzz::library_context();
  const size_t half = size / 2;
  write_all(context, data, half);
  drain(context);
  write_all(context, data + half, size - half);
  drain(context);
  flush_worker_pipe(context);
  if (!context->pipe.tail.empty()) std::abort();
  return 0;
}
