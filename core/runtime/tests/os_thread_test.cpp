/*
 * Drives the POSIX thread, condition-variable and clock wrappers with real threads and real waits.
 * In the thread tests a thread_handle carries a Gate as its arg, the thread procedure counts its
 * run there, and the test then checks the running flag, the thread id and the captured log. The
 * clock tests install stepped_clock through ClockSourceScope and steer its readings with two
 * global atomics. Elapsed time is measured with std::chrono::steady_clock, which the installed
 * source does not touch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/posix/vesk_os_thread.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lives on the test's stack, so a thread that uses it has to be joined before the test returns.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> runs{0};
};

// Holds its thread until the gate opens, so the test decides when it ends.
void* wait_for_gate(void* h) {
  // The procedure is handed the thread_handle itself; the pointer given to vesk_start_thread is
  // read back from its arg field.
  auto* gate = static_cast<Gate*>(static_cast<thread_handle*>(h)->arg);
  gate->runs++;
  while (!gate->open.load()) std::this_thread::yield();
  return nullptr;
}

// Ends at once and leaves the handle idle-but-unjoined, as the self-clearing procedures do.
void* finish_and_clear(void* h) {
  auto* handle = static_cast<thread_handle*>(h);
  static_cast<Gate*>(handle->arg)->runs++;
  // Clears only the flag: the thread id stays in the handle, so the thread can still be joined
  // later.
  vesk_thread_set_running(handle, false);
  return nullptr;
}

void* close_self(void* h) {
  auto* handle = static_cast<thread_handle*>(h);
  vesk_close_thread(handle, 0);
  // Counted after the close, so a test that sees runs change knows the close has already returned
  // and logged.
  static_cast<Gate*>(handle->arg)->runs++;
  return nullptr;
}

TEST(OsThread, SecondStartRefusedWhileRunning) {
  vesk::test::LogCapture log;
  thread_handle handle{};
  Gate gate;
  Gate other;
  ASSERT_EQ(vesk_start_thread(&handle, wait_for_gate, &gate, "first"), 0);
  EXPECT_TRUE(log.contains("thread created (first): [0]"));
  pthread_t first = handle.thread;
  EXPECT_EQ(vesk_start_thread(&handle, wait_for_gate, &other, "second"), -1);
  EXPECT_TRUE(log.contains("Thread is still running"));
  EXPECT_EQ(handle.arg, &gate);
  EXPECT_TRUE(pthread_equal(handle.thread, first));
  // Has to come before the close, which joins: wait_for_gate would otherwise spin and the join
  // would not end.
  gate.open = true;
  vesk_close_thread(&handle, 0);
  EXPECT_TRUE(log.contains("before pthread_join"));
  EXPECT_TRUE(log.contains("after pthread_join"));
  EXPECT_FALSE(vesk_thread_is_running(&handle));
  EXPECT_EQ(handle.thread, pthread_t{0});
  EXPECT_EQ(other.runs.load(), 0);
}

TEST(OsThread, SelfClearedThreadIsJoinedByTheNextStartOrAClose) {
  vesk::test::LogCapture log;
  thread_handle handle{};
  Gate gate;
  ASSERT_EQ(vesk_start_thread(&handle, finish_and_clear, &gate, "first"), 0);
  ASSERT_TRUE(vesk::test::eventually([&] { return !vesk_thread_is_running(&handle); }));
  EXPECT_NE(handle.thread, pthread_t{0});

  // A thread that ended on its own is released by the next start, or by a close: one that no
  // start follows would stay unjoined.
  gate.open = true;
  ASSERT_EQ(vesk_start_thread(&handle, finish_and_clear, &gate, "second"), 0);
  ASSERT_TRUE(vesk::test::eventually([&] { return !vesk_thread_is_running(&handle); }));
  vesk_close_thread(&handle, 1);
  EXPECT_TRUE(log.contains("close thread id:[0], force_close:1, created: 0"));
  // For a thread that cleared its own flag, the close resets the id without the join messages that
  // a running thread's close logs.
  EXPECT_FALSE(log.contains("before pthread_join"));
  EXPECT_EQ(handle.thread, pthread_t{0});

  // The gate is already open, so this run ends by itself. With the two finish_and_clear runs it
  // brings the count to 3, read after the join.
  ASSERT_EQ(vesk_start_thread(&handle, wait_for_gate, &gate, "again"), 0);
  vesk_close_thread(&handle, 0);
  EXPECT_EQ(gate.runs.load(), 3);
  EXPECT_EQ(handle.thread, pthread_t{0});
}

TEST(OsThread, CloseFromOwnThreadIsSkipped) {
  vesk::test::LogCapture log;
  thread_handle handle{};
  Gate gate;
  ASSERT_EQ(vesk_start_thread(&handle, close_self, &gate, "self"), 0);
  ASSERT_TRUE(vesk::test::eventually([&] { return gate.runs.load() != 0; }));
  ASSERT_EQ(gate.runs.load(), 1);
  EXPECT_TRUE(log.contains("skip pthread_join on current thread"));
  // The skipped close leaves the handle marked as running, which is why the next start is refused.
  EXPECT_TRUE(vesk_thread_is_running(&handle));
  EXPECT_EQ(vesk_start_thread(&handle, close_self, &gate, "refused"), -1);
  vesk_close_thread(&handle, 0);  // another thread does join it
  EXPECT_FALSE(vesk_thread_is_running(&handle));
}

TEST(OsThread, CloseOfIdleHandleOnlyLogs) {
  vesk::test::LogCapture log;
  thread_handle handle{};
  vesk_close_thread(&handle, 0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("close thread id:[0], force_close:0, created: 0"), std::string::npos);
}

// Readings presented to the OS layer in place of the real clocks.
std::atomic<int64_t> g_wall_step_sec{0};
// Negative means no fixed reading, since 0 is itself a valid one.
std::atomic<int64_t> g_fixed_monotonic_ns{-1};

// Takes the real reading first, then shifts the wall clock or replaces the monotonic one. A fixed
// 1999999900 becomes tv_sec 1 and tv_nsec 999999900.
int stepped_clock(clockid_t clock, timespec* now) {
  int rc = clock_gettime(clock, now);
  if (clock == CLOCK_REALTIME) now->tv_sec += g_wall_step_sec.load();
  int64_t fixed = g_fixed_monotonic_ns.load();
  if (fixed >= 0 && (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE)) {
    now->tv_sec = fixed / 1000000000;
    now->tv_nsec = fixed % 1000000000;
  }
  return rc;
}

// Undoes the source and both globals in its destructor, so a failed ASSERT that leaves the test
// early cannot pass a step on to the next test.
struct ClockSourceScope {
  ClockSourceScope() { vesk_os_set_clock_source(stepped_clock); }
  ~ClockSourceScope() {
    vesk_os_set_clock_source(nullptr);
    g_wall_step_sec = 0;
    g_fixed_monotonic_ns = -1;
  }
};

// Nobody signals the condition, so the time returned is that of the timeout itself.
double timed_wait_seconds(int seconds) {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  vesk_mutex_init(&mutex);
  EXPECT_EQ(vesk_cond_init(&cond), 0);
  auto start = Clock::now();
  vesk_mutex_lock(&mutex);
  vesk_cond_timedwait_sec(&cond, &mutex, seconds);
  vesk_mutex_unlock(&mutex);
  std::chrono::duration<double> took = Clock::now() - start;
  vesk_cond_destroy(&cond);
  vesk_mutex_destroy(&mutex);
  return took.count();
}

TEST(OsClock, TimedWaitIgnoresWallClockSteps) {
  ClockSourceScope scope;
  // A wall clock an hour behind would cut a wall-clock deadline to nothing; an hour ahead
  // would stretch it by an hour. Both waits must take their one second.
  for (int64_t step : {-3600, 3600}) {
    g_wall_step_sec = step;
    double took = timed_wait_seconds(1);
    EXPECT_GE(took, 0.95) << "step " << step;
    EXPECT_LT(took, 3.0) << "step " << step;
  }
}

TEST(OsClock, ZeroSecondWaitReturnsAtOnce) { EXPECT_LT(timed_wait_seconds(0), 0.5); }

TEST(OsClock, SignalledWaitEndsEarly) {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  vesk_mutex_init(&mutex);
  vesk_cond_init(&cond);
  bool ready = false;
  std::thread signaller([&] {
    vesk_mutex_lock(&mutex);
    ready = true;
    vesk_cond_broadcast(&cond);
    vesk_mutex_unlock(&mutex);
  });
  auto start = Clock::now();
  vesk_mutex_lock(&mutex);
  // The flag is tested under the mutex before each wait: the broadcast may come before the first
  // wait, and a wait may wake without one. One wait lasts 10 s against a 5 s limit, so a broadcast
  // that fails to wake it fails the test.
  while (!ready && Clock::now() - start < std::chrono::seconds(5)) {
    vesk_cond_timedwait_sec(&cond, &mutex, 10);
  }
  vesk_mutex_unlock(&mutex);
  signaller.join();
  EXPECT_TRUE(ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  vesk_cond_destroy(&cond);
  vesk_mutex_destroy(&mutex);
}

TEST(OsClock, ReadingsTruncate) {
  ClockSourceScope scope;
  // Rounding would give 2000 ms, 2000000 us and 2 s.
  g_fixed_monotonic_ns = 1999999900;  // 1.9999999 s
  EXPECT_EQ(monotonic_ms(), 1999u);
  EXPECT_EQ(monotonic_us(), 1999999u);
  EXPECT_EQ(monotonic_seconds(), 1u);
  // One day and 7 ms; the LL keeps the product out of 32-bit arithmetic.
  g_fixed_monotonic_ns = 86400LL * 1000000000 + 7000000;
  EXPECT_EQ(monotonic_ms(), 86400007u);
}

}  // namespace
