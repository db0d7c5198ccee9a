// Runs one executable as a child process with a time-out, capturing its standard output and
// standard error, and reports how it ended. The posture run uses it to start the posture
// worker program, so that a hang or crash inside the posture framework cannot take the
// daemon down.
//
// Children are started through Boost.Process in a process group of their own; only the
// spawning thread reaps a child, and a child is signalled (its whole group, with SIGKILL) only
// while it has not been reaped, so no signal can reach a process that reused its id. Each
// output stream is collected up to kOutputLimit bytes; a child that writes more is killed.
//
// Exit codes need SIGCHLD at its default disposition: where the process ignores it, the
// kernel reaps children itself and a spawn ends with status Failed without an exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ILogger.h"

namespace vesk::platform {

enum class SpawnStatus : int32_t {
  Success = 0,   // exited with code 0
  Failed = 1,    // exited with another code or by a signal, or could not be launched
  TimedOut = 2,  // killed at the time-out
  Aborted = 3,   // killed by stopAll
  NotFound = 4,  // a bare name that is on no PATH directory
};

struct SpawnResult {
  SpawnStatus status = SpawnStatus::Success;
  // Only with Failed after the child ran: its exit code, or the signal that ended it.
  std::optional<int32_t> exit_code;
  std::string std_out;
  // The child's lines, each ended by one line feed; after a launch failure, its description.
  std::string std_err;
};

class SpawnWorkProcess {
 public:
  static constexpr size_t kOutputLimit = 1 << 20;

  // The executable is an absolute path, or a bare name looked up in PATH at each spawn. The
  // logger is the caller's and outlives this object.
  SpawnWorkProcess(std::string executable, vesk::rt::ILogger& logger);
  // stopAll, then waits until no spawn is active.
  ~SpawnWorkProcess();
  SpawnWorkProcess(const SpawnWorkProcess&) = delete;
  SpawnWorkProcess& operator=(const SpawnWorkProcess&) = delete;

  // Blocks until the child has ended and both streams are drained. The arguments follow the
  // executable path in the child's argument vector. Several threads may spawn at once.
  SpawnResult spawn(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
  // Marks the object as stopping (for the rest of its life) and kills every active child;
  // their spawns return Aborted, and so does every later spawn.
  void stopAll();

 private:
  struct Spawn;

  std::optional<std::string> resolve() const;
  void finish(Spawn& spawn);

  const std::string executable_;
  vesk::rt::ILogger& logger_;
  std::mutex mutex_;
  std::condition_variable idle_;  // signalled when a spawn leaves active_
  bool stopping_ = false;         // guarded by mutex_
  std::list<Spawn*> active_;      // guarded by mutex_
};

}  // namespace vesk::platform
