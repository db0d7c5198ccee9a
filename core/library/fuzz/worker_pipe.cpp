// Bytes in a library context's worker pipe, as a writer outside the library (the tunnel
// engine holds the write end) could leave them: read back in records the way the worker thread
// reads them, with a read in the middle of the writes. Every record handed over must pass the
// reader's sanity checks, and whatever is kept must be less than one record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "VeskContext.h"
#include "fuzz_support.h"
#include "vesk-api.h"
#include "vesk-worker-pipe.h"

namespace {

VeskContext* g_context = nullptr;
// A pipe holds 64 KiB; the writes must never wait for the reader.
constexpr size_t kMaxInput = 60000;

bool check_record(const internal_msg& msg) {
  if ((msg.type != INTERNAL_MSG_LOCAL && msg.type != INTERNAL_MSG_TUNNEL_CMD) ||
      msg.reserved != 0 || msg.length > sizeof(msg.payload)) {
    std::abort();
  }
  return true;
}

void drain() {
  for (int i = 0; i < 64; ++i) {
    if (worker_pipe_read_records(g_context, check_record) <= 0) break;
  }
  if (g_context->pipe.tail.size() >= MAX_INTERNAL_MSG_LENGTH) std::abort();
}

void write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(g_context->pipe.write_fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  vesk_init(VESK_FEATURES_ALL);
  static callbacks cb{};
  create_context_args args{};
  g_context = veskCreateContext(&args, &cb, nullptr);
  if (g_context == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const size_t half = size / 2;
  write_all(data, half);
  drain();
  write_all(data + half, size - half);
  drain();
  flush_worker_pipe(g_context);
  if (!g_context->pipe.tail.empty()) std::abort();
  return 0;
}
