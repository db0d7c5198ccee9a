// The timing breakdown of the process's last 20 connects, kept in memory and served as the
// status page "history.json" of "vesklib/connect-time". Every connect's TimeMeasure is written
// in through ConnectTimeWriter, whether or not the telemetry manager reports it; measures that
// include sleep or user interaction are kept too, which is what makes the page useful for them.
// Nothing is written to disk.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TimeMeasure.h"

namespace vesk::vesklib {

struct ConnectTimeEvent {
  int32_t event_id = 0;
  std::string name;
  uint64_t duration_ms = 0;
  // False when the duration is the time since a reference event.
  bool direct = true;
  int32_t from_event_id = 0;
  std::string from_name;
  std::vector<ConnectTimeEvent> children;
};

struct ConnectTimeRecord {
  uint64_t connect = 0;       // 1 for the first connect recorded in the process
  uint64_t timestamp_ms = 0;  // wall clock when recorded
  uint64_t total_duration_ms = 0;
  uint64_t sleep_duration_ms = 0;
  bool user_interaction = false;
  std::vector<ConnectTimeEvent> events;  // the root level, in order
};

class ConnectTimeWriterContext : public rt::TimeMeasure::IWriterNestingContext {
 public:
  explicit ConnectTimeWriterContext(int32_t level) : level_(level) {}
  int32_t getLevel() const override { return level_; }
  std::unique_ptr<IWriterNestingContext> createNested(int32_t index) const override;

 private:
  friend class ConnectTimeWriter;
  int32_t level_;
  std::vector<ConnectTimeEvent> committed_;
  std::optional<ConnectTimeEvent> pending_;
};

// Lives on the stack for one recording.
class ConnectTimeWriter final : public rt::TimeMeasure::IWriter {
 public:
  virtual ~ConnectTimeWriter() = default;
  void writeEmpty(rt::TimeMeasure::IWriterNestingContext& context) override;
  void writeEvent(rt::TimeMeasure::IWriterNestingContext& context, int32_t id, const char* name,
                  std::optional<rt::TimeMeasure::Duration> duration,
                  rt::TimeMeasure::Reference reference) override;
  void endNested(rt::TimeMeasure::IWriterNestingContext& context,
                 std::unique_ptr<rt::TimeMeasure::IWriterNestingContext> child) override;
  void writeTotal(rt::TimeMeasure::IWriterNestingContext& context,
                  std::optional<rt::TimeMeasure::Duration> total,
                  std::optional<rt::TimeMeasure::Duration> sleep) override;
  std::unique_ptr<rt::TimeMeasure::IWriterNestingContext> createRootContext() override;

  std::vector<ConnectTimeEvent>& events() { return events_; }
  uint64_t totalMs() const { return total_ms_; }
  uint64_t sleepMs() const { return sleep_ms_; }

 private:
  std::vector<ConnectTimeEvent> events_;
  uint64_t total_ms_ = 0;
  uint64_t sleep_ms_ = 0;
};

class ConnectTimeHistory {
 public:
  static constexpr size_t kCapacity = 20;

  ConnectTimeHistory() = default;
  ConnectTimeHistory(const ConnectTimeHistory&) = delete;
  ConnectTimeHistory& operator=(const ConnectTimeHistory&) = delete;

  // The process-wide history, made on first use.
  static ConnectTimeHistory& instance();

  // Adds a record when the measure has at least one root-level event with a duration.
  void recordConnect(const rt::TimeMeasure& measure);
  // Numbers the record and keeps it, dropping the oldest beyond the capacity.
  void add(ConnectTimeRecord record);
  // The status page.
  void toJson(nlohmann::ordered_json& out) const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::deque<ConnectTimeRecord> records_;  // oldest first
  uint64_t connects_ = 0;
};

// The names of the connect-time event ids (the client-time schema's enumeration): the value's
// name, or null for a number the enumeration does not hold.
const char* connectTimeIdName(int32_t id);

}  // namespace vesk::vesklib
