// Handing a verified package to the package tool, and watching the installer until it ends.
//
// Under a service manager the installer runs as a transient unit of its own: stopping the
// daemon's unit (the package's scripts restart it) would otherwise stop its whole control group,
// dpkg with it. Without one the tool runs in a session of its own. Either way the daemon goes on
// serving meanwhile, and an installer that fails is reported.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScopeGuard.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "tool-run.h"
#include "update-client-internal.h"
#include "update-client.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_update_mngr;

using vesk::UniqueFd;

namespace {

// The transient unit of an installation; one at a time.
constexpr char kInstallerUnit[] = "vesk-client-update";
constexpr size_t kCommandLogMax = 127;
// The package's control field with the client version it installs, and how long dpkg-deb may
// take to read it.
constexpr char kClientVersionField[] = "Vesk-Client-Version";
constexpr int kFieldReadLimitMs = 10000;

const package_tool kTools[] = {
    {"dpkg", "/usr/bin/dpkg", {"-i", "--force-overwrite", nullptr}},
    {"dpkg", "/bin/dpkg", {"-i", "--force-overwrite", nullptr}},
    {"rpm", "/usr/bin/rpm", {"-U", "--force", "--nopostun"}},
    {"rpm", "/bin/rpm", {"-U", "--force", "--nopostun"}},
};

std::mutex g_watch_mutex;  // guards g_watcher and g_watch_wake
std::thread g_watcher;
UniqueFd g_watch_wake;
std::atomic<bool> g_watching{false};

// systemd-run, where a service manager runs this system.
const char* systemd_run_path() {
  if (::access("/run/systemd/system", F_OK) != 0) return nullptr;
  for (const char* path : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Starts argv[0] (a full path) in a session of its own: input from /dev/null, output and errors
// into the two descriptors, nothing else inherited, every signal at its default. The pid, or -1.
pid_t spawn_in_session(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    VLOG_E(ld, "Failed to call posix_spawnattr_init");
    return -1;
  }
  const ScopeGuard attr_done([&] { posix_spawnattr_destroy(&attr); });
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (posix_spawnattr_setsigmask(&attr, &none) != 0 ||
      posix_spawnattr_setsigdefault(&attr, &all) != 0 ||
      posix_spawnattr_setflags(
          &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    VLOG_E(ld, "Failed to call posix_spawnattr_setflags");
    return -1;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    VLOG_E(ld, "Failed to call posix_spawnp");
    return -1;
  }
  const ScopeGuard actions_done([&] { posix_spawn_file_actions_destroy(&actions); });
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Maintainer scripts need a search path; nothing else of the daemon's environment goes along.
  char path_variable[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path_variable, nullptr};
  pid_t pid = -1;
  if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, err_fd, 2) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0 ||
      posix_spawn(&pid, args[0], &actions, &attr, args.data(), environment) != 0) {
    VLOG_E(ld, "Failed to call posix_spawnp");
    return -1;
  }
  return pid;
}

// Waits for the installer's end, or for the wake descriptor; reports its end, logging an
// installer that fails.
void watch_installer(pid_t pid, int wake_fd, const std::string& version, const std::string& logs,
                     install_end_fn on_end) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code == 0) {
        VLOG_I(ld, "The installer of %s finished", version.c_str());
      } else {
        VLOG_E(ld, "The installer of %s failed (status %d), see %s", version.c_str(), code,
               logs.c_str());
      }
      if (on_end != nullptr) on_end(version.c_str(), code);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without a process descriptor the child is looked at again every 200 ms.
    if (::poll(pidfd ? fds : fds + 1, pidfd ? 2 : 1, pidfd ? -1 : 200) > 0 &&
        (fds[1].revents & POLLIN) != 0) {
      break;
    }
  }
  g_watching.store(false);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

UniqueFd open_log(int dir_fd, const std::string& name) {
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) VLOG_E(ld, "Failed to open the install log %s: %s", name.c_str(), std::strerror(errno));
  return fd;
}

// The client version the package carries, as dpkg-deb reads its control field; "" when it
// has none or the field cannot be read. The update directory is root's own (mode 0700), so the
// file dpkg-deb reads is the one whose signature was checked. A field longer than a version
// text holds sets *too_long: it is refused whole, never taken for the part that fits.
std::string carried_client_version(const std::string& path, bool* too_long) {
  *too_long = false;
  UniqueFd out(::memfd_create("vesk-package-field", MFD_CLOEXEC));
  if (!out) return "";
  tool_run run;
  run.argv = {"dpkg-deb", "--field", path, kClientVersionField};
  run.search_path = "/usr/bin:/bin";
  run.stdout_fd = out.get();
  run.limit_ms = kFieldReadLimitMs;
  if (tool_run_wait(run) != TOOL_RUN_OK) return "";
  // The field and dpkg-deb's newline after it; one byte more shows a longer field.
  char text[kUpdateVersionTextSize + 1] = {};
  const ssize_t n = ::pread(out.get(), text, sizeof(text), 0);
  if (n <= 0) return "";
  if (static_cast<size_t>(n) > kUpdateVersionTextSize) {
    *too_long = true;
    return "";
  }
  std::string version(text, static_cast<size_t>(n));
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  return version;
}

// Why the package's client version is refused ("" when it is the offered one, newer than the
// running one).
std::string carried_version_refusal(const package_tool& tool, const std::string& path,
                                    const char* offered, const client_version& running) {
  if (std::strcmp(tool.name, "dpkg") != 0)
    return "the client version of an rpm package cannot be read";
  bool too_long = false;
  const std::string carried = carried_client_version(path, &too_long);
  if (too_long) {
    return "the package's client version field is longer than " +
           std::to_string(kUpdateVersionTextSize - 1) + " bytes";
  }
  return update_version_refusal(carried, offered, running);
}

}  // namespace

std::string update_version_refusal(const std::string& carried, const char* offered,
                                   const client_version& running) {
  client_version numbers{};
  if (carried.empty()) return "the package carries no client version";
  // Exactly four numbers: a text the lenient reading of the service's versions would take
  // ("6.1", "6.1.0.0-rc1") is no version a build writes.
  if (!convert_version(carried.c_str(), &numbers) || client_version_text(numbers) != carried) {
    return "the package's client version \"" + carried.substr(0, 64) + "\" is not a version";
  }
  client_version offered_numbers{};
  if (offered == nullptr || !convert_version(offered, &offered_numbers) ||
      client_version_compare(offered_numbers, numbers) != 0) {
    return "the package carries client " + carried + ", not the offered " +
           std::string(offered != nullptr ? offered : "").substr(0, 64);
  }
  if (client_version_compare(running, numbers) <= 0) {
    return "the package carries client " + carried + ", not newer than the running " +
           client_version_text(running);
  }
  return "";
}

const package_tool* update_package_tool() {
  for (const package_tool& tool : kTools) {
    if (::access(tool.path, F_OK) == 0) return &tool;
  }
  return nullptr;
}

bool update_install_running() { return g_watching.load(); }

void update_install_watch_stop() {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  if (g_watch_wake) {
    const uint64_t one = 1;
    if (::write(g_watch_wake.get(), &one, sizeof(one)) != sizeof(one)) {
      VLOG_E(ld, "Failed to wake the installer's watcher: %s", std::strerror(errno));
    }
  }
  if (g_watcher.joinable()) g_watcher.join();
  g_watch_wake.reset();
}

bool install_pkg(const char* package, const char* version, const client_version& running,
                 install_end_fn on_end, std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  const std::string dir_path = update_dir_path();
  const std::string path = package != nullptr ? package : "";
  const std::string name = path.compare(0, dir_path.size() + 1, dir_path + "/") == 0
                               ? path.substr(dir_path.size() + 1)
                               : "";
  UniqueFd dir =
      name.empty() || name.find('/') != std::string::npos ? UniqueFd() : update_dir_open();
  struct stat st {};
  if (!dir || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    VLOG_E(ld, "installation file was not found: [%s]", path.c_str());
    return false;
  }
  // Nothing is announced, and nothing started, for a package that does not verify.
  if (!package_signature_verifies(dir.get(), name)) return false;
  const package_tool* tool = update_package_tool();
  if (tool == nullptr) {
    VLOG_E(ld, "cannot find dpkg/rpm installation tool, try to install manually: [%s]",
           path.c_str());
    return false;
  }
  const char* shown_version = version != nullptr ? version : "";
  // Only forward: the package must carry the offered client, and that must be newer than this
  // one (a signed older package is still an older client).
  const std::string why = carried_version_refusal(*tool, path, shown_version, running);
  if (!why.empty()) {
    VLOG_E(ld, "Refusing the package %s: %s", path.c_str(), why.c_str());
    if (refusal != nullptr) *refusal = why;
    return false;
  }
  service_server_send_update_message(UPDATE__STATUS__Installing, shown_version, path.c_str());

  std::vector<std::string> command = {tool->path};
  for (const char* arg : tool->args) {
    if (arg != nullptr) command.emplace_back(arg);
  }
  command.push_back(path);
  VLOG_I(ld, "%.*s", static_cast<int>(kCommandLogMax), joined(command).c_str());

  client_version numbers{};
  if (!convert_version(shown_version, &numbers)) numbers = client_version{};
  const std::string stem =
      "vesk_install_" + client_version_text(numbers) + "_" + std::to_string(::time(nullptr));
  const std::string out_name = stem + "_out.log";
  const std::string err_name = stem + "_err.log";
  UniqueFd out = open_log(dir.get(), out_name);
  UniqueFd err = open_log(dir.get(), err_name);
  if (!out || !err) return false;
  const std::string out_path = dir_path + "/" + out_name;
  const std::string err_path = dir_path + "/" + err_name;
  VLOG_I(ld, "Installing version: %s, logs: %s", client_version_text(numbers).c_str(),
         out_path.c_str());

  std::vector<std::string> argv = command;
  const char* runner = systemd_run_path();
  if (runner != nullptr) {
    argv = {runner,
            std::string("--unit=") + kInstallerUnit,
            "--collect",
            "--wait",
            "--description=Vesk client update",
            "-p",
            "StandardOutput=append:" + out_path,
            "-p",
            "StandardError=append:" + err_path};
    argv.insert(argv.end(), command.begin(), command.end());
  }

  std::lock_guard<std::mutex> lock(g_watch_mutex);
  if (g_watcher.joinable()) g_watcher.join();
  g_watch_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!g_watch_wake) {
    VLOG_E(ld, "Failed to watch the installer: %s", std::strerror(errno));
    return false;
  }
  const pid_t pid = spawn_in_session(argv, out.get(), err.get());
  if (pid < 0) return false;
  g_watching.store(true);
  g_watcher = std::thread(watch_installer, pid, g_watch_wake.get(), std::string(shown_version),
                          out_path, on_end);
  VLOG_I(ld, "Handed the installation of %s over to %s; the package's scripts restart the daemon",
         shown_version, runner != nullptr ? kInstallerUnit : tool->name);
  return true;
}
