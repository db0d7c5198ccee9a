// The traceroute probe: each run walks the path to the destination's host (Traceroute.h), at
// most 30 hops of three tries of 3 s, from the out-of-tunnel or the tunnel address, and reports
// the hops as one TracerouteMeasure (one cycle of one sequence) inside a Measures record.
// Every log line but the first of a run begins with "[id]", the destination's id.
//
// A stop ends this probe's own walk (after the try under way) and its run gives no record;
// walks of other traceroute probes go on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <stop_token>

#include "Probe.h"

namespace vesk::dem {

class TracerouteProbe : public ProbeBase {
 public:
  static constexpr std::uint8_t kMaxHops = 30;
  static constexpr std::uint32_t kTryTimeoutMs = 3000;

  TracerouteProbe(DualContext& context, const InterfaceAddresses& interfaces,
                  ::proto::SyntheticProbingDestinations destination, ResultCallback callback);

  // One run: empty when a stop was asked, or for a tunnel run while the tunnel address is not
  // known (its echoes would take the internet path under the tunnel's name).
  boost::asio::awaitable<ProbeResult> workImpl();
  void stopImpl();

 private:
  // The current walk's stop: stopImpl (any thread) asks it, workImpl replaces it per run.
  std::mutex walkMutex;
  std::stop_source walkStop;  // guarded by walkMutex
};

}  // namespace vesk::dem
