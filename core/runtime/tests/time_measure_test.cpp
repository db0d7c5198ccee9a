/*
 * Drives TimeMeasure through its methods and its C functions, on a clock that moves only when a
 * test changes g_now, so that exact texts can be expected. Events go in through mark and
 * addDuration, sleep is counted between startSleep and endSleep, and the result comes out through
 * toString, the log or a writer. make_measure resets the clock and hooks it in before the first
 * event. Names appear only in the test that registers a name function and then applies it to its
 * measurement.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TimeMeasure.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

using vesk::rt::TimeMeasure;
using namespace std::chrono_literals;

// The reading lives at namespace scope because fake_now takes no argument. make_measure puts it
// back to 1000 h, so time moved in one test does not reach the next.
TimeMeasure::TimePoint g_now{};
TimeMeasure::TimePoint fake_now() { return g_now; }

const char* connect_time_name(int32_t id) {
  switch (id) {
    case 1:
      return "CONNECT_TIME_ID_START";
    case 4:
      return "CONNECT_TIME_ID_NAT64_CHECK";
    case 20:
      return "CONNECT_TIME_ID_AUTH_DONE";
    default:
      // An id without a name gives null, not an empty string.
      return nullptr;
  }
}

using Measure = vesk::fn_unique_ptr<TimeMeasure, time_measure_destroy_context>;

// A measurement on a clock the test moves.
Measure make_measure() {
  g_now = TimeMeasure::TimePoint(1000h);
  Measure m(time_measure_create_context());
  m->setClock(fake_now);
  return m;
}

TEST(TimeMeasure, PrintsTheConnectExample) {
  // Registration comes first: time_measure_set_id_names is given only the measurement, so it has
  // to find the function already registered.
  time_measure_register_id_names(connect_time_name);
  Measure m = make_measure();
  time_measure_set_id_names(m.get());
  m->mark(1);
  g_now += 10ms;
  m->startSleep();
  g_now += 5ms;
  m->endSleep();
  g_now += 40ms;
  // The event is recorded 55 ms after the start (10 + 5 + 40). Its own 12.9 ms print as 12ms, the
  // fraction being dropped, and do not enter the total: 10 + 5 + 40 + 2345 = 2400 ms, with the 5
  // ms of sleep included.
  m->addDuration(4, 12ms + 900us);
  g_now += 2345ms;
  m->mark(20);
  EXPECT_EQ(m->toString(),
            "1.  CONNECT_TIME_ID_START - start time measure\n"
            "4.  CONNECT_TIME_ID_NAT64_CHECK with duration: 12ms\n"
            "20.  CONNECT_TIME_ID_AUTH_DONE reached after 2345ms from timepoint 4. "
            "CONNECT_TIME_ID_NAT64_CHECK\n"
            "Total duration: 2400ms (sleep: 5ms)\n");

  vesk::test::LogCapture log;
  time_measure_print(m.get());
  EXPECT_TRUE(
      log.contains(" *** CONNECT TIMES ***: 1.  CONNECT_TIME_ID_START - start time measure"));
  EXPECT_TRUE(log.contains(" *** CONNECT TIMES ***: Total duration: 2400ms (sleep: 5ms)"));
  // Three events and the total, each logged as a line of its own.
  EXPECT_EQ(log.lines().size(), 4u);
  // The registration belongs to no single measurement and would otherwise outlast this test.
  time_measure_register_id_names(nullptr);
}

TEST(TimeMeasure, EmptyAndSingleEvent) {
  Measure m = make_measure();
  EXPECT_EQ(m->toString(), "(empty)\n");
  m->endSleep();  // nothing to count from
  EXPECT_EQ(m->getSleepTime(), 0ns);
  m->mark(7);
  EXPECT_EQ(m->toString(),
            "7.  - start time measure\n");  // no name: the blank before it stays; no total
}

TEST(TimeMeasure, FirstDurationEventAndFollowingMark) {
  Measure m = make_measure();
  // A duration event can open the measurement. The total counts from the moment it was recorded,
  // so it is 100 ms here and not 350 ms.
  m->addDuration(3, 250ms);
  g_now += 100ms;
  m->mark(5);
  EXPECT_EQ(m->toString(),
            "3.  with duration: 250ms\n"
            "5.  reached after 100ms from timepoint 3.\n"
            "Total duration: 100ms\n");
}

TEST(TimeMeasure, SleepAccounting) {
  Measure m = make_measure();
  m->mark(1);
  g_now += 3s;
  m->endSleep();  // resume without suspend: the whole 3 s so far
  EXPECT_EQ(m->getSleepTime(), 3s);
  m->startSleep();
  g_now += 1s;
  EXPECT_EQ(m->getSleepTime(), 4s);  // the running sleep counts
  // A second startSleep moves the start of the running sleep to now, and the 1 s since the first
  // one is lost: 3 s + 2 s = 5 s, not 6 s.
  m->startSleep();                   // restarted
  g_now += 2s;
  EXPECT_EQ(m->getSleepTime(), 5s);
  m->endSleep();
  g_now += 1s;
  EXPECT_EQ(m->getSleepTime(), 5s);
  // Sleep without a second event: no total line, so no sleep either.
  EXPECT_EQ(m->toString(), "1.  - start time measure\n");
  EXPECT_FALSE(m->hasUserInteraction());
  time_measure_set_user_interaction(m.get());
  EXPECT_TRUE(m->hasUserInteraction());
}

// Records the walk so its order and arguments can be checked.
class RecordingWriter : public TimeMeasure::IWriter {
 public:
  virtual ~RecordingWriter() = default;
  // Level and id are ignored here, since the recorder takes what it notes from the arguments of
  // the calls alone.
  struct Ctx : TimeMeasure::IWriterNestingContext {
    int32_t getLevel() const override { return 0; }
    std::unique_ptr<IWriterNestingContext> createNested(int32_t) const override {
      return std::make_unique<Ctx>();
    }
  };
  void writeEmpty(TimeMeasure::IWriterNestingContext&) override { calls.push_back("empty"); }
  void writeEvent(TimeMeasure::IWriterNestingContext&, int32_t id, const char*,
                  std::optional<TimeMeasure::Duration> duration,
                  TimeMeasure::Reference reference) override {
    // A dash stands for an absent optional, which keeps it apart from a duration of 0.
    calls.push_back("event " + std::to_string(id) + " " +
                    (duration ? std::to_string(duration->count()) : "-") + " ref " +
                    std::to_string(reference.first));
  }
  void endNested(TimeMeasure::IWriterNestingContext&,
                 std::unique_ptr<TimeMeasure::IWriterNestingContext> child) override {
    calls.push_back(child ? "end child" : "end");
  }
  void writeTotal(TimeMeasure::IWriterNestingContext&, std::optional<TimeMeasure::Duration> total,
                  std::optional<TimeMeasure::Duration> sleep) override {
    calls.push_back("total " + (total ? std::to_string(total->count()) : "-") + " " +
                    (sleep ? std::to_string(sleep->count()) : "-"));
  }
  std::unique_ptr<TimeMeasure::IWriterNestingContext> createRootContext() override {
    calls.push_back("root");
    return std::make_unique<Ctx>();
  }
  std::vector<std::string> calls;
};

TEST(TimeMeasure, WalkOrder) {
  Measure m = make_measure();
  m->mark(1);
  g_now += 2ns;
  m->addDuration(2, 7ns);
  g_now += 3ns;
  m->mark(3);
  RecordingWriter writer;
  m->write(writer);
  // A first mark refers to 0 and a duration event to -1. Mark 3 refers to event 2 and carries the
  // 3 ns since it was recorded, not its 7 ns duration. The total is 2 + 3 = 5, and without any
  // sleep the last field is absent.
  EXPECT_EQ(writer.calls,
            (std::vector<std::string>{"root", "event 1 - ref 0", "end", "event 2 7 ref -1", "end",
                                      "event 3 3 ref 2", "end", "total 5 -"}));
}

TEST(TimeMeasure, NestedContextsOfTheTextWriter) {
  std::ostringstream out;
  TimeMeasure::DefaultStreamWriter writer(out);
  auto root = writer.createRootContext();
  auto child = root->createNested(4);
  auto grandchild = child->createNested(2);
  EXPECT_EQ(grandchild->getLevel(), 2);
  // Each level indents by four spaces and adds its id to the prefix: the child prints "    4."
  // before event 9, the grandchild "        4.2." before the total.
  writer.writeEvent(*child, 9, "", std::nullopt, {0, nullptr});
  writer.writeTotal(*grandchild, 1500us, std::nullopt);
  EXPECT_EQ(out.str(),
            "    4.9.  - start time measure for submodule\n"
            "        4.2.Total duration: 1ms\n");
}

TEST(TimeMeasure, ContextFunctions) {
  vesk::test::LogCapture log;
  time_measure_slot context{};
  EXPECT_EQ(context_time_measure_now_ms(&context), 0u);
  context_time_measure_mark(&context, 1);  // nothing attached: nothing happens
  time_measure_print(nullptr);
  EXPECT_TRUE(log.contains("time measure context in null"));
  time_measure_set_id_names(nullptr);
  time_measure_set_user_interaction(nullptr);
  time_measure_destroy_context(nullptr);

  Measure m = make_measure();
  // The slot gets a bare pointer while m stays the owner, so the measurement must outlive its use
  // through the slot.
  context_set_time_measure(&context, m.get());
  EXPECT_EQ(context_get_time_measure(&context), m.get());
  uint64_t start = context_time_measure_now_ms(&context);
  EXPECT_EQ(start, 3600000000u);  // the clock reads 1000 h
  g_now += 1500us;
  // The clock now reads 3600000001.5 ms, taken as 3600000001, so the duration is 1 ms. Both events
  // are recorded at the same reading, which is why the total is 0 ms.
  context_time_measure_add_since_ms(&context, 4, start);
  context_time_measure_add_since_ms(&context, 5, 0);  // a start of 0: the whole clock reading
  EXPECT_EQ(m->toString(),
            "4.  with duration: 1ms\n"
            "5.  with duration: 3600000001ms\n"
            "Total duration: 0ms\n");
  context_set_time_measure(&context, nullptr);
  EXPECT_EQ(context_get_time_measure(&context), nullptr);
}

}  // namespace
