// The module's actions on the framework's virtual time: the same actions, with the test clock
// for their schedules. Named outside any anonymous namespace: the framework's coroutine frames
// hold them. And the telemetry sink the actions' tests read back.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "ClientCommTelemetry.h"
#include "GetConfigAction.h"
#include "ReportPublisher.h"
#include "TelemetryPublisher.h"
#include "virtual_time.h"

namespace vesk::dem::test {

struct VirtualGetConfig final : GetConfigAction {
  using GetConfigAction::GetConfigAction;
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "GetConfigAction";
};

struct VirtualPublisher final : TelemetryPublisher {
  using TelemetryPublisher::TelemetryPublisher;
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "TelemetryPublisher";
};

struct VirtualReportPublisher final : ReportPublisher {
  using ReportPublisher::ReportPublisher;
  using LoopClock = VirtualClock;
  static constexpr std::string_view kTaskName = "ReportPublisher";
};

// The real telemetry sink over a send that keeps every message, as if each reached the client
// daemon.
struct RecordedTelemetry {
  RecordedTelemetry() = default;
  RecordedTelemetry(const RecordedTelemetry&) = delete;
  RecordedTelemetry& operator=(const RecordedTelemetry&) = delete;

  std::vector<ClientCommTelemetry::Message> sent;
  std::shared_ptr<ClientCommTelemetry> sink = std::make_shared<ClientCommTelemetry>(
      [this](ClientCommTelemetry::Message message) {
        sent.push_back(std::move(message));
        return true;
      },
      nullptr);
};

}  // namespace vesk::dem::test
