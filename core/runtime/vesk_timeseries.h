// Fixed-memory statistics of the tunnel: a ring of time-stamped counter rows over storage that
// its owner provides (printed as JSON for the status pages), and the per-context traffic
// history of two counter rows per wall-clock slot. Neither has a lock: one thread owns each.
#pragma once

#include <cstdint>

struct cJSON;

constexpr uint8_t VESK_TIMESERIES_ABSOLUTE = 0x01;

// The owner clears the record and the storage before vesk_timeseries_init.
struct vesk_timeseries {
  uint16_t rows;
  uint16_t series;
  uint16_t current;   // index of the newest row
  uint8_t step;       // at least 1; times round down to it, printed values are divided by it
  uint8_t flags;      // VESK_TIMESERIES_ABSOLUTE: values replace the row's, else they are summed
  uint64_t* storage;  // rows x (1 + series) words: the row's time (0 = empty), then its values
};

void vesk_timeseries_init(vesk_timeseries* ts, uint64_t* storage, uint16_t series, uint16_t rows,
                          uint8_t step, bool absolute_values);
void vesk_timeseries_add(vesk_timeseries* ts, const uint64_t* values, uint64_t time);
// Appends one {"label", "data": [[time, value], ...]} object per series to the parent array.
void vesk_timeseries_jsonprint(cJSON* parent, const vesk_timeseries* ts, const char* const* labels);

struct traffic_history {
  int slots;
  int slot_seconds;
  int32_t* row[2];
  int current;
  int64_t last_update;  // wall-clock second of the last addition
};

void traffic_history_init(traffic_history* history, int slots, int slot_seconds);
void traffic_history_free(traffic_history* history);
void traffic_history_add(traffic_history* history, int row, int amount);
