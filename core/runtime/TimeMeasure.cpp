/*
 * Records timed events under one mutex and walks them into a writer, with plain functions over the
 * class for callers that hold only a pointer or a slot. Events enter through append(), which
 * stamps them with the current clock reading, so their order is the order of recording. write()
 * copies the list under the lock and formats the copy without it; print(), toString() and
 * time_measure_print() all end up there. Names come from a process-wide lookup that a measurement
 * takes over only when time_measure_set_id_names() is called, so registration has to come first.
 */
#include "TimeMeasure.h"

#include <atomic>
#include <exception>
#include <new>
#include <sstream>

#include "vesk-api-log.h"

namespace vesk::rt {

namespace {

// Position in the output tree. The prefix collects the ids of the parents: the root has "", its
// child for id 3 has "3.", and that one's child for id 5 has "3.5.", so event 7 there prints as
// "3.5.7.".
class DefaultStreamWriterNestingCtx : public TimeMeasure::IWriterNestingContext {
 public:
  DefaultStreamWriterNestingCtx(int32_t level, std::string prefix)
      : level(level), prefix(std::move(prefix)) {}
  int32_t getLevel() const override { return level; }
  std::unique_ptr<IWriterNestingContext> createNested(int32_t id) const override {
    return std::make_unique<DefaultStreamWriterNestingCtx>(level + 1,
                                                           prefix + std::to_string(id) + ".");
  }

  int32_t level;
  std::string prefix;
};

// The cast is unchecked. It holds because a writer is only handed contexts it created, and this
// writer creates no other type.
const DefaultStreamWriterNestingCtx& own(const TimeMeasure::IWriterNestingContext& context) {
  return static_cast<const DefaultStreamWriterNestingCtx&>(context);
}

// A negative level counts as 0; cast to size_t it would ask for a huge string. Level 2 gives 8
// spaces.
std::string indent(const DefaultStreamWriterNestingCtx& context) {
  return std::string(static_cast<size_t>(context.level > 0 ? context.level : 0) * 4, ' ');
}

// Cuts toward zero, so 1.9 ms prints as 1.
long long whole_ms(TimeMeasure::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool has_text(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

void TimeMeasure::DefaultStreamWriter::writeEmpty(IWriterNestingContext& context) {
  out_ << indent(own(context)) << "(empty)" << std::endl;
}

void TimeMeasure::DefaultStreamWriter::writeEvent(IWriterNestingContext& context, int32_t id,
                                                  const char* name,
                                                  std::optional<Duration> duration,
                                                  Reference reference) {
  // Three forms: an own duration (reference id -1), a distance from an earlier event, or no
  // duration at all for the starting point. As -1 is the marker, it is not available as an event
  // id.
  const auto& ctx = own(context);
  out_ << indent(ctx) << ctx.prefix << id << ". ";
  if (has_text(name)) out_ << " " << name;
  if (duration && reference.first == -1) {
    out_ << " with duration: " << whole_ms(*duration) << "ms";
  } else if (duration) {
    out_ << " reached after " << whole_ms(*duration) << "ms from timepoint " << reference.first
         << ".";
    if (has_text(reference.second)) out_ << " " << reference.second;
  } else {
    out_ << (ctx.level != 0 ? " - start time measure for submodule" : " - start time measure");
  }
  out_ << std::endl;
}

// Nothing to close in line-based output; a child context passed in is destroyed on return.
void TimeMeasure::DefaultStreamWriter::endNested(IWriterNestingContext& /*context*/,
                                                 std::unique_ptr<IWriterNestingContext> /*child*/) {
}

void TimeMeasure::DefaultStreamWriter::writeTotal(IWriterNestingContext& context,
                                                  std::optional<Duration> total,
                                                  std::optional<Duration> sleep) {
  // Without a total the sleep time is not printed either.
  if (!total) return;
  const auto& ctx = own(context);
  out_ << indent(ctx) << ctx.prefix << "Total duration: " << whole_ms(*total) << "ms";
  if (sleep) out_ << " (sleep: " << whole_ms(*sleep) << "ms)";
  out_ << std::endl;
}

std::unique_ptr<TimeMeasure::IWriterNestingContext>
TimeMeasure::DefaultStreamWriter::createRootContext() {
  return std::make_unique<DefaultStreamWriterNestingCtx>(0, std::string());
}

// Reads now_, so the caller must hold mutex_. A replacement clock runs under that lock and must
// not call back into the same measurement.
TimeMeasure::TimePoint TimeMeasure::readClock() const {
  return now_ != nullptr ? now_() : Clock::now();
}

TimeMeasure::TimePoint TimeMeasure::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readClock();
}

// Null restores the steady clock. Set it before the first event, since times from two clocks
// cannot be subtracted meaningfully.
void TimeMeasure::setClock(NowFunction now) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = now;
}

void TimeMeasure::setIdNames(IdNameFunction names) {
  std::lock_guard<std::mutex> lock(mutex_);
  id_names_ = names;
}

void TimeMeasure::append(int32_t id, std::optional<Duration> duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(Event{id, readClock(), duration});
}

void TimeMeasure::mark(int32_t id) { append(id, std::nullopt); }

void TimeMeasure::addDuration(int32_t id, Duration duration) { append(id, duration); }

// The lock is dropped before addDuration(), because append() takes the same non-recursive mutex.
// The start must come from this measurement's clock.
void TimeMeasure::addDurationSince(int32_t id, TimePoint start) {
  TimePoint end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = readClock();
  }
  addDuration(id, end - start);
}

// A second call before endSleep() moves the start, so only the time since the latest call counts.
void TimeMeasure::startSleep() {
  std::lock_guard<std::mutex> lock(mutex_);
  sleep_start_ = readClock();
}

void TimeMeasure::endSleep() {
  std::lock_guard<std::mutex> lock(mutex_);
  TimePoint now = readClock();
  if (sleep_start_) {
    // Closed sleeps add up: 100 to 400 ms and 600 to 700 ms give 400 ms.
    sleep_total_ += now - *sleep_start_;
    sleep_start_.reset();
  } else if (!events_.empty()) {
    // A resume without a recorded suspend: the whole measurement so far counts as sleep.
    sleep_total_ += now - events_.front().at;
  }
}

TimeMeasure::Duration TimeMeasure::getSleepTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Duration total = sleep_total_;
  // A sleep still open counts up to now but stays open.
  if (sleep_start_) total += readClock() - *sleep_start_;
  return total;
}

void TimeMeasure::setUserInteraction() {
  std::lock_guard<std::mutex> lock(mutex_);
  user_interaction_ = true;
}

bool TimeMeasure::hasUserInteraction() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_interaction_;
}

// Marks at 0 ms (id 1) and 30 ms (id 2), a 12 ms duration added at 50 ms (id 3) and a mark at 60
// ms (id 4) give: start, 30 ms from 1, duration 12 ms, 10 ms from 3, total 60 ms.
void TimeMeasure::write(IWriter& writer) const {
  std::vector<Event> events;
  IdNameFunction names;
  {
    // Held for the copy only: the writer and the name lookup run unlocked, and getSleepTime()
    // below locks again.
    std::lock_guard<std::mutex> lock(mutex_);
    events = events_;
    names = id_names_;
  }
  std::unique_ptr<IWriterNestingContext> root = writer.createRootContext();
  if (events.empty()) {
    writer.writeEmpty(*root);
    return;
  }
  auto name_of = [names](int32_t id) -> const char* {
    return names != nullptr ? names(id) : nullptr;
  };
  for (size_t i = 0; i < events.size(); i++) {
    const Event& event = events[i];
    const char* name = name_of(event.id);
    if (event.duration) {
      writer.writeEvent(*root, event.id, name, event.duration, Reference{-1, nullptr});
    } else if (i == 0) {
      writer.writeEvent(*root, event.id, name, std::nullopt, Reference{0, nullptr});
    } else {
      const Event& previous = events[i - 1];
      writer.writeEvent(*root, event.id, name, event.at - previous.at,
                        Reference{previous.id, name_of(previous.id)});
    }
    // Events are flat here, so there is no child context to hand over.
    writer.endNested(*root, nullptr);
  }
  std::optional<Duration> total;
  // A single event spans no time, hence no total.
  if (events.size() >= 2) total = events.back().at - events.front().at;
  std::optional<Duration> sleep;
  if (Duration slept = getSleepTime(); slept > Duration::zero()) sleep = slept;
  writer.writeTotal(*root, total, sleep);
}

void TimeMeasure::print(std::ostream& out) const {
  DefaultStreamWriter writer(out);
  write(writer);
}

std::string TimeMeasure::toString() const {
  std::ostringstream out;
  print(out);
  return out.str();
}

}  // namespace vesk::rt

namespace {
std::atomic<vesk::rt::TimeMeasure::IdNameFunction> g_id_names{nullptr};
}  // namespace

// Measurements that already took the earlier lookup keep it.
void time_measure_register_id_names(vesk::rt::TimeMeasure::IdNameFunction names) {
  g_id_names.store(names);
}

// The caller owns the result and releases it with time_measure_destroy_context(); null means
// creation failed.
vesk::rt::TimeMeasure* time_measure_create_context() {
  try {
    return new vesk::rt::TimeMeasure();
  } catch (const std::exception& e) {
    vesk_log(&g_veskapi_log, LOG_LEVEL_ERROR, "time_measure_create_context", __LINE__,
             "error creating time measure context: %s", e.what());
    return nullptr;
  }
}

// Null is accepted. Slots do not own the measurement, so detach it from them first or they keep a
// dangling pointer.
void time_measure_destroy_context(vesk::rt::TimeMeasure* measure) { delete measure; }

void time_measure_set_id_names(vesk::rt::TimeMeasure* measure) {
  if (measure != nullptr) measure->setIdNames(g_id_names.load());
}

void time_measure_set_user_interaction(vesk::rt::TimeMeasure* measure) {
  if (measure != nullptr) measure->setUserInteraction();
}

void time_measure_print(const vesk::rt::TimeMeasure* measure) {
  if (measure == nullptr) {
    vesk_log(&g_veskapi_log, LOG_LEVEL_ERROR, "time_measure_print", __LINE__,
             "time measure context in null");
    return;
  }
  std::istringstream lines(measure->toString());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    vesk_log(&g_veskapi_log, LOG_LEVEL_INFO, "time_measure_print", __LINE__,
             " *** CONNECT TIMES ***: %s", line.c_str());
  }
}

void context_set_time_measure(time_measure_slot* context, vesk::rt::TimeMeasure* measure) {
  if (context != nullptr) context->time_measure = measure;
}

vesk::rt::TimeMeasure* context_get_time_measure(const time_measure_slot* context) {
  return context != nullptr ? context->time_measure : nullptr;
}

void context_time_measure_mark(time_measure_slot* context, int32_t id) {
  if (auto* measure = context_get_time_measure(context)) measure->mark(id);
}

// Rounds down: 1,234,567,890 ns gives 1234. The value serves as start_ms for
// context_time_measure_add_since_ms() while the same measurement is attached.
uint64_t context_time_measure_now_ms(const time_measure_slot* context) {
  const auto* measure = context_get_time_measure(context);
  if (measure == nullptr) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(measure->now().time_since_epoch());
  return static_cast<uint64_t>(ns.count()) / 1000000u;
}

void context_time_measure_add_since_ms(time_measure_slot* context, int32_t id, uint64_t start_ms) {
  auto* measure = context_get_time_measure(context);
  if (measure == nullptr) return;
  // Back to nanoseconds on the same time base. The part below a millisecond was cut from the
  // start, so the duration can come out up to 1 ms long.
  vesk::rt::TimeMeasure::TimePoint start(
      std::chrono::nanoseconds(static_cast<int64_t>(start_ms) * 1000000));
  measure->addDurationSince(id, start);
}
