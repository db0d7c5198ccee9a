// The module's probe tasks. Applying a probe set is stopRunningProbes(), one addPendingProbe()
// per new probe, then startPendingProbes(); the module's stop is shutdown(), then polling
// allProbesStopped(). The manager never waits for a probe: it asks the running ones to stop,
// keeps them in a stopping part of its list, and a drain on the context's pool erases each once
// its task reports stopped.
//
// Lock order: the manager's mutex, then an action's own (start and requestStop are called with
// the manager's held), so an action's start, requestStop or stopImpl never calls back in here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "DualContext.h"
#include "Task.h"

namespace vesk::dem {

class ProbeMgr : public std::enable_shared_from_this<ProbeMgr> {
 public:
  // Made with std::make_shared: the drain holds the manager through a weak reference.
  explicit ProbeMgr(DualContext& ctx);
  // Asks the running probes to stop, then releases the manager's share of every probe.
  ~ProbeMgr();
  ProbeMgr(const ProbeMgr&) = delete;
  ProbeMgr& operator=(const ProbeMgr&) = delete;

  // Keeps the probe as pending while the manager accepts probes; otherwise leaves the argument
  // untouched, so the caller's reference releases it.
  void addPendingProbe(std::shared_ptr<Task>&& probe);
  void startPendingProbes();
  void stopRunningProbes();
  // Closes the manager for good: pending probes are dropped unstarted, running ones asked to
  // stop; later probes are refused.
  void shutdown();
  bool allProbesStopped();
  std::size_t probeCount();

 private:
  using Probes = std::list<std::shared_ptr<Task>>;

  void requestStopRunning();
  void startDrain();
  bool eraseStoppedProbes();
  static bool countsAsStopped(const std::shared_ptr<Task>& probe);
  static boost::asio::awaitable<void> drain(std::weak_ptr<ProbeMgr> manager);

  DualContext& _ctx;
  std::mutex _mutex;
  // Guarded by _mutex: one list in three parts, [begin, _running_begin) stopping,
  // [_running_begin, _pending_begin) running, [_pending_begin, end) pending. Elements change
  // part only by an iterator moving past them.
  Probes _probes;
  Probes::iterator _running_begin = _probes.end();
  Probes::iterator _pending_begin = _probes.end();
  bool _accepting = true;
  bool _closed = false;
  bool _draining = false;
};

}  // namespace vesk::dem
