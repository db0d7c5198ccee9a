#include "SpawnWorkProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vesk-unique.h"

namespace vesk::platform {

namespace bp = boost::process;
using vesk::rt::LogLevel;

// What the spawning thread and its two companions share for one child.
struct SpawnWorkProcess::Spawn {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;       // the spawning thread has classified the end
  bool reaped = false;     // from here on the pid may name another process
  bool timed_out = false;  // killed by the time-out thread
  bool aborted = false;    // killed by stopAll
  bool overflowed = false;

  // Kills the child's process group (the child itself when the group does not exist yet).
  // The caller holds the mutex.
  void killLocked() {
    if (reaped || pid <= 0) return;
    if (::kill(-pid, SIGKILL) != 0 && errno == ESRCH) ::kill(pid, SIGKILL);
  }
  void kill() {
    std::lock_guard<std::mutex> lock(mutex);
    killLocked();
  }
};

namespace {

int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads a pipe to its end, keeping up to `limit` bytes; `over_limit` runs once when more
// came (the rest is read and dropped, so the writer never blocks on a full pipe).
template <typename OverLimit>
void drain(int fd, std::string* out, size_t limit, OverLimit over_limit) {
  bool within = true;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = limit > out->size() ? limit - out->size() : 0;
    const size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    out->append(buffer, keep);
    if (keep < static_cast<size_t>(n) && within) {
      within = false;
      over_limit();
    }
  }
}

// In the child, after the standard streams are in place: a process group of its own (so a
// kill reaches whatever it starts), and every other inherited descriptor closed at exec. The
// launcher's own error pipe is already close-on-exec, so exec failures are still reported.
struct child_setup {
  template <typename Executor>
  void operator()(Executor&) const {
    ::setpgid(0, 0);
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  }
};

// A started child with the read ends of its two output pipes, or why it could not start.
struct launched_child {
  std::optional<bp::child> child;
  vesk::UniqueFd out_fd;
  vesk::UniqueFd err_fd;
  std::string error;
};

launched_child launch_child(const std::string& path, const std::vector<std::string>& args) {
  launched_child launched;
  try {
    int out_fds[2];
    int err_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    bp::pipe out_pipe(out_fds[0], out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    bp::pipe err_pipe(err_fds[0], err_fds[1]);
    std::error_code ec;
    pid_t failed_pid = -1;
    launched.child.emplace(
        bp::exe = path, bp::args = args, bp::std_out > out_pipe, bp::std_err > err_pipe,
        bp::extend::on_exec_setup = child_setup{},
        bp::extend::on_error = [&failed_pid](auto& exec,
                                             const std::error_code&) { failed_pid = exec.pid; },
        ec);
    if (ec || !launched.child->valid()) {
      // The launcher only polls for the failed child; reap it here so no zombie stays.
      if (failed_pid > 0) {
        while (::waitpid(failed_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      launched.error = ec ? ec.message() : "no process";
      launched.child.reset();
    } else {
      launched.out_fd.reset(out_pipe.native_source());
      launched.err_fd.reset(err_pipe.native_source());
      out_pipe.assign_source(-1);
      err_pipe.assign_source(-1);
    }
  } catch (const std::exception& e) {
    launched.error = e.what();
    launched.child.reset();
  }
  return launched;
}

// How a child's run ended, as the spawning thread and its companions saw it.
struct spawn_end {
  int pid = -1;
  long long elapsed_ms = 0;
  bool aborted = false;
  bool timed_out = false;
  bool overflowed = false;
  bool waited = false;
  int raw_status = 0;  // the wait status, when waited
};

// The result's status (and exit code) from the end, logged.
void report_end(vesk::rt::ILogger& logger, const spawn_end& end, SpawnResult* result) {
  const int pid = end.pid;
  const long long elapsed = end.elapsed_ms;
  if (end.overflowed) {
    RT_LOG(logger, LogLevel::Warning, "Process pid=%d wrote more than %zu bytes to a stream", pid,
           SpawnWorkProcess::kOutputLimit);
  }
  if (end.aborted) {
    RT_LOG(logger, LogLevel::Warning, "Process pid=%d was aborted by stopAll() after %lld ms", pid,
           elapsed);
    result->status = SpawnStatus::Aborted;
    return;
  }
  if (end.timed_out) {
    RT_LOG(logger, LogLevel::Error, "Process pid=%d timed out after %lld ms", pid, elapsed);
    result->status = SpawnStatus::TimedOut;
    return;
  }
  if (!end.waited) {
    RT_LOG(logger, LogLevel::Error, "Process pid=%d could not be waited for after %lld ms", pid,
           elapsed);
    result->status = SpawnStatus::Failed;
    return;
  }
  const int raw = end.raw_status;
  const int code = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
  if (WIFSIGNALED(raw) || code != 0) {
    RT_LOG(logger, LogLevel::Error, "Process pid=%d exited with code %d after %lld ms", pid, code,
           elapsed);
    result->status = SpawnStatus::Failed;
    result->exit_code = code;
    return;
  }
  RT_LOG(logger, LogLevel::Debug, "Process pid=%d exited successfully in %lld ms", pid, elapsed);
  result->status = SpawnStatus::Success;
}

}  // namespace

SpawnWorkProcess::SpawnWorkProcess(std::string executable, vesk::rt::ILogger& logger)
    : executable_(std::move(executable)), logger_(logger) {}

SpawnWorkProcess::~SpawnWorkProcess() {
  stopAll();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return active_.empty(); });
}

std::optional<std::string> SpawnWorkProcess::resolve() const {
  if (!executable_.empty() && executable_[0] == '/') return executable_;
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = dirs.substr(start, end - start);
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + executable_;
      if (executable_file(candidate)) return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

SpawnResult SpawnWorkProcess::spawn(const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
  SpawnResult result;
  const std::optional<std::string> path = resolve();
  if (!path) {
    RT_LOG(logger_, LogLevel::Error, "Command not found in PATH: %s", executable_.c_str());
    result.status = SpawnStatus::NotFound;
    return result;
  }
  RT_LOG(logger_, LogLevel::Debug, "Spawning process: %s", path->c_str());
  const int64_t start_ms = system_ms();

  launched_child launched = launch_child(*path, args);
  std::optional<bp::child>& child = launched.child;
  vesk::UniqueFd& out_fd = launched.out_fd;
  vesk::UniqueFd& err_fd = launched.err_fd;
  if (!child) {
    RT_LOG(logger_, LogLevel::Error, "Failed to launch process '%s': %s", path->c_str(),
           launched.error.c_str());
    result.status = SpawnStatus::Failed;
    result.std_err = launched.error;
    return result;
  }

  Spawn spawn;
  spawn.pid = child->id();
  RT_LOG(logger_, LogLevel::Debug, "Process launched, pid=%d", static_cast<int>(spawn.pid));

  const auto reap = [&]() {
    // Wait without reaping, so the pid stays this child's while a kill may still come.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(spawn.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(spawn.mutex);
      spawn.reaped = true;
    }
    std::error_code ec;
    child->wait(ec);
    return !ec;
  };

  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      lock.unlock();
      spawn.kill();
      out_fd.reset();
      err_fd.reset();
      reap();
      result.status = SpawnStatus::Aborted;
      return result;
    }
    active_.push_back(&spawn);
  }

  std::thread timer([&spawn, timeout]() {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(spawn.mutex);
    if (!spawn.changed.wait_until(lock, deadline, [&spawn] { return spawn.done; })) {
      spawn.timed_out = true;
      spawn.killLocked();
    }
  });
  // A child that writes more than the limit is misbehaving: it is stopped at once.
  const auto over_limit = [&spawn]() {
    std::lock_guard<std::mutex> lock(spawn.mutex);
    spawn.overflowed = true;
    spawn.killLocked();
  };
  std::string err_text;
  std::thread err_reader([&]() { drain(err_fd.get(), &err_text, kOutputLimit, over_limit); });
  drain(out_fd.get(), &result.std_out, kOutputLimit, over_limit);
  err_reader.join();
  out_fd.reset();
  err_fd.reset();
  // The lines the child wrote, each ended by one line feed.
  if (!err_text.empty() && err_text.back() != '\n') err_text.push_back('\n');
  result.std_err = std::move(err_text);

  const bool waited = reap();
  {
    std::lock_guard<std::mutex> lock(spawn.mutex);
    spawn.done = true;
  }
  spawn.changed.notify_all();
  timer.join();

  spawn_end end;
  end.pid = static_cast<int>(spawn.pid);
  end.elapsed_ms = static_cast<long long>(system_ms() - start_ms);
  end.waited = waited;
  end.raw_status = waited ? child->native_exit_code() : 0;
  {
    // stopAll may still mark this spawn until it leaves the active list.
    std::lock_guard<std::mutex> lock(spawn.mutex);
    end.aborted = spawn.aborted;
    end.timed_out = spawn.timed_out;
    end.overflowed = spawn.overflowed;
  }
  report_end(logger_, end, &result);
  finish(spawn);
  return result;
}

void SpawnWorkProcess::finish(Spawn& spawn) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_.remove(&spawn);
  idle_.notify_all();
}

void SpawnWorkProcess::stopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  if (active_.empty()) return;
  RT_LOG(logger_, LogLevel::Warning, "stopAll(): terminating %zu active spawn(s)", active_.size());
  for (Spawn* spawn : active_) {
    std::lock_guard<std::mutex> spawn_lock(spawn->mutex);
    spawn->aborted = true;
    spawn->killLocked();
  }
}

}  // namespace vesk::platform
