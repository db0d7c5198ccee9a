#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-seq-tracker.h"
#include "vesk-timer.h"
#include "vesk-unique.h"

namespace {

// The same rules written as plainly as possible: a set of recorded numbers in place of the
// rotating bit slots.
class ReferenceTracker {
 public:
  explicit ReferenceTracker(uint16_t start) { restart(start); }

  void update(uint16_t s) {
    uint16_t d = static_cast<uint16_t>(s - base_);
    int kind;
    if (d >= 32769) {
      kind = 1;
    } else if (d >= 385 && !continues(s)) {
      kind = 0;
    } else {
      while (static_cast<uint16_t>(s - base_) >= 384) close_oldest();
      if (recorded_.count(s) == 0) {
        uint16_t ahead = static_cast<uint16_t>(s - highest_);
        if (ahead >= 1 && ahead <= 32767) {
          highest_ = s;
        } else {
          ofo_++;
        }
        recorded_.insert(s);
        runs_[0] = runs_[1] = runs_[2] = 0;
        return;
      }
      kind = 2;
    }
    if (++runs_[kind] == 3) restart(s);
  }

  void interval() {
    while (static_cast<uint16_t>(highest_ - base_) <= 32767) close_oldest();
    totals_[0] += received_;
    totals_[1] += lost_;
    totals_[2] += ofo_;
    received_ = lost_ = ofo_ = 0;
  }

  uint64_t total(int i) const { return totals_[i]; }

  // Within one slot past the highest recorded number.
  bool continues(uint16_t s) const {
    uint16_t d = static_cast<uint16_t>(s - highest_);
    return d >= 1 && d <= 128;
  }

 private:
  void restart(uint16_t s) {
    recorded_.clear();
    received_ = lost_ = ofo_ = 0;
    runs_[0] = runs_[1] = runs_[2] = 0;
    base_ = s;
    highest_ = static_cast<uint16_t>(s - 1);
    update(s);
  }

  void close_oldest() {
    uint64_t n = 0;
    for (int k = 0; k < 128; k++) n += recorded_.erase(static_cast<uint16_t>(base_ + k));
    received_ += n;
    uint16_t span = static_cast<uint16_t>(highest_ - base_);
    if (span >= 128) {
      lost_ += 128 - n;
      base_ = static_cast<uint16_t>(base_ + 128);
    } else {
      lost_ += span + 1 - n;
      base_ = static_cast<uint16_t>(highest_ + 1);
    }
  }

  std::set<uint16_t> recorded_;
  uint16_t base_ = 0, highest_ = 0;
  uint64_t received_ = 0, lost_ = 0, ofo_ = 0;
  int runs_[3] = {0, 0, 0};
  uint64_t totals_[3] = {0, 0, 0};
};

// A tracker on its own timer list; interval() runs the interval task by advancing one second.
class SeqTrackerTest : public testing::Test {
 protected:
  void SetUp() override { timers_ = timer_init(); }
  void TearDown() override { timer_destroy(timers_); }

  void start(unsigned seq) { task_ = vesk_seq_tracker_start(&tracker_, timers_, seq, 1000); }
  void feed(std::initializer_list<int> seqs) {
    for (int s : seqs) vesk_seq_tracker_update(&tracker_, static_cast<uint16_t>(s));
  }
  void feed_range(int from, int to) {
    for (int s = from; s <= to; s++) vesk_seq_tracker_update(&tracker_, static_cast<uint16_t>(s));
  }
  void interval() { timer_advance(timers_, 1, 0); }
  const vesk_seq_tracker_totals& totals() const { return *vesk_seq_tracker_stats(&tracker_); }

  timer_list* timers_ = nullptr;
  vesk_seq_tracker tracker_{};
  uint32_t task_ = 0;
};

TEST_F(SeqTrackerTest, GapIsCountedAsLost) {
  start(0);
  EXPECT_TRUE(timer_task_exists(timers_, task_));
  feed_range(0, 9);  // the first 0 repeats the start sequence
  feed_range(20, 29);
  interval();
  EXPECT_EQ(totals().received, 20u);
  EXPECT_EQ(totals().lost, 10u);
  EXPECT_EQ(totals().out_of_order, 0u);
}

TEST_F(SeqTrackerTest, LateArrivalIsOutOfOrder) {
  start(0);
  feed({1, 3, 2});
  interval();
  EXPECT_EQ(totals().received, 4u);
  EXPECT_EQ(totals().lost, 0u);
  EXPECT_EQ(totals().out_of_order, 1u);
}

TEST_F(SeqTrackerTest, WrapIsOrdinaryTraffic) {
  start(65000);
  feed_range(65001, 65535);
  feed_range(0, 999);
  interval();
  EXPECT_EQ(totals().received, 536u + 1000u);
  EXPECT_EQ(totals().lost, 0u);
  EXPECT_EQ(totals().out_of_order, 0u);
}

TEST_F(SeqTrackerTest, ThreeAnomaliesOfAKindResynchronise) {
  start(0);
  feed({1, 2, 400, 3, 401, 4, 402});  // recorded numbers between: each jump is ignored
  EXPECT_EQ(tracker_.base, 0);
  feed({5, 5000, 5001, 5002});  // three in a row: restarted at 5002
  EXPECT_EQ(tracker_.base, 5002);
  EXPECT_EQ(tracker_.received, 0u);  // counts of the old window are dropped
  feed({5003, 5003, 5003, 5003});    // the repeat of 5003 three times restarts at it
  EXPECT_EQ(tracker_.base, 5003);
  feed({5004, 100, 101, 102});  // behind the window three times
  EXPECT_EQ(tracker_.base, 102);
  interval();
  EXPECT_EQ(totals().received, 1u);
  EXPECT_EQ(totals().lost, 0u);
}

TEST_F(SeqTrackerTest, LossAtTheWindowEdgeDoesNotResynchronise) {
  start(0);
  feed_range(1, 383);
  feed_range(386, 1000);  // 384 and 385 lost: the window must still move on
  EXPECT_EQ(tracker_.runs, 0);
  interval();
  EXPECT_EQ(totals().received, 999u);
  EXPECT_EQ(totals().lost, 2u);
  EXPECT_EQ(totals().out_of_order, 0u);
}

// With the window full (0 to 383 recorded), a message up to one slot (128) past the highest
// recorded one continues the stream and moves the window on; one more is too far ahead.
TEST_F(SeqTrackerTest, ContinuationReachesExactlyOneSlotPastTheHighest) {
  const struct {
    int seq;
    bool recorded;
  } cases[] = {{383 + 128, true}, {383 + 129, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    start(0);
    feed_range(1, 383);
    feed({c.seq});
    EXPECT_EQ(tracker_.runs == 0, c.recorded);
    EXPECT_EQ(tracker_.highest, c.recorded ? c.seq : 383);
    interval();
    EXPECT_EQ(totals().received, c.recorded ? 385u : 384u);
    EXPECT_EQ(totals().lost, c.recorded ? 127u : 0u);
    timer_remove(timers_, task_);
    tracker_ = vesk_seq_tracker{};
  }
}

TEST_F(SeqTrackerTest, QuietIntervalWritesZeroRowsOncePerSecond) {
  start(7);
  interval();
  interval();
  timer_advance(timers_, 0, 0);  // nothing due: no extra row
  vesk::cjson_ptr document(cJSON_CreateObject());
  cJSON* object = document.get();
  vesk_seq_tracker_jsonprint(&tracker_, object);
  cJSON* received = cJSON_GetObjectItem(object, "received");
  ASSERT_EQ(cJSON_GetArraySize(received), 3);
  const char* labels[] = {"seq_packet_rx", "seq_packet_lost_rx", "seq_packet_ofo_rx"};
  for (int i = 0; i < 3; i++) {
    cJSON* series = cJSON_GetArrayItem(received, i);
    EXPECT_STREQ(cJSON_GetObjectItem(series, "label")->valuestring, labels[i]);
  }
  cJSON* rx = cJSON_GetObjectItem(cJSON_GetArrayItem(received, 0), "data");
  // Two rows at different wall seconds at most; the first counts the start sequence.
  int rows = cJSON_GetArraySize(rx);
  EXPECT_GE(rows, 1);
  EXPECT_LE(rows, 2);
  EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(rx, 0), 1)->valuedouble, 1);
}

int64_t g_wall = 1700000000;
int fake_wall(clockid_t clock, timespec* now) {
  if (clock != CLOCK_REALTIME) return clock_gettime(clock, now);
  now->tv_sec = g_wall;
  now->tv_nsec = 0;
  return 0;
}

TEST_F(SeqTrackerTest, HistoryRowsAreTheDeltasOfEachSecond) {
  vesk_os_set_clock_source(fake_wall);
  start(0);
  feed_range(1, 9);
  g_wall = 1700000001;
  interval();
  feed_range(20, 24);  // 10..19 missing
  g_wall = 1700000002;
  interval();
  vesk_os_set_clock_source(nullptr);
  vesk::cjson_ptr document(cJSON_CreateObject());
  cJSON* object = document.get();
  vesk_seq_tracker_jsonprint(&tracker_, object);
  vesk::malloc_ptr<char> text(cJSON_PrintUnformatted(object));
  EXPECT_EQ(
      std::string(text.get()),
      R"({"received":[{"label":"seq_packet_rx","data":[[1700000001000,10],[1700000002000,5]]},)"
      R"({"label":"seq_packet_lost_rx","data":[[1700000001000,0],[1700000002000,10]]},)"
      R"({"label":"seq_packet_ofo_rx","data":[[1700000001000,0],[1700000002000,0]]}]})");
}

TEST_F(SeqTrackerTest, EmptyHistoryPrintsOnePointPerSeries) {
  start(0);
  vesk::cjson_ptr document(cJSON_CreateObject());
  cJSON* object = document.get();
  vesk_seq_tracker_jsonprint(&tracker_, object);
  cJSON* received = cJSON_GetObjectItem(object, "received");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetArrayItem(received, i), "data")), 1);
  }
}

TEST(SeqTrackerUnstarted, PrintsAnEmptyHistory) {
  // A status page may ask before the tunnel has started the tracker.
  const vesk_seq_tracker tracker{};
  vesk::cjson_ptr document(cJSON_CreateObject());
  vesk_seq_tracker_jsonprint(&tracker, document.get());
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(document.get(), "received")), 0);
}

// Streams with loss, reordering, duplicates, far jumps and many wraps, with interval runs mixed
// in: the tracker and the reference agree on every total.
TEST_F(SeqTrackerTest, AgreesWithReferenceOnRandomStreams) {
  for (unsigned seed = 1; seed <= 8; seed++) {
    std::mt19937 rng(seed);
    uint16_t first = static_cast<uint16_t>(rng());
    start(first);
    ReferenceTracker ref(first);
    uint16_t next = first;
    std::vector<uint16_t> late;
    for (int i = 0; i < 60000; i++) {
      unsigned r = rng() % 1000;
      uint16_t s;
      if (r < 60) {
        next = static_cast<uint16_t>(next + 1 + rng() % 5);  // a few lost
        s = next;
      } else if (r < 120 && !late.empty()) {
        s = late.back();  // arrives late
        late.pop_back();
      } else if (r < 150) {
        s = static_cast<uint16_t>(next - rng() % 4);  // duplicate or near repeat
      } else if (r < 153) {
        s = static_cast<uint16_t>(next + 300 + rng() % 2000);  // far jump
        if (rng() % 2 == 0) next = s;
      } else if (r < 156) {
        s = static_cast<uint16_t>(next - 500 - rng() % 1000);  // far behind
      } else {
        next = static_cast<uint16_t>(next + 1);
        if (rng() % 20 == 0) {
          late.push_back(next);
          next = static_cast<uint16_t>(next + 1);
        }
        s = next;
      }
      vesk_seq_tracker_update(&tracker_, s);
      ref.update(s);
      if (rng() % 5000 == 0) {
        interval();
        ref.interval();
      }
    }
    interval();
    ref.interval();
    EXPECT_EQ(totals().received, ref.total(0)) << "seed " << seed;
    EXPECT_EQ(totals().lost, ref.total(1)) << "seed " << seed;
    EXPECT_EQ(totals().out_of_order, ref.total(2)) << "seed " << seed;
    timer_remove(timers_, task_);
    timer_destroy(timers_);
    timers_ = timer_init();
  }
}

// A tame stream from first on, unwrapped, in arrival order: one in ten lost, one in fifteen
// swapped with one up to ten places on when less than 50 apart, and the highest number last.
std::vector<int64_t> tame_arrival_order(std::mt19937& rng, int64_t first) {
  std::vector<int64_t> order;
  int64_t n = first;
  for (int i = 0; i < 40000; i++) {
    if (rng() % 10 != 0) order.push_back(n);  // one in ten lost
    n++;
  }
  order.push_back(n);  // the highest number arrives
  for (size_t i = 0; i + 1 < order.size(); i++) {
    if (rng() % 15 == 0) {
      size_t j = std::min(order.size() - 2, i + 1 + rng() % 10);
      if (order[j] - order[i] < 50) std::swap(order[i], order[j]);
    }
  }
  return order;
}

// What a plain count of a tame stream gives: distinct numbers, the span from the first to the
// highest, and those that came below an earlier one.
struct TameCounts {
  uint64_t received = 0;
  uint64_t span = 0;
  uint64_t out_of_order = 0;
};

// Feeds the stream to the tracker, with a few numbers repeated once, and counts it plainly.
TameCounts feed_tame_stream(vesk_seq_tracker* tracker, const std::vector<int64_t>& order,
                            int64_t first, std::mt19937& rng) {
  std::set<int64_t> seen{first};
  int64_t running_max = first;
  TameCounts counts;
  bool last_was_dup = false;
  for (int64_t s : order) {
    bool duplicate = seen.count(s) != 0;
    if (duplicate && last_was_dup) continue;  // never two anomalies in a row
    if (!duplicate) {
      if (s < running_max) counts.out_of_order++;
      running_max = std::max(running_max, s);
      seen.insert(s);
    }
    vesk_seq_tracker_update(tracker, static_cast<uint16_t>(s));
    last_was_dup = duplicate;
    if (!duplicate && rng() % 40 == 0) {
      vesk_seq_tracker_update(tracker, static_cast<uint16_t>(s));  // repeated once
      last_was_dup = true;
    }
  }
  counts.received = seen.size();
  counts.span = static_cast<uint64_t>(running_max - first + 1);
  return counts;
}

// Tame streams (isolated duplicates, reordering within 50, interval only at the end) have an
// exact answer that needs no model at all.
TEST_F(SeqTrackerTest, TameStreamsGiveExactCounts) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    std::mt19937 rng(std::mt19937::result_type{seed} * 7919u);
    uint16_t first = static_cast<uint16_t>(65536 - 3000 + rng() % 1000);
    const std::vector<int64_t> order = tame_arrival_order(rng, first);
    start(first);
    const TameCounts expected = feed_tame_stream(&tracker_, order, first, rng);
    interval();
    EXPECT_EQ(totals().received, expected.received) << "seed " << seed;
    EXPECT_EQ(totals().lost, expected.span - expected.received) << "seed " << seed;
    EXPECT_EQ(totals().out_of_order, expected.out_of_order) << "seed " << seed;
    timer_destroy(timers_);
    timers_ = timer_init();
  }
}

TEST(SeqTrackerDeathTest, StartSequenceAboveSixteenBitsStops) {
  timer_list* timers = timer_init();
  vesk_seq_tracker tracker{};
  EXPECT_DEATH(vesk_seq_tracker_start(&tracker, timers, 65536, 1000), "start_seq <= UINT16_MAX");
  timer_destroy(timers);
}

}  // namespace
