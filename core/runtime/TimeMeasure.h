// Connect-time measurement: numbered events (points reached, or steps with their own
// duration), the time the device slept meanwhile and whether the user had to act. A
// measurement formats nothing itself: it is walked into a writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vesk::rt {

class TimeMeasure;

}  // namespace vesk::rt

vesk::rt::TimeMeasure* time_measure_create_context();

namespace vesk::rt {

class TimeMeasure {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = std::chrono::nanoseconds;
  // Maps an event id to its name, or to null for an id without one.
  using IdNameFunction = const char* (*)(int32_t id);
  using NowFunction = TimePoint (*)();
  // The event a duration is measured from: id -1 means the event's own duration.
  using Reference = std::pair<int32_t, const char*>;

  class IWriterNestingContext {
   public:
    virtual ~IWriterNestingContext() = default;
    virtual int32_t getLevel() const = 0;
    virtual std::unique_ptr<IWriterNestingContext> createNested(int32_t id) const = 0;
  };

  // Called in this order by write(): writeEvent and endNested per event, writeTotal last (or
  // writeEmpty alone). A writer is only handed contexts it created itself.
  class IWriter {
   public:
    virtual void writeEmpty(IWriterNestingContext& context) = 0;
    virtual void writeEvent(IWriterNestingContext& context, int32_t id, const char* name,
                            std::optional<Duration> duration, Reference reference) = 0;
    virtual void endNested(IWriterNestingContext& context,
                           std::unique_ptr<IWriterNestingContext> child) = 0;
    virtual void writeTotal(IWriterNestingContext& context, std::optional<Duration> total,
                            std::optional<Duration> sleep) = 0;
    virtual std::unique_ptr<IWriterNestingContext> createRootContext() = 0;

   protected:
    ~IWriter() = default;  // never deleted through this interface
  };

  // One line per call, durations in whole milliseconds.
  class DefaultStreamWriter : public IWriter {
   public:
    explicit DefaultStreamWriter(std::ostream& out) : out_(out) {}
    virtual ~DefaultStreamWriter() = default;
    void writeEmpty(IWriterNestingContext& context) override;
    void writeEvent(IWriterNestingContext& context, int32_t id, const char* name,
                    std::optional<Duration> duration, Reference reference) override;
    void endNested(IWriterNestingContext& context,
                   std::unique_ptr<IWriterNestingContext> child) override;
    void writeTotal(IWriterNestingContext& context, std::optional<Duration> total,
                    std::optional<Duration> sleep) override;
    std::unique_ptr<IWriterNestingContext> createRootContext() override;

   private:
    std::ostream& out_;
  };

  TimeMeasure(const TimeMeasure&) = delete;
  TimeMeasure& operator=(const TimeMeasure&) = delete;

  void mark(int32_t id);
  void addDuration(int32_t id, Duration duration);
  void addDurationSince(int32_t id, TimePoint start);
  void startSleep();
  void endSleep();
  Duration getSleepTime() const;
  void setUserInteraction();
  bool hasUserInteraction() const;
  void write(IWriter& writer) const;
  void print(std::ostream& out) const;
  std::string toString() const;

  void setIdNames(IdNameFunction names);
  // The steady clock by default; tests and replays present their own time.
  void setClock(NowFunction now);
  TimePoint now() const;

 private:
  friend TimeMeasure* ::time_measure_create_context();
  TimeMeasure() = default;

  struct Event {
    int32_t id;
    TimePoint at;
    std::optional<Duration> duration;
  };

  void append(int32_t id, std::optional<Duration> duration);
  TimePoint readClock() const;

  mutable std::mutex mutex_;  // guards every member below
  std::vector<Event> events_;
  IdNameFunction id_names_ = nullptr;
  std::optional<TimePoint> sleep_start_;
  Duration sleep_total_{0};
  bool user_interaction_ = false;
  NowFunction now_ = nullptr;
};

}  // namespace vesk::rt

// The name lookup of the connect-time event ids. The telemetry schema's owner registers it
// (a lookup over the enumeration's descriptor); until then ids print without names.
void time_measure_register_id_names(vesk::rt::TimeMeasure::IdNameFunction names);

void time_measure_destroy_context(vesk::rt::TimeMeasure* measure);
void time_measure_set_id_names(vesk::rt::TimeMeasure* measure);
void time_measure_set_user_interaction(vesk::rt::TimeMeasure* measure);
// Logs the measurement, one " *** CONNECT TIMES ***: " line per text line.
void time_measure_print(const vesk::rt::TimeMeasure* measure);

// The library context's attachment point: a non-owning pointer, null when none is attached.
struct time_measure_slot {
  vesk::rt::TimeMeasure* time_measure;
};

void context_set_time_measure(time_measure_slot* context, vesk::rt::TimeMeasure* measure);
vesk::rt::TimeMeasure* context_get_time_measure(const time_measure_slot* context);
void context_time_measure_mark(time_measure_slot* context, int32_t id);
// The steady clock in whole milliseconds when a measurement is attached, else 0.
uint64_t context_time_measure_now_ms(const time_measure_slot* context);
void context_time_measure_add_since_ms(time_measure_slot* context, int32_t id, uint64_t start_ms);
