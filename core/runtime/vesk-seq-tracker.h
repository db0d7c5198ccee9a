// Packet statistics of the tunnel from the 16-bit sequence numbers the PoP puts on every
// message: received, missing and out-of-order counts as running totals and as a one-minute
// history of per-second counts. No lock: the thread that drives the context's timer list owns it.
#pragma once

#include <cstdint>

#include "vesk-timer.h"
#include "vesk_timeseries.h"

struct cJSON;

struct vesk_seq_tracker_totals {
  uint64_t received;
  uint64_t lost;
  uint64_t out_of_order;
};

constexpr uint16_t VESK_SEQ_HISTORY_ROWS = 60;
constexpr uint16_t VESK_SEQ_HISTORY_SERIES = 3;

struct vesk_seq_tracker {
  uint16_t base;     // first sequence number of the oldest window slot
  uint16_t highest;  // highest recorded; base - 1 when nothing past the window start is
  // Counts since the last interval run. 32 bits, so a second of a fast link cannot wrap them.
  uint32_t received;
  uint32_t lost;
  uint32_t out_of_order;
  uint8_t oldest;  // slot that starts at base
  // Three 2-bit counts since the last recorded message: too far ahead, behind, duplicate.
  uint8_t runs;
  uint64_t window[3][2];  // 3 slots of 128 numbers: slot (oldest + k) % 3 starts at base + 128k
  timer_list* timers;     // borrowed
  int64_t interval_sec;
  int64_t interval_usec;
  vesk_seq_tracker_totals totals;
  uint32_t last_row_sec;  // timer-clock second of the last history row
  vesk_seq_tracker_totals totals_at_last_row;
  vesk_timeseries history;
  uint64_t history_storage[VESK_SEQ_HISTORY_ROWS * (1 + VESK_SEQ_HISTORY_SERIES)];
};

// Clears the tracker, records start_seq and puts the interval task on the list; returns its id.
uint32_t vesk_seq_tracker_start(vesk_seq_tracker* tracker, timer_list* timers, unsigned start_seq,
                                uint32_t interval_ms);
// Restarts the window at seq (totals and history stay).
void __start(vesk_seq_tracker* tracker, uint16_t seq);
void vesk_seq_tracker_update(vesk_seq_tracker* tracker, uint16_t seq);
// The interval task: closes the window, adds to the totals, writes a history row, re-adds itself.
void __interval_timeout(timer_list* timers, void* tracker);
const vesk_seq_tracker_totals* vesk_seq_tracker_stats(const vesk_seq_tracker* tracker);
// Adds the history to the object as the array "received".
void vesk_seq_tracker_jsonprint(const vesk_seq_tracker* tracker, cJSON* object);
