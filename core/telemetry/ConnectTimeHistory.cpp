#include "ConnectTimeHistory.h"

#include <chrono>
#include <utility>

#include "client_time.pb-c.h"
#include "rt_utils.h"
#include "vesk-http-server.h"

namespace vesk::vesklib {

namespace {

using IContext = rt::TimeMeasure::IWriterNestingContext;

uint64_t wholeMilliseconds(rt::TimeMeasure::Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

nlohmann::ordered_json eventJson(const ConnectTimeEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event_id"] = event.event_id;
  out["name"] = event.name;
  out["duration_ms"] = event.duration_ms;
  out["direct"] = event.direct;
  if (!event.direct) {
    out["from_event_id"] = event.from_event_id;
    out["from_name"] = event.from_name;
  }
  if (!event.children.empty()) {
    nlohmann::ordered_json phases = nlohmann::ordered_json::array();
    for (const ConnectTimeEvent& child : event.children) phases.push_back(eventJson(child));
    out["phases"] = std::move(phases);
  }
  return out;
}

// The status page and the names of connect-time ids, both in place before main runs: the
// measure of the first connect may be written at any time after.
const http::HandlerRegistrar kConnectTimePages(
    "vesklib/connect-time",
    {{"history.json", CONTENT_TYPE_APPLICATION_JSON,
      http::jsonAdapter([](VeskContext*, nlohmann::ordered_json& out) {
        ConnectTimeHistory::instance().toJson(out);
      })}});

[[maybe_unused]] const bool kNamesRegistered = [] {
  time_measure_register_id_names(connectTimeIdName);
  return true;
}();

}  // namespace

const char* connectTimeIdName(int32_t id) {
  const ProtobufCEnumValue* value =
      protobuf_c_enum_descriptor_get_value(&proto__client_time__connect_time_ids__descriptor, id);
  return value != nullptr ? value->name : nullptr;
}

std::unique_ptr<IContext> ConnectTimeWriterContext::createNested(int32_t) const {
  return std::make_unique<ConnectTimeWriterContext>(level_ + 1);
}

void ConnectTimeWriter::writeEmpty(IContext&) {}

void ConnectTimeWriter::writeEvent(IContext& context, int32_t id, const char* name,
                                   std::optional<rt::TimeMeasure::Duration> duration,
                                   rt::TimeMeasure::Reference reference) {
  auto* target = dynamic_cast<ConnectTimeWriterContext*>(&context);
  if (target == nullptr || !duration) return;
  ConnectTimeEvent event;
  event.event_id = id;
  event.name = name != nullptr ? name : "";
  event.duration_ms = wholeMilliseconds(*duration);
  event.direct = reference.first == -1;
  if (!event.direct) {
    event.from_event_id = reference.first;
    event.from_name = reference.second != nullptr ? reference.second : "";
  }
  target->pending_ = std::move(event);
}

void ConnectTimeWriter::endNested(IContext& context, std::unique_ptr<IContext> child) {
  auto* target = dynamic_cast<ConnectTimeWriterContext*>(&context);
  if (target == nullptr) return;
  auto* nested = dynamic_cast<ConnectTimeWriterContext*>(child.get());
  // Without a pending event (a nested measure hanging off a first mark) the nested events go.
  if (!target->pending_) return;
  if (nested != nullptr) target->pending_->children = std::move(nested->committed_);
  target->committed_.push_back(std::move(*target->pending_));
  target->pending_.reset();
}

void ConnectTimeWriter::writeTotal(IContext& context,
                                   std::optional<rt::TimeMeasure::Duration> total,
                                   std::optional<rt::TimeMeasure::Duration> sleep) {
  auto* target = dynamic_cast<ConnectTimeWriterContext*>(&context);
  if (target == nullptr || target->getLevel() != 0) return;
  events_ = std::move(target->committed_);
  total_ms_ = total ? wholeMilliseconds(*total) : 0;
  sleep_ms_ = sleep ? wholeMilliseconds(*sleep) : 0;
}

std::unique_ptr<IContext> ConnectTimeWriter::createRootContext() {
  return std::make_unique<ConnectTimeWriterContext>(0);
}

ConnectTimeHistory& ConnectTimeHistory::instance() {
  static ConnectTimeHistory history;
  return history;
}

void ConnectTimeHistory::recordConnect(const rt::TimeMeasure& measure) {
  ConnectTimeWriter writer;
  measure.write(writer);
  if (writer.events().empty()) return;
  ConnectTimeRecord record;
  record.timestamp_ms = static_cast<uint64_t>(rt::nowMs());
  record.total_duration_ms = writer.totalMs();
  record.sleep_duration_ms = writer.sleepMs();
  record.user_interaction = measure.hasUserInteraction();
  record.events = std::move(writer.events());
  add(std::move(record));
}

void ConnectTimeHistory::add(ConnectTimeRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  record.connect = ++connects_;
  records_.push_back(std::move(record));
  while (records_.size() > kCapacity) records_.pop_front();
}

void ConnectTimeHistory::toJson(nlohmann::ordered_json& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = nlohmann::ordered_json::object();
  out["total_connects"] = connects_;
  out["returned"] = records_.size();
  out["capacity"] = kCapacity;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const ConnectTimeRecord& record : records_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["connect"] = record.connect;
    entry["time"] = rt::formatUtcTime(record.timestamp_ms, "%Y-%m-%d %H:%M:%S");
    entry["timestamp_ms"] = record.timestamp_ms;
    entry["total_duration_ms"] = record.total_duration_ms;
    entry["sleep_duration_ms"] = record.sleep_duration_ms;
    entry["user_interaction"] = record.user_interaction;
    nlohmann::ordered_json phases = nlohmann::ordered_json::array();
    for (const ConnectTimeEvent& event : record.events) phases.push_back(eventJson(event));
    entry["phases"] = std::move(phases);
    records.push_back(std::move(entry));
  }
  out["records"] = std::move(records);
}

}  // namespace vesk::vesklib
