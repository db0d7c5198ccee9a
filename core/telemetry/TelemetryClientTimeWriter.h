// The connect-time measurement as telemetry reports it: a ClientTimeInformation tree (one
// element per timed event, a nested tree per sub-measure) written from a TimeMeasure. The tree
// is held by shared reference: the event that carries it keeps it alive, and each element keeps
// its sub-measure's tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TimeMeasure.h"
#include "client_time.pb-c.h"

namespace vesk::vesklib::pbs {

class ClientTimeInformation {
 public:
  ClientTimeInformation();
  ClientTimeInformation(const ClientTimeInformation&) = delete;
  ClientTimeInformation& operator=(const ClientTimeInformation&) = delete;

  Proto__ClientTime__ClientTimeInformation& message() { return message_; }
  const Proto__ClientTime__ClientTimeInformation& message() const { return message_; }

  // The element being filled replaces one that was never appended.
  void startElement(uint32_t event_id, uint64_t duration_ms, const char* name);
  bool hasCurrentElement() const { return current_ != nullptr; }
  // The current element's submodule becomes `sub`, which it keeps alive.
  void setCurrentSubmodule(std::shared_ptr<ClientTimeInformation> sub);
  // Appends the current element, if any.
  void appendCurrent();
  // Points the message's list at the appended elements, in order, and sets the total (0 with
  // an empty list).
  void finish(uint64_t total_duration_ms);

 private:
  struct Element {
    Proto__ClientTime__ClientTimeInformationElement message;
    std::string name;
    std::shared_ptr<ClientTimeInformation> submodule;
  };

  Proto__ClientTime__ClientTimeInformation message_;
  std::string name_;
  std::vector<std::unique_ptr<Element>> elements_;
  std::vector<Proto__ClientTime__ClientTimeInformationElement*> list_;
  std::unique_ptr<Element> current_;
};

}  // namespace vesk::vesklib::pbs

namespace vesk::vesklib {

class TelemetryClientTimeWriterContext : public rt::TimeMeasure::IWriterNestingContext {
 public:
  explicit TelemetryClientTimeWriterContext(int32_t level);
  ~TelemetryClientTimeWriterContext() override = default;
  int32_t getLevel() const override { return level_; }
  std::unique_ptr<IWriterNestingContext> createNested(int32_t index) const override;

  const std::shared_ptr<pbs::ClientTimeInformation>& info() const { return info_; }

 private:
  int32_t level_;
  std::shared_ptr<pbs::ClientTimeInformation> info_;
};

// Lives on the caller's stack for one write.
class TelemetryClientTimeWriter final : public rt::TimeMeasure::IWriter {
 public:
  explicit TelemetryClientTimeWriter(bool include_names) : include_names_(include_names) {}
  virtual ~TelemetryClientTimeWriter() = default;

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

  // The root's tree, empty until the root context was created.
  const std::shared_ptr<pbs::ClientTimeInformation>& root() const { return root_; }

 private:
  std::shared_ptr<pbs::ClientTimeInformation> root_;
  bool include_names_;
};

}  // namespace vesk::vesklib
