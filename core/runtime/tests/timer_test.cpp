/*
 * Tests the timer list, whose clock does not run by itself: timer_advance moves it by a given
 * amount and runs the tasks that have come due, and timer_advance_monotonic takes that amount from
 * the system clock. Delays count from the list's clock at the moment of timer_add. Callbacks get
 * the list and one argument, and may add or remove tasks while the list is being walked. The last
 * argument of timer_add decides who frees the callback's argument: with 1 the list does, with 0 it
 * stays with the caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/vesk_os_thread.h"
#include "test_support.h"
#include "vesk-timer.h"

namespace {

struct Recorder {
  std::vector<std::string> runs;
  timer_list* list = nullptr;
};

struct Named {
  Recorder* recorder;
  std::string name;
};

void record(timer_list*, void* arg) {
  auto* named = static_cast<Named*>(arg);
  named->recorder->runs.push_back(named->name);
}

// A list and the tasks' arguments, freed with the test.
class TimerListTest : public testing::Test {
 protected:
  void SetUp() override {
    list_ = timer_init();
    ASSERT_NE(list_, nullptr);
    recorder_.list = list_;
  }
  void TearDown() override { timer_destroy(list_); }

  uint32_t add(const std::string& name, int64_t sec, int64_t usec) {
    // The list holds a bare pointer to each Named. Holding them through unique_ptr keeps their
    // addresses fixed when the vector grows.
    names_.push_back(std::make_unique<Named>(Named{&recorder_, name}));
    // The 0 leaves the argument to the fixture. These objects come from new, while the tests that
    // hand ownership to the list use malloc.
    return timer_add(list_, record, names_.back().get(), sec, usec, 0);
  }

  timer_list* list_ = nullptr;
  Recorder recorder_;
  std::vector<std::unique_ptr<Named>> names_;
};

TEST_F(TimerListTest, EqualDueTimesRunLastAddedFirst) {
  uint32_t a = add("a", 1, 0);
  uint32_t b = add("b", 1, 0);
  // Added last but due at 0.5 s, so it runs first. The other two share 1 s, where b, the later
  // one, goes before a.
  uint32_t c = add("c", 0, 500000);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  timer_advance(list_, 1, 0);
  EXPECT_EQ(recorder_.runs, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_FALSE(timer_has_tasks(list_));
  EXPECT_EQ(timer_task_exists(list_, a), 0);
  EXPECT_EQ(timer_remove(list_, a), -1);
}

TEST_F(TimerListTest, ClockStandsStillWhileEmpty) {
  timer_advance(list_, 10, 0);
  EXPECT_EQ(timer_now_sec(list_), 0u);
  // The 10 s passed to the empty list did not count, so this task is due at 2 s and not at 12 s.
  add("late", 2, 0);
  timer_advance(list_, 1, 999999);
  EXPECT_TRUE(recorder_.runs.empty());
  timer_advance(list_, 0, 1);
  EXPECT_EQ(recorder_.runs, std::vector<std::string>{"late"});
  EXPECT_EQ(timer_now_sec(list_), 2u);
}

TEST_F(TimerListTest, DueTimesAndTimeToNext) {
  int64_t sec, usec;
  add("x", 1, 500000);
  timer_advance(list_, 1, 499999);
  EXPECT_TRUE(recorder_.runs.empty());
  timer_time_to_next(list_, &sec, &usec);
  EXPECT_EQ(sec, 0);
  EXPECT_EQ(usec, 1);
  timer_advance(list_, 0, 1);
  EXPECT_EQ(recorder_.runs.size(), 1u);

  // Clock now (1 s, 500000 us); make it (5 s, 900000 us) and look at a task due at 6.5 s.
  add("keep", 100, 0);
  // The task "keep", due at 101.5 s, holds the list non-empty, as the clock would not move
  // otherwise. 1.5 s + 4.4 s = 5.9 s.
  timer_advance(list_, 4, 400000);
  // 1 s less 400000 us is a delay of 0.6 s, and 5.9 + 0.6 = 6.5 s.
  add("y", 1, -400000);  // delays are normalised like any time value
  timer_time_to_next(list_, &sec, &usec);
  EXPECT_EQ(sec, 0);
  EXPECT_EQ(usec, 600000);

  // Back to (3 s, 600000 us): a delay of 0.7 s is then due at (4 s, 300000 us).
  timer_advance(list_, -2, -300000);
  EXPECT_EQ(timer_now_sec(list_), 3u);
  add("z", 0, 700000);
  // The new task at 4.3 s is now ahead of "y" at 6.5 s, so the time to next is measured to it.
  timer_time_to_next(list_, &sec, &usec);
  EXPECT_EQ(sec, 0);
  EXPECT_EQ(usec, 700000);  // due at (4 s, 300000 us)
  timer_advance(list_, 0, 699999);
  EXPECT_EQ(recorder_.runs.size(), 1u);
  timer_advance(list_, 0, 1);
  EXPECT_EQ(recorder_.runs.back(), "z");

  // A negative advance moves the clock back; a zero delay is due at the next advance.
  timer_advance(list_, -10, 0);
  add("overdue", 0, 0);
  timer_advance(list_, 0, 0);
  EXPECT_EQ(recorder_.runs.back(), "overdue");
}

struct Periodic {
  int runs = 0;
  int limit = 0;
  int64_t period_usec = 0;
};

void periodic(timer_list* list, void* arg) {
  auto* p = static_cast<Periodic*>(arg);
  // The list runs a task once, so a periodic one adds itself again from its callback. Counting
  // before the comparison makes limit the total number of runs.
  if (++p->runs < p->limit) timer_add(list, periodic, p, 0, p->period_usec, 0);
}

TEST_F(TimerListTest, PeriodicTaskRunsOncePerPeriod) {
  Periodic p{0, 100, 250000};
  timer_add(list_, periodic, &p, 0, p.period_usec, 0);
  for (int i = 1; i <= 8; i++) {
    timer_advance(list_, 0, 125000);
    // Two steps of 125000 us make one period, so only every second advance runs the task: i = 3
    // still gives 1, i = 4 gives 2.
    EXPECT_EQ(p.runs, i / 2) << i;
  }
  // A long pause runs it once: the new task's due time counts from the clock after the pause.
  timer_advance(list_, 10, 0);
  EXPECT_EQ(p.runs, 5);
}

TEST_F(TimerListTest, ZeroDelaySelfAddWaitsForTheNextAdvance) {
  Periodic p{0, 1000, 0};
  timer_add(list_, periodic, &p, 0, 0, 0);
  // The callback adds a task that is due at once. Were it run within the same advance, the count
  // would go straight up to the limit of 1000.
  timer_advance(list_, 0, 0);
  EXPECT_EQ(p.runs, 1);
  timer_advance(list_, 0, 0);
  EXPECT_EQ(p.runs, 2);
}

int g_callbacks = 0;
void count_call(timer_list*, void* arg) {
  g_callbacks++;
  (void)arg;
}

TEST(TimerList, OwnedArgumentsFreedOnRunRemoveAndDestroy) {
  // Run under ASan/LSan: every owned argument is freed exactly once on each path.
  g_callbacks = 0;
  timer_list* list = timer_init();
  timer_add(list, count_call, malloc(16), 0, 0, 1);
  uint32_t removed = timer_add(list, count_call, malloc(16), 5, 0, 1);
  timer_add(list, count_call, malloc(16), 9, 0, 1);
  timer_add(list, count_call, malloc(16), 9, 1, 1);
  int borrowed = 7;
  // Due after the two owned arguments at 9 s, and still in the list with them when it is
  // destroyed. This one is the address of a local variable, so passing 1 here would have the list
  // free stack memory.
  timer_add(list, count_call, &borrowed, 9, 2, 0);
  timer_advance(list, 0, 0);
  EXPECT_EQ(g_callbacks, 1);
  EXPECT_EQ(timer_remove(list, removed), 0);
  EXPECT_EQ(timer_task_exists(list, removed), 0);
  timer_destroy(list);
  EXPECT_EQ(g_callbacks, 1);  // destroy never runs a callback
  EXPECT_EQ(borrowed, 7);
  timer_destroy(nullptr);
}

TEST(TimerList, FailedAddReturnsAnIdNoTaskHas) {
  vesk::test::LogCapture log;
  EXPECT_EQ(timer_add(nullptr, count_call, nullptr, 0, 0, 0), TIMER_INVALID_ID);
  EXPECT_TRUE(log.contains("timer param is not allocated"));
  timer_list* list = timer_init();
  uint32_t first = timer_add(list, count_call, nullptr, 1, 0, 0);
  EXPECT_NE(first, TIMER_INVALID_ID);
  EXPECT_EQ(timer_task_exists(list, TIMER_INVALID_ID), 0);
  // Removal answers 0 when it took a task out and -1 when there was none, while timer_task_exists
  // answers 1 or 0.
  EXPECT_EQ(timer_remove(list, TIMER_INVALID_ID), -1);
  EXPECT_EQ(timer_task_exists(list, first), 1);
  EXPECT_FALSE(timer_has_tasks(nullptr));
  timer_destroy(list);
}

// The results start at 99, which no check expects, so a callback that never ran cannot pass for a
// good one.
struct SelfRemoving {
  uint32_t own = 0;
  uint32_t next = 0;
  int own_remove = 99;
  int own_exists = 99;
  int next_remove = 99;
  int runs = 0;
};

void remove_self(timer_list* list, void* arg) {
  auto* s = static_cast<SelfRemoving*>(arg);
  s->runs++;
  // The id must be stored in own before the advance. During its callback the task still exists and
  // can be removed, and the list must cope with that removal when the callback returns.
  s->own_exists = timer_task_exists(list, s->own);
  s->own_remove = timer_remove(list, s->own);
}

void remove_next(timer_list* list, void* arg) {
  auto* s = static_cast<SelfRemoving*>(arg);
  s->runs++;
  s->next_remove = timer_remove(list, s->next);
}

// Adding 100 sets a wrong run apart from the expected single run of remove_next on the same
// counter.
void must_not_run(timer_list*, void* arg) { static_cast<SelfRemoving*>(arg)->runs += 100; }

TEST(TimerList, CallbackMayRemoveItselfOrTheNextTask) {
  timer_list* list = timer_init();
  SelfRemoving s;
  // The owned arguments make ASan see any double free or use after free.
  s.own = timer_add(list, remove_self, &s, 1, 0, 0);
  timer_add(list, count_call, malloc(8), 1, 1, 1);
  timer_advance(list, 1, 1);
  EXPECT_EQ(s.own_exists, 1);
  EXPECT_EQ(s.own_remove, 0);
  EXPECT_EQ(timer_task_exists(list, s.own), 0);
  EXPECT_FALSE(timer_has_tasks(list));

  SelfRemoving n;
  timer_add(list, remove_next, &n, 0, 0, 0);
  // Added later with the same due time, so it would run first: give it a later due time.
  n.next = timer_add(list, must_not_run, &n, 0, 1, 0);
  timer_add(list, count_call, malloc(8), 0, 2, 1);
  timer_add(list, count_call, malloc(8), 0, 3, 1);
  // All four tasks are due within these 10 us. The first removes the one the walk would come to
  // next, and the two after it must still run, since they leave the list empty.
  timer_advance(list, 0, 10);
  EXPECT_EQ(n.runs, 1);
  EXPECT_EQ(n.next_remove, 0);
  EXPECT_FALSE(timer_has_tasks(list));
  timer_destroy(list);
}

int64_t g_fake_monotonic_us = 0;
int fake_monotonic(clockid_t clock, timespec* now) {
  // Only the monotonic clock is faked, and other clocks go through to the system.
  if (clock != CLOCK_MONOTONIC) return clock_gettime(clock, now);
  now->tv_sec = g_fake_monotonic_us / 1000000;
  // 6500000 us becomes 6 s and 500000000 ns.
  now->tv_nsec = (g_fake_monotonic_us % 1000000) * 1000;
  return 0;
}

TEST(TimerList, AdvancedByMonotonicElapsedTime) {
  // The clock source holds beyond this list, so it is set back to null at the end, or later tests
  // would read the fake clock.
  vesk_os_set_clock_source(fake_monotonic);
  timer_list* list = timer_init();
  g_callbacks = 0;
  timer_add(list, count_call, nullptr, 2, 0, 0);
  uint64_t last = 0;
  g_fake_monotonic_us = 5000000;
  // With last at 0 there is nothing to subtract from, so the 5 s on the clock are not taken as
  // elapsed time.
  timer_advance_monotonic(list, &last);  // first reading only
  EXPECT_EQ(timer_now_sec(list), 0u);
  g_fake_monotonic_us = 6500000;
  timer_advance_monotonic(list, &last);
  EXPECT_EQ(g_callbacks, 0);
  // 1.5 s and then 0.5 s have passed since the first reading, which brings the list to the 2 s the
  // task waits for.
  g_fake_monotonic_us = 7000000;
  timer_advance_monotonic(list, &last);
  EXPECT_EQ(g_callbacks, 1);
  EXPECT_EQ(last, 7000000u);
  timer_destroy(list);
  vesk_os_set_clock_source(nullptr);
}

}  // namespace
