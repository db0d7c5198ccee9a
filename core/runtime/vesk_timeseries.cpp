#include "vesk_timeseries.h"

#include <cJSON.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-assert.h"
#include "vesk-unique.h"

namespace {

uint64_t* row_at(const vesk_timeseries* ts, uint16_t row) {
  return ts->storage + static_cast<size_t>(row) * (1u + ts->series);
}

int64_t wall_clock_seconds() {
  timespec now{};
  vesk_os_clock_read(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

bool history_is_set(const traffic_history* h) {
  return h->slots > 0 && h->slot_seconds > 0 && h->row[0] != nullptr && h->row[1] != nullptr;
}

}  // namespace

void vesk_timeseries_init(vesk_timeseries* ts, uint64_t* storage, uint16_t series, uint16_t rows,
                          uint8_t step, bool absolute_values) {
  ts->storage = storage;
  ts->series = series;
  ts->rows = rows;
  ts->step = step;
  ts->flags = absolute_values ? VESK_TIMESERIES_ABSOLUTE : 0;
}

void vesk_timeseries_add(vesk_timeseries* ts, const uint64_t* values, uint64_t time) {
  time -= time % ts->step;
  uint64_t* row = row_at(ts, ts->current);
  if (row[0] == 0) {
    row[0] = time;
  } else if (time < row[0]) {
    return;
  } else if (time > row[0]) {
    ts->current = static_cast<uint16_t>((ts->current + 1u) % ts->rows);
    row = row_at(ts, ts->current);
    memset(row, 0, (1u + ts->series) * sizeof(uint64_t));
    row[0] = time;
  }
  for (uint16_t i = 0; i < ts->series; i++) {
    row[1 + i] = (ts->flags & VESK_TIMESERIES_ABSOLUTE) != 0 ? values[i] : row[1 + i] + values[i];
  }
}

void vesk_timeseries_jsonprint(cJSON* parent, const vesk_timeseries* ts,
                               const char* const* labels) {
  if (ts->rows == 0 || ts->storage == nullptr) return;  // never initialised: nothing recorded
  uint16_t after = static_cast<uint16_t>((ts->current + 1u) % ts->rows);
  bool wrapped = row_at(ts, after)[0] != 0;
  uint16_t first = wrapped ? after : 0;
  uint16_t count = wrapped ? ts->rows : static_cast<uint16_t>(ts->current + 1u);
  for (uint16_t i = 0; i < ts->series; i++) {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "label", labels[i]);
    cJSON* data = cJSON_AddArrayToObject(object, "data");
    for (uint16_t k = 0; k < count; k++) {
      const uint64_t* row = row_at(ts, static_cast<uint16_t>((first + k) % ts->rows));
      uint64_t time = row[0];
      uint64_t rate = (row[1 + i] + ts->step / 2u) / ts->step;
      // A JSON number holds integers exactly only below 2^53.
      VESK_ASSERT(time < (1llu << DBL_MANT_DIG));
      VESK_ASSERT(rate < (1llu << DBL_MANT_DIG));
      cJSON* point = cJSON_CreateArray();
      cJSON_AddItemToArray(point, cJSON_CreateNumber(static_cast<double>(time)));
      cJSON_AddItemToArray(point, cJSON_CreateNumber(static_cast<double>(rate)));
      cJSON_AddItemToArray(data, point);
    }
    cJSON_AddItemToArray(parent, object);
  }
}

void traffic_history_init(traffic_history* history, int slots, int slot_seconds) {
  traffic_history_free(history);
  if (slots <= 0 || slot_seconds <= 0) return;
  vesk::malloc_ptr<int32_t> row0(
      static_cast<int32_t*>(calloc(static_cast<size_t>(slots), sizeof(int32_t))));
  vesk::malloc_ptr<int32_t> row1(
      static_cast<int32_t*>(calloc(static_cast<size_t>(slots), sizeof(int32_t))));
  if (!row0 || !row1) return;
  history->row[0] = row0.release();
  history->row[1] = row1.release();
  history->slots = slots;
  history->slot_seconds = slot_seconds;
  history->current = 0;
  history->last_update = wall_clock_seconds();
}

void traffic_history_free(traffic_history* history) {
  free(history->row[0]);
  free(history->row[1]);
  memset(history, 0, sizeof(*history));
}

void traffic_history_add(traffic_history* history, int row, int amount) {
  if (!history_is_set(history) || row < 0 || row > 1) return;
  int64_t now = wall_clock_seconds();
  // Slots sit on multiples of the slot length on the wall clock.
  int64_t crossed = now / history->slot_seconds - history->last_update / history->slot_seconds;
  if (crossed > 0) {
    if (crossed >= history->slots) {
      memset(history->row[0], 0, static_cast<size_t>(history->slots) * sizeof(int32_t));
      memset(history->row[1], 0, static_cast<size_t>(history->slots) * sizeof(int32_t));
    } else {
      for (int64_t i = 1; i <= crossed; i++) {
        int slot = static_cast<int>((history->current + i) % history->slots);
        history->row[0][slot] = 0;
        history->row[1][slot] = 0;
      }
    }
    history->current =
        static_cast<int>((history->current + crossed % history->slots) % history->slots);
  }
  // Wraps rather than overflows on a very fast link.
  int32_t& slot = history->row[row][history->current];
  slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + static_cast<uint32_t>(amount));
  history->last_update = now;
}
