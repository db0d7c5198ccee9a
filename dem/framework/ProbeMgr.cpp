#include "ProbeMgr.h"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <iterator>

#include "DemLog.h"
#include "TaskHelpers.h"

namespace vesk::dem {

namespace {
// How often the drain looks at the stopping probes again.
constexpr std::chrono::milliseconds kDrainPeriod{50};
}  // namespace

ProbeMgr::ProbeMgr(DualContext& ctx) : _ctx(ctx) {}

ProbeMgr::~ProbeMgr() {
  std::lock_guard lock(_mutex);
  requestStopRunning();
}

void ProbeMgr::addPendingProbe(std::shared_ptr<Task>&& probe) {
  std::lock_guard lock(_mutex);
  if (!_accepting) {
    DEM_LOG(kProbeLogger, debug, "ProbeMgr not accepting probes, dropping");
    return;
  }
  const bool noPending = _pending_begin == _probes.end();
  const bool noRunning = _running_begin == _probes.end();
  const auto added = _probes.insert(_probes.end(), std::move(probe));
  if (noPending) {
    _pending_begin = added;
    if (noRunning) _running_begin = added;
  }
}

void ProbeMgr::startPendingProbes() {
  std::lock_guard lock(_mutex);
  while (_pending_begin != _probes.end()) {
    // The probe counts as running from here on, whether or not its start works.
    const std::shared_ptr<Task>& probe = *_pending_begin++;
    if (!probe) continue;
    try {
      probe->start();
    } catch (const std::exception& e) {
      DEM_LOG(kProbeLogger, err, "Failed to start probe, leaving it for drain: error={}", e.what());
    }
  }
}

void ProbeMgr::stopRunningProbes() {
  std::lock_guard lock(_mutex);
  requestStopRunning();
  startDrain();
}

void ProbeMgr::shutdown() {
  std::lock_guard lock(_mutex);
  if (_closed) return;
  _accepting = false;
  _closed = true;
  requestStopRunning();
  // The pending probes were never started. No drain: one under way ends at its next pass, and
  // the stopping probes stay until the manager goes.
  _probes.erase(_pending_begin, _probes.end());
  _running_begin = _pending_begin = _probes.end();
}

bool ProbeMgr::allProbesStopped() {
  std::lock_guard lock(_mutex);
  for (const std::shared_ptr<Task>& probe : _probes) {
    if (!countsAsStopped(probe)) return false;
  }
  return true;
}

std::size_t ProbeMgr::probeCount() {
  std::lock_guard lock(_mutex);
  return _probes.size();
}

void ProbeMgr::requestStopRunning() {
  for (auto it = _running_begin; it != _pending_begin; ++it) {
    if (*it) (*it)->requestStop();
  }
  _running_begin = _pending_begin;
}

void ProbeMgr::startDrain() {
  if (_closed || _draining || _running_begin == _probes.begin()) return;
  _draining = true;
  // Posted to the pool, never run here: its first step takes _mutex, which the caller holds.
  boost::asio::co_spawn(_ctx.threadPool(), drain(weak_from_this()),
                        [](const std::exception_ptr&) {});
}

bool ProbeMgr::eraseStoppedProbes() {
  for (auto it = _probes.begin(); it != _running_begin;) {
    // The last share of a probe may go here, on the pool thread.
    it = countsAsStopped(*it) ? _probes.erase(it) : std::next(it);
  }
  return _running_begin == _probes.begin();
}

bool ProbeMgr::countsAsStopped(const std::shared_ptr<Task>& probe) {
  return !probe || probe->isStopped();
}

boost::asio::awaitable<void> ProbeMgr::drain(std::weak_ptr<ProbeMgr> manager) {
  for (;;) {
    {
      // Held only for one pass: a manager released meanwhile goes at the end of this pass.
      const std::shared_ptr<ProbeMgr> self = manager.lock();
      if (!self) co_return;
      std::lock_guard lock(self->_mutex);
      if (self->_closed || self->eraseStoppedProbes()) {
        self->_draining = false;
        co_return;
      }
    }
    co_await sleepFor<std::chrono::steady_clock>(kDrainPeriod);
  }
}

}  // namespace vesk::dem
