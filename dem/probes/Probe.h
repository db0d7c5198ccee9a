// The part every probe class shares: an action on the module's DualContext with the probes' 15 s
// start delay, its own copies of the interface addresses and of its destination, the number of
// attempts of one run, and the module's result callback. A probe class derives from it and adds
// workImpl and stopImpl; the task framework reaches getInterval and setValue here.
//
// A probe opens no socket and starts no work when it is made: its runs begin when its task is
// started. What it was made with never changes; the module replaces probes instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "Action.h"
#include "DemLog.h"
#include "InterfaceAddresses.h"
#include "ProbeResult.h"
#include "TaskHelpers.h"
#include "Utils.h"
#include "spm.pb.h"

namespace vesk::dem {

class ProbeBase : public Action<IOExecutionPolicy> {
 public:
  using ResultCallback = std::function<void(ProbeResult)>;

  // The seconds from the start of one run to the start of the next: the destination's
  // interval_user, at least 1 s (a configured 0 would run the probe back to back).
  std::uint32_t getInterval() const { return interval; }

  // Hands a copy of the run's result, empty or not, to the module's callback; an empty callback
  // throws std::bad_function_call.
  void setValue(ProbeResult result) const { callback(std::move(result)); }

  const ::proto::SyntheticProbingDestinations& probeDestination() const { return destination; }

  // How the probe's log lines name its destination where they must not repeat the host ("the
  // configured destination 3", "the gateway"); the module sets it before the probe's task
  // starts.
  void setPlace(std::string text) { place = std::move(text); }

 protected:
  ProbeBase(DualContext& context, const InterfaceAddresses& interfaces,
            ::proto::SyntheticProbingDestinations destination, ResultCallback callback,
            std::uint8_t samplesPerRun, std::string_view className)
      : Action(context, kProbeStartDelay),
        interfaces(interfaces),
        destination(std::move(destination)),
        samplesPerRun(samplesPerRun),
        callback(std::move(callback)),
        interval(static_cast<std::uint32_t>(intervalWithFloor(this->destination.interval_user(),
                                                              kProbeIntervalFloor, kProbeLogger,
                                                              className)
                                                .count())),
        className(className) {}

  // A run whose destination resolved to an address of this machine (isProbeableAddress) sends
  // nothing and reports nothing; the first such run of the probe says so, by place.
  void refuseOwnHost(std::string_view why = "resolves to an address of this machine itself") const {
    if (ownHostRefused) return;
    ownHostRefused = true;
    DEM_LOG(kProbeLogger, warn, "{}: {} {}: not probed", className, place, why);
  }

  const InterfaceAddresses interfaces;
  const ::proto::SyntheticProbingDestinations destination;
  const std::uint8_t samplesPerRun;
  const ResultCallback callback;
  const std::uint32_t interval;
  const std::string_view className;  // a literal of the class

 private:
  std::string place = "the destination";
  mutable bool ownHostRefused = false;  // loop thread only
};

}  // namespace vesk::dem
