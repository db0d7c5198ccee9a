/*
 * Turns the callbacks of a time measure into a protobuf tree of client times. Each context owns
 * one ClientTimeInformation; writeEvent starts an element there, endNested hangs the child's tree
 * on it and appends it, and writeTotal links the appended elements into the message. The messages
 * hold bare pointers into C++ objects, so those objects must outlive any use of the message.
 */
#include "TelemetryClientTimeWriter.h"

#include <chrono>

namespace vesk::vesklib::pbs {

ClientTimeInformation::ClientTimeInformation() {
  proto__client_time__client_time_information__init(&message_);
}

void ClientTimeInformation::startElement(uint32_t event_id, uint64_t duration_ms,
                                         const char* name) {
  auto element = std::make_unique<Element>();
  proto__client_time__client_time_information_element__init(&element->message);
  element->message.event_id = event_id;
  element->message.duration_ms = duration_ms;
  if (name != nullptr && name[0] != '\0') {
    element->name = name;
    // Points into the element's own string. Elements live behind unique_ptr, so the address holds
    // even for short names when elements_ grows.
    element->message.event_name = element->name.data();
  }
  current_ = std::move(element);
}

void ClientTimeInformation::setCurrentSubmodule(std::shared_ptr<ClientTimeInformation> sub) {
  if (current_ == nullptr || sub == nullptr) return;
  // The message only borrows the submodule; the shared pointer stored next keeps it alive.
  current_->message.submodule = &sub->message();
  current_->submodule = std::move(sub);
}

void ClientTimeInformation::appendCurrent() {
  if (current_ == nullptr) return;
  elements_.push_back(std::move(current_));
}

void ClientTimeInformation::finish(uint64_t total_duration_ms) {
  // The list is rebuilt from the appended elements, so an element added later stays out until the
  // next call. With no elements the total is forced to 0, whatever was passed.
  list_.clear();
  if (elements_.empty()) {
    message_.n_list = 0;
    message_.list = nullptr;
    message_.total_duration_ms = 0;
    return;
  }
  list_.reserve(elements_.size());
  for (const auto& element : elements_) list_.push_back(&element->message);
  message_.n_list = list_.size();
  message_.list = list_.data();
  message_.total_duration_ms = total_duration_ms;
}

}  // namespace vesk::vesklib::pbs

namespace vesk::vesklib {

namespace {

using IContext = rt::TimeMeasure::IWriterNestingContext;

TelemetryClientTimeWriterContext* ours(IContext* context) {
  return dynamic_cast<TelemetryClientTimeWriterContext*>(context);
}

uint64_t wholeMilliseconds(rt::TimeMeasure::Duration duration) {
  // Fractions are cut off: 1999 microseconds give 1, and a negative duration gives 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

TelemetryClientTimeWriterContext::TelemetryClientTimeWriterContext(int32_t level)
    : level_(level), info_(std::make_shared<pbs::ClientTimeInformation>()) {}

std::unique_ptr<IContext> TelemetryClientTimeWriterContext::createNested(int32_t) const {
  return std::make_unique<TelemetryClientTimeWriterContext>(level_ + 1);
}

void TelemetryClientTimeWriter::writeEmpty(IContext&) {}

void TelemetryClientTimeWriter::writeEvent(IContext& context, int32_t id, const char* name,
                                           std::optional<rt::TimeMeasure::Duration> duration,
                                           rt::TimeMeasure::Reference) {
  TelemetryClientTimeWriterContext* target = ours(&context);
  // A measure's first mark has no duration: nothing to report for it.
  if (target == nullptr || !duration) return;
  target->info()->startElement(static_cast<uint32_t>(id), wholeMilliseconds(*duration),
                               include_names_ ? name : nullptr);
}

void TelemetryClientTimeWriter::endNested(IContext& context, std::unique_ptr<IContext> child) {
  TelemetryClientTimeWriterContext* target = ours(&context);
  if (target == nullptr) return;
  if (TelemetryClientTimeWriterContext* nested = ours(child.get()); nested != nullptr) {
    target->info()->setCurrentSubmodule(nested->info());
  }
  // Appended even without a usable child. If writeEvent skipped the event for lack of a duration,
  // no element is current and both calls do nothing.
  target->info()->appendCurrent();
}

void TelemetryClientTimeWriter::writeTotal(IContext& context,
                                           std::optional<rt::TimeMeasure::Duration> total,
                                           std::optional<rt::TimeMeasure::Duration>) {
  TelemetryClientTimeWriterContext* target = ours(&context);
  if (target == nullptr) return;
  target->info()->finish(total ? wholeMilliseconds(*total) : 0);
}

std::unique_ptr<IContext> TelemetryClientTimeWriter::createRootContext() {
  auto root = std::make_unique<TelemetryClientTimeWriterContext>(0);
  // Shared with the context, so the finished tree remains after the context is destroyed.
  root_ = root->info();
  return root;
}

}  // namespace vesk::vesklib
