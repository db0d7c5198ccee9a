/*
 * Runs a command without a shell and captures its standard output through a pipe.
 * startCommandProcess spawns it as the leader of its own process group and returns a handle with
 * the pipe's read end, the pid and a deadline; finishCommandProcess waits until that deadline,
 * kills what remains of the group and returns the exit status. A handle dropped without finishing
 * is cleaned up by its destructor, so no child is left unreaped.
 */
#include "CommandProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "ProbeResolver.h"
#include "diagnostics-log.h"

extern char** environ;

namespace vesk::diag {

namespace {

using std::chrono::steady_clock;

// Errors of posix_spawnp that mean the program itself could not be executed.
bool isExecFailure(int error) {
  switch (error) {
    case ENOENT:
    case EACCES:
    case ENOEXEC:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EPERM:
    case ETXTBSY:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// Owners of the spawn attributes and file actions.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool has_actions = false;
  bool has_attributes = false;
  bool ready = false;

  // The file actions run in the order they are added: output must be copied onto descriptor 1
  // before everything from 3 up is closed. Process group 0 makes the child leader of a new group
  // named by its own pid, which reap relies on.
  explicit SpawnSetup(int output) {
    has_actions = posix_spawn_file_actions_init(&actions) == 0;
    has_attributes = posix_spawnattr_init(&attributes) == 0;
    if (!has_actions || !has_attributes) return;
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
    // reset.
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, output, 1) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
            posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
            posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attributes, &every) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attributes) posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Waits until the process has ended (without reaping it) or the deadline has passed; true when
// it ended.
bool waitForExit(const CommandOutput& command) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended process unreaped, which keeps its pid reserved until reap. While it
    // still runs, WNOHANG returns at once and si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(command.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // nothing to wait for: the wait that reaps it reports the failure
    }
    if (info.si_pid == command.pid) return true;
    // Rounded up, so 0.3 ms left counts as 1 ms and not as a deadline already passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(command.deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    // The cap keeps the value within an int; with 150000 ms left the loop waits 60000, 60000 and
    // 30000.
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    // A pidfd becomes readable when the process ends, so poll wakes at once; without one the loop
    // looks again every 10 ms at most.
    if (command.pidfd) {
      pollfd ready{command.pidfd.get(), POLLIN, 0};
      ::poll(&ready, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
    }
  }
}

// Ends whatever is left of the command's process group and reaps its leader.
int32_t reap(CommandOutput& command, bool ended) {
  if (!ended) {
    VLOG_W(&ld_diagnostics, "Diagnostic command (pid %d) did not end in time; ending it",
           static_cast<int>(command.pid));
  }
  // The leader is not reaped yet, so its pid (the group's id) cannot have been reused.
  ::kill(-command.pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(command.pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Marks the process as reaped, so the destructor does not reap it again.
  command.pid = -1;
  command.pidfd.reset();
  if (waited < 0) return -1;
  // An exit with code 3 returns 3; a command ended by a signal returns the raw wait status, which
  // is 9 for SIGKILL.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

}  // namespace

CommandOutput::~CommandOutput() {
  fd.reset();
  // Passing true skips the time-out message; a command still running is killed without any
  // waiting.
  if (pid > 0) reap(*this, true);
}

CommandHandle startCommandProcess(const Command& command, std::chrono::milliseconds limit) {
  if (command.empty()) return nullptr;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  vesk::UniqueFd read_end(pipe_fds[0]);
  // Closes when this function returns. A write end left open here would keep the reader from ever
  // seeing the end of the output.
  vesk::UniqueFd write_end(pipe_fds[1]);

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  auto handle = std::make_unique<CommandOutput>();
  // Set before the spawn, so the time the caller spends reading output counts against the limit.
  handle->deadline = deadlineAfter(steady_clock::now(), limit.count());
  SpawnSetup setup(write_end.get());
  if (!setup.ready) return nullptr;
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    if (!isExecFailure(rc)) return nullptr;
    handle->status = 127;  // as a shell reports a command it cannot run; nothing to read
    return handle;
  }
  handle->pid = pid;
  handle->fd = std::move(read_end);
  // Optional: if the kernel refuses a pidfd, waitForExit falls back to sleeping.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) handle->pidfd.reset(static_cast<int>(pidfd));
  return handle;
}

int32_t finishCommandProcess(CommandHandle handle) {
  if (handle == nullptr) return -1;
  // Closed before the wait, so a command still writing gets SIGPIPE, reset to its default action
  // at spawn, and does not block on a full pipe until the deadline.
  handle->fd.reset();
  if (handle->pid <= 0) return handle->status;
  const bool ended = waitForExit(*handle);
  return reap(*handle, ended);
}

}  // namespace vesk::diag
