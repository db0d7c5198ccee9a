// The module's periodic state telemetry: one snapshot through the telemetry sink per run (every
// 600 s as the module makes it).
#pragma once

#include <cstdint>

#include "Action.h"
#include "ICommTelemetry.h"

namespace vesk::dem {

class TelemetryPublisher : public Action<IOExecutionPolicy> {
 public:
  // The sink is not owned: the module keeps it alive as long as the publisher.
  TelemetryPublisher(DualContext& context, ICommTelemetry& telemetry,
                     std::uint64_t intervalSeconds);

  // The task framework's members (Action.h).
  void workImpl();
  void stopImpl();
  std::uint64_t getInterval() const { return interval_; }

 private:
  ICommTelemetry& telemetry_;
  std::uint64_t interval_;
};

}  // namespace vesk::dem
