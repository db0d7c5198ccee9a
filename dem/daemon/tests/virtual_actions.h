// The module's actions on the framework's virtual time: the same actions, with the test clock
// for their schedules. Named outside any anonymous namespace: the framework's coroutine frames
// hold them.
#pragma once

#include <string_view>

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

}  // namespace vesk::dem::test
