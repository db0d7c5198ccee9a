// One run of a probe outside its schedule: the probe is marked Running (as its task's start
// would make it), its workImpl runs on its context's I/O context (which must be running), and
// the caller waits for the result. What the run throws is thrown here.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "ProbeResult.h"

namespace vesk::dem::test {

template <typename Probe>
ProbeResult runProbeOnce(const std::shared_ptr<Probe>& probe) {
  probe->markStarted();
  std::future<ProbeResult> run =
      boost::asio::co_spawn(probe->executor(), probe->workImpl(), boost::asio::use_future);
  try {
    ProbeResult result = run.get();
    probe->markStopped();
    return result;
  } catch (...) {
    probe->markStopped();
    throw;
  }
}

}  // namespace vesk::dem::test
