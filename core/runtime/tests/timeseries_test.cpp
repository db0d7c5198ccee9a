/*
 * Tests two records of values over time. vesk_timeseries keeps a fixed number of rows in storage
 * the caller provides, groups times by a step, and is checked through the JSON it prints.
 * traffic_history keeps two rows of slots, moves to another slot as the wall clock crosses slot
 * boundaries and clears the slots it enters. Its tests set that clock through g_wall before each
 * addition, and the fixture installs and removes the fake clock around every test.
 */
#include <cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-unique.h"
#include "vesk_timeseries.h"

namespace {

using Json = vesk::cjson_ptr;

std::string print(const vesk_timeseries& ts, const char* const* labels) {
  Json array(cJSON_CreateArray());
  vesk_timeseries_jsonprint(array.get(), &ts, labels);
  // cJSON hands over a string the caller must free. The return below copies it into a std::string
  // before the holder lets go of it.
  std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(array.get()), free);
  return text.get();
}

// The series works on the storage inside the same object, so a Ring should stay where it was
// built. The array is sized for 60 rows, and rows must not exceed that.
struct Ring {
  vesk_timeseries ts{};
  uint64_t storage[60 * 3]{};
  Ring(uint16_t rows, uint8_t step, bool absolute) {
    vesk_timeseries_init(&ts, storage, 2, rows, step, absolute);
  }
  void add(uint64_t a, uint64_t b, uint64_t time) {
    uint64_t values[2] = {a, b};
    vesk_timeseries_add(&ts, values, time);
  }
};

const char* const kLabels[] = {"a", "b"};

TEST(TimeSeries, EmptyRingPrintsOnePointPerSeries) {
  Ring ring(60, 1, false);
  EXPECT_EQ(print(ring.ts, kLabels),
            R"([{"label":"a","data":[[0,0]]},{"label":"b","data":[[0,0]]}])");
}

TEST(TimeSeries, SumsDropsEarlierAndRoundsByStep) {
  Ring ring(4, 4, false);
  ring.add(4, 1, 1001);     // stored at 1000
  ring.add(6, 1, 1003);     // same row: summed to 10
  ring.add(100, 100, 999);  // earlier than the newest row: dropped
  ring.add(1, 2, 1010);     // one new row, none for the quiet 1004 slot
  // Times go down to a multiple of 4, so 1010 becomes 1008. Sums are divided by the step and
  // rounded, halves upwards: 10 / 4 = 2.5 prints 3, 2 / 4 = 0.5 prints 1, and 1 / 4 prints 0.
  EXPECT_EQ(
      print(ring.ts, kLabels),
      R"([{"label":"a","data":[[1000,3],[1008,0]]},{"label":"b","data":[[1000,1],[1008,1]]}])");
}

TEST(TimeSeries, AbsoluteValuesReplace) {
  Ring ring(4, 1, true);
  ring.add(5, 5, 10);
  // The same time replaces the row instead of adding to it, also where the new value is smaller: 5
  // becomes 1 in the second series.
  ring.add(7, 1, 10);
  EXPECT_EQ(print(ring.ts, kLabels),
            R"([{"label":"a","data":[[10,7]]},{"label":"b","data":[[10,1]]}])");
}

TEST(TimeSeries, SixtyRowsKeepTheLastMinute) {
  Ring ring(60, 1, false);
  // 61 additions go into 60 rows, so the row for 1001 is overwritten and the oldest one left is
  // 1002 with the value 2.
  for (uint64_t t = 1; t <= 61; t++) ring.add(t, 0, 1000 + t);
  Json array(cJSON_CreateArray());
  vesk_timeseries_jsonprint(array.get(), &ring.ts, kLabels);
  cJSON* data = cJSON_GetObjectItem(cJSON_GetArrayItem(array.get(), 0), "data");
  ASSERT_EQ(cJSON_GetArraySize(data), 60);
  EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(data, 0), 0)->valuedouble, 1002);
  EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(data, 0), 1)->valuedouble, 2);
  EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(data, 59), 0)->valuedouble, 1061);
}

TEST(TimeSeriesDeathTest, TimeBeyondExactJsonNumbersStops) {
  Ring ring(4, 1, true);
  // cJSON numbers are doubles with 53 bits of precision. Adding this time is accepted, and it is
  // printing that stops the program.
  ring.add(1, 1, 1llu << 53);
  EXPECT_DEATH(print(ring.ts, kLabels), "time < \\(1llu << DBL_MANT_DIG\\)");
}

int64_t g_wall = 0;
int fake_wall(clockid_t clock, timespec* now) {
  if (clock != CLOCK_REALTIME) return clock_gettime(clock, now);
  now->tv_sec = g_wall;
  now->tv_nsec = 0;
  return 0;
}

// A history on a wall clock the test sets.
class TrafficHistoryTest : public testing::Test {
 protected:
  void SetUp() override { vesk_os_set_clock_source(fake_wall); }
  void TearDown() override {
    traffic_history_free(&history_);
    vesk_os_set_clock_source(nullptr);
  }
  void at(int64_t second, int row, int amount) {
    g_wall = second;
    traffic_history_add(&history_, row, amount);
  }
  traffic_history history_{};
};

TEST_F(TrafficHistoryTest, UnsetRecordIgnoresAdditions) {
  traffic_history_init(&history_, 0, 8);
  at(100, 1, 5);
  EXPECT_EQ(history_.row[0], nullptr);
  // A negative slot length leaves the record unset just as a slot count of 0 does.
  traffic_history_init(&history_, 4, -1);
  at(100, 1, 5);
  EXPECT_EQ(history_.slots, 0);
}

TEST_F(TrafficHistoryTest, ClearsTheSlotsItCrosses) {
  struct Case {
    int64_t start;
    int crossed;
  } cases[] = {{800, 2}, {805, 3}};  // 20 s later: 820 is 2 boundaries on, 825 three
  for (const auto& c : cases) {
    g_wall = c.start;
    traffic_history_init(&history_, 8, 8);
    // The 50 marks old content: a slot that was entered must read 0 or just its new amount, and
    // one not reached keeps the 50.
    for (int s = 0; s < 8; s++) history_.row[0][s] = history_.row[1][s] = 50;
    at(c.start, 1, 7);
    EXPECT_EQ(history_.row[1][0], 57);
    at(c.start + 20, 1, 3);
    EXPECT_EQ(history_.current, c.crossed) << c.start;
    for (int s = 1; s <= c.crossed; s++) {
      EXPECT_EQ(history_.row[0][s], 0) << c.start << " slot " << s;
    }
    EXPECT_EQ(history_.row[1][c.crossed], 3);
    EXPECT_EQ(history_.row[0][c.crossed + 1], 50);  // not reached: left alone
    EXPECT_EQ(history_.row[1][0], 57);
  }
}

TEST_F(TrafficHistoryTest, LongGapClearsEverySlotAndWrapsTheIndex) {
  g_wall = 0;
  traffic_history_init(&history_, 4, 8);
  at(0, 0, 1);
  at(8, 0, 2);
  at(16, 1, 3);
  at(8 * 4 * 100 + 8 * 3, 0, 9);  // 401 boundaries after 16 s: every slot cleared
  // 3224 s is boundary 403 and 16 s is boundary 2, hence 401 steps. From slot 2 that leads to 403
  // % 4 = 3, and only the last amount of 9 is left.
  EXPECT_EQ(history_.current, (2 + 401) % 4);
  int sum = 0;
  for (int s = 0; s < 4; s++) sum += history_.row[0][s] + history_.row[1][s];
  EXPECT_EQ(sum, 9);
}

TEST_F(TrafficHistoryTest, WallClockGoingBackStaysInTheSlot) {
  g_wall = 1000;
  traffic_history_init(&history_, 4, 8);
  at(1000, 0, 1);
  at(900, 0, 2);
  EXPECT_EQ(history_.current, 0);
  EXPECT_EQ(history_.row[0][0], 3);
  // The stored time follows the clock back, while both amounts share slot 0: 1 + 2 = 3.
  EXPECT_EQ(history_.last_update, 900);
}

}  // namespace
