// Per-packet costs of the tunnel loop: the sequence tracker update, the traffic-history add and
// the wake-up latency of the tunnel wait. Run on demand (`cmake --build build --target bench`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/posix/vesk_os_socket.h"
#include "vesk-seq-tracker.h"
#include "vesk-timer.h"
#include "vesk-unique.h"
#include "vesk_timeseries.h"

namespace {

// Sequence numbers as the tunnel sees them: in order, with 1 % loss, or with 5 % reordering.
std::vector<uint16_t> stream(int kind) {
  // The fixed seed gives the same stream in each run, which keeps results comparable.
  std::mt19937 rng(42);
  std::vector<uint16_t> seqs;
  uint16_t next = 0;
  // 65536 steps, as many as there are 16-bit numbers. Without loss the stream runs 1 to 65535 and
  // then 0, so replaying it from the start continues in order.
  for (int i = 0; i < 1 << 16; i++) {
    // A loss is a skipped number: after 9 comes 11.
    next = static_cast<uint16_t>(next + 1 + (kind == 1 && rng() % 100 == 0 ? 1 : 0));
    seqs.push_back(next);
  }
  if (kind == 2) {
    // Swaps entries three apart: 5, 6, 7, 8 becomes 8, 6, 7, 5. Writing the bound as i + 3 keeps
    // the second index inside the vector.
    for (size_t i = 0; i + 3 < seqs.size(); i++) {
      if (rng() % 20 == 0) std::swap(seqs[i], seqs[i + 3]);
    }
  }
  return seqs;
}

void BM_SeqTrackerUpdate(benchmark::State& state) {
  std::vector<uint16_t> seqs = stream(static_cast<int>(state.range(0)));
  timer_list* timers = timer_init();
  static vesk_seq_tracker tracker;
  vesk_seq_tracker_start(&tracker, timers, 0, 1000);
  size_t i = 0;
  for (auto _ : state) {
    vesk_seq_tracker_update(&tracker, seqs[i]);
    // The mask matches the stream's 65536 entries, so index 65535 is followed by 0.
    i = (i + 1) & 0xffff;
  }
  benchmark::DoNotOptimize(tracker.received);
  state.SetItemsProcessed(state.iterations());
  timer_destroy(timers);
}
BENCHMARK(BM_SeqTrackerUpdate)->Arg(0)->Arg(1)->Arg(2)->ArgName("stream_in_order0_loss1_reorder2");

void BM_TrafficHistoryAdd(benchmark::State& state) {
  traffic_history history{};
  traffic_history_init(&history, 64, 8);
  for (auto _ : state) traffic_history_add(&history, 1, 1400);
  benchmark::DoNotOptimize(history.row[1][history.current]);
  state.SetItemsProcessed(state.iterations());
  traffic_history_free(&history);
}
BENCHMARK(BM_TrafficHistoryAdd);

struct Pipe {
  vesk::UniqueFd read_end, write_end;
  bool open() {
    int fds[2];
    // Non-blocking ends let the draining loop below stop on an empty pipe instead of hanging.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  }
};

// From a write on the worker pipe in another thread to the return of the tunnel wait.
void BM_TunnelWaitWakeUp(benchmark::State& state) {
  Pipe worker, idle;
  if (!worker.open() || !idle.open()) {
    state.SkipWithError("pipe");
    return;
  }
  vesk_poll_sources sources{idle.read_end.get(), worker.read_end.get(), 0};
  vesk_poll_set set{};
  vesk_os_poll_init(&sources, &set);
  std::atomic<int64_t> written_ns{0};
  std::atomic<bool> go{false}, stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      // exchange() takes each request once, so one go gives one byte.
      if (!go.exchange(false)) continue;
      // Stamped before the write, so the measured time includes the write call itself.
      written_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      [[maybe_unused]] ssize_t n = write(worker.write_end.get(), "w", 1);
    }
  });
  char buf[16];
  for (auto _ : state) {
    go = true;
    int bits = vesk_os_poll_wait(&sources, &set, 1000);
    auto woke = std::chrono::steady_clock::now().time_since_epoch().count();
    // Only the worker pipe is ever written; a timeout or another source ends the run with an
    // error.
    if (bits != 2) {
      state.SkipWithError("no wake-up");
      break;
    }
    // Manual time is given in seconds, hence the factor from nanoseconds.
    state.SetIterationTime(static_cast<double>(woke - written_ns.load()) * 1e-9);
    // Empties the pipe, or the next wait would return at once on the old byte.
    while (read(worker.read_end.get(), buf, sizeof(buf)) > 0) {
    }
  }
  // Reached after an error too: the thread uses these locals and must be joined before they go
  // away.
  stop = true;
  writer.join();
  vesk_os_poll_term(&sources, &set);
}
BENCHMARK(BM_TunnelWaitWakeUp)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
