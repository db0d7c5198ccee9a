#include "tool-run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "vesk-unique.h"

extern char** environ;

std::string tool_find(const std::string& name, const std::string& search_path) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    const std::string dir = search_path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir;
      candidate += '/';
      candidate += name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

namespace {

// Waits for the child's end for at most timeout_ms (-1: without a limit); true when it ended,
// with its wait status.
bool wait_child(pid_t pid, int pidfd, int timeout_ms, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      // Without a process descriptor, look again every 20 ms.
      ::poll(nullptr, 0, wait_ms < 0 || wait_ms > 20 ? 20 : wait_ms);
    }
  }
}

}  // namespace

int tool_run_wait(const tool_run& run) {
  if (run.argv.empty()) return TOOL_RUN_NOT_FOUND;
  const std::string path = tool_find(run.argv[0], run.search_path);
  if (path.empty()) return TOOL_RUN_NOT_FOUND;

  // Everything the child needs is prepared here: between fork and exec it makes only
  // async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(run.argv.size() + 1);
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  vesk::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return TOOL_RUN_START_FAILED;
  const int out = run.stdout_fd >= 0 ? run.stdout_fd : null_fd.get();
  const int err = run.stderr_fd >= 0 ? run.stderr_fd : null_fd.get();

  const pid_t pid = ::fork();
  if (pid < 0) return TOOL_RUN_START_FAILED;
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null_fd.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(path.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before a kill
  vesk::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  int status = 0;
  if (!wait_child(pid, pidfd.get(), run.limit_ms > 0 ? run.limit_ms : -1, &status)) {
    ::kill(-pid, SIGTERM);
    if (!wait_child(pid, pidfd.get(), 1000, &status)) {
      ::kill(-pid, SIGKILL);
      wait_child(pid, pidfd.get(), -1, &status);
    }
    // Whatever the tool started and left in its group goes with it.
    ::kill(-pid, SIGKILL);
    return TOOL_RUN_TIMED_OUT;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return TOOL_RUN_OK;
  return TOOL_RUN_FAILED;
}
