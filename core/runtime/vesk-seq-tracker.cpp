/*
 * Turns 16-bit sequence numbers into counts of received, lost and out-of-order messages. A number
 * that fits sets a bit in a window of three 128-number slots. Received and lost are counted only
 * when a slot closes, to make room for a newer number or because the interval task runs, so a late
 * message can fill its gap until then. The interval task moves the counts into the totals and the
 * history. Three misfits of one kind in a row restart the window.
 */
#include "vesk-seq-tracker.h"

#include <cJSON.h>

#include <cstring>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-assert.h"

namespace {

constexpr uint16_t kSlotBits = 128;
constexpr uint16_t kWindow = 3 * kSlotBits;
constexpr uint16_t kHalfRange = 32768;

// Each value is the bit offset of that kind's 2-bit count in runs. A count cannot spill into its
// neighbour, because the third anomaly restarts the window and that clears runs.
enum Run : uint8_t { kTooFar = 0, kBehind = 2, kDuplicate = 4 };

// Subtraction modulo 65536 keeps the order across the wrap: distance(2, 65534) is 4, while
// distance(65534, 2) is 65532 and counts as behind.
uint16_t distance(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }

bool is_ahead(uint16_t a, uint16_t b) {
  uint16_t d = distance(a, b);
  return d >= 1 && d < kHalfRange;
}

// The next messages of a stream whose message at the window's end was lost: they continue
// from the highest recorded number, so the window moves on to take them.
bool continues_stream(uint16_t seq, uint16_t highest) {
  uint16_t d = distance(seq, highest);
  return d >= 1 && d <= kSlotBits;
}

// Counts one anomaly of a kind; true when that kind has now been seen three times in a row.
bool count_run(vesk_seq_tracker* t, Run run) {
  uint8_t n = static_cast<uint8_t>(((t->runs >> run) & 3u) + 1u);
  t->runs = static_cast<uint8_t>((t->runs & ~(3u << run)) | (static_cast<unsigned>(n) << run));
  return n >= 3;
}

void close_oldest_slot(vesk_seq_tracker* t) {
  uint64_t* slot = t->window[t->oldest];
  uint32_t n = static_cast<uint32_t>(__builtin_popcountll(slot[0]) + __builtin_popcountll(slot[1]));
  t->received += n;
  slot[0] = slot[1] = 0;
  uint16_t span = distance(t->highest, t->base);
  if (span >= kSlotBits) {
    t->lost += kSlotBits - n;
    t->oldest = static_cast<uint8_t>((t->oldest + 1) % 3);
    t->base = static_cast<uint16_t>(t->base + kSlotBits);
  } else {
    // The highest number lies in this slot, so the numbers after it are not lost yet. With base
    // 100, highest 109 and 8 bits set, lost grows by 2 and base becomes 110.
    t->lost += span + 1u - n;
    t->base = static_cast<uint16_t>(t->highest + 1);
  }
}

uint32_t wall_clock_seconds() {
  timespec now{};
  vesk_os_clock_read(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

}  // namespace

uint32_t vesk_seq_tracker_start(vesk_seq_tracker* tracker, timer_list* timers, unsigned start_seq,
                                uint32_t interval_ms) {
  VESK_ASSERT(start_seq <= UINT16_MAX);
  memset(tracker, 0, sizeof(*tracker));
  tracker->timers = timers;
  __start(tracker, static_cast<uint16_t>(start_seq));
  tracker->interval_sec = interval_ms / 1000;
  tracker->interval_usec = static_cast<int64_t>(interval_ms % 1000) * 1000;
  vesk_timeseries_init(&tracker->history, tracker->history_storage, VESK_SEQ_HISTORY_SERIES,
                       VESK_SEQ_HISTORY_ROWS, 1, false);
  return timer_add(timers, __interval_timeout, tracker, tracker->interval_sec,
                   tracker->interval_usec, 0);
}

void __start(vesk_seq_tracker* tracker, uint16_t seq) {
  tracker->received = tracker->lost = tracker->out_of_order = 0;
  tracker->oldest = 0;
  tracker->runs = 0;
  memset(tracker->window, 0, sizeof(tracker->window));
  tracker->base = seq;
  // With highest one behind base, the update below takes seq as ahead and records it at bit 0
  // instead of counting it out of order.
  tracker->highest = static_cast<uint16_t>(seq - 1);
  vesk_seq_tracker_update(tracker, seq);
}

void vesk_seq_tracker_update(vesk_seq_tracker* tracker, uint16_t seq) {
  uint16_t d = distance(seq, tracker->base);
  bool restart;
  if (d > kHalfRange) {
    restart = count_run(tracker, kBehind);
  } else if (d > kWindow && !continues_stream(seq, tracker->highest)) {
    restart = count_run(tracker, kTooFar);
  } else {
    // With base 100, highest 450 and seq 500, d is 400. Closing one slot moves base to 228 and d
    // to 272, which is bit 16 of the third slot.
    while (d >= kWindow) {
      close_oldest_slot(tracker);
      d = distance(seq, tracker->base);
    }
    uint64_t* slot = tracker->window[(d / kSlotBits + tracker->oldest) % 3];
    unsigned bit = d % kSlotBits;
    uint64_t mask = 1ull << (bit % 64);
    uint64_t& word = slot[bit / 64];
    if ((word & mask) == 0) {
      if (is_ahead(seq, tracker->highest)) {
        tracker->highest = seq;
      } else {
        tracker->out_of_order++;
      }
      word |= mask;
      tracker->runs = 0;
      return;
    }
    restart = count_run(tracker, kDuplicate);
  }
  // Three of a kind with nothing recorded between: the sender numbers from somewhere else now.
  if (restart) __start(tracker, seq);
}

void __interval_timeout(timer_list* timers, void* arg) {
  auto* t = static_cast<vesk_seq_tracker*>(arg);
  while (distance(t->highest, t->base) < kHalfRange) close_oldest_slot(t);
  // Closing the slot that holds highest left base one past it, a distance of 65535, which ended
  // the loop. An interval without new messages therefore closes nothing.
  t->totals.received += t->received;
  t->totals.lost += t->lost;
  t->totals.out_of_order += t->out_of_order;
  t->received = t->lost = t->out_of_order = 0;
  uint32_t now = timer_now_sec(timers);
  // Intervals shorter than a second share a row, which holds the change in the totals since the
  // row before.
  if (now > t->last_row_sec) {
    uint64_t row[VESK_SEQ_HISTORY_SERIES] = {
        t->totals.received - t->totals_at_last_row.received,
        t->totals.lost - t->totals_at_last_row.lost,
        t->totals.out_of_order - t->totals_at_last_row.out_of_order,
    };
    vesk_timeseries_add(&t->history, row, static_cast<uint64_t>(wall_clock_seconds()) * 1000u);
    t->totals_at_last_row = t->totals;
    t->last_row_sec = now;
  }
  timer_add(timers, __interval_timeout, t, t->interval_sec, t->interval_usec, 0);
}

const vesk_seq_tracker_totals* vesk_seq_tracker_stats(const vesk_seq_tracker* tracker) {
  return &tracker->totals;
}

void vesk_seq_tracker_jsonprint(const vesk_seq_tracker* tracker, cJSON* object) {
  static const char* const kLabels[VESK_SEQ_HISTORY_SERIES] = {
      "seq_packet_rx", "seq_packet_lost_rx", "seq_packet_ofo_rx"};
  cJSON* received = cJSON_AddArrayToObject(object, "received");
  if (received != nullptr) vesk_timeseries_jsonprint(received, &tracker->history, kLabels);
}
