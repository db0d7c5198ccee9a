/*
 * Gives tests their scratch files, log and output capture, child processes, a hand-driven clock
 * and network namespaces, and clears away what dead processes left. The test main first stores the
 * log path and the run's root; LogCapture and TempDir read them from there. The protoc helpers and
 * Netns build their work on run_command(), and timed waits go through eventually(). Names carry
 * their owner: a run's folder holds a pid and a start time, a namespace holds a pid, and the
 * sweeps read these back to decide what may go.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-unique.h"

namespace vesk::test {

namespace {
// A static inside a function is made on first use, so the order in which files initialise their
// globals does not matter. Setter and getter share the one string through the reference.
std::string& log_path_storage() {
  static std::string path;
  return path;
}

std::string& run_root_storage() {
  static std::string path;
  return path;
}
}  // namespace

void set_test_log_path(const std::string& path) { log_path_storage() = path; }

const std::string& test_log_path() { return log_path_storage(); }

void set_test_run_root(const std::string& path) { run_root_storage() = path; }

const std::string& test_run_root() { return run_root_storage(); }

namespace {

// The start time of a process in clock ticks since boot (field 22 of its stat), 0 when it is
// gone. The name field may hold blanks and parentheses, so fields are counted after its end.
unsigned long long process_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // The text after the name begins with field 3, so the loop consumes fields 3 to 21 and leaves
  // the stream in front of field 22. For "7 (a b) S 1 ..." the first word read is "S".
  for (int i = 3; i < 22 && fields >> field;) ++i;
  unsigned long long start = 0;
  return fields >> start ? start : 0;
}

// Gives "<pid>-<start>", or an empty string when no start time can be read, which
// run_root_of_parent() passes on as its own failure sign.
std::string run_name(pid_t pid) {
  const unsigned long long start = process_start(pid);
  return start == 0 ? std::string() : std::to_string(pid) + "-" + std::to_string(start);
}

// Whether the entry of the runs' folder names a run that is still going.
bool run_is_going(const std::string& name) {
  // A name without a dash, with nothing before it or with a non-digit there is no run's name. It
  // counts as ended, so the sweep removes such entries too.
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos ||
      name.substr(0, dash).find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Builds the name anew from the process that has this pid now and compares it whole. For
  // "412-9001", a process 412 that started at tick 9500 gives "412-9500", so that run is over.
  // atol() stops at the dash.
  return run_name(static_cast<pid_t>(std::atol(name.c_str()))) == name;
}

}  // namespace

std::string run_root_of_parent(const std::string& runs) {
  // The direct parent counts: a shell between ctest and this process would give a different name.
  const std::string name = run_name(getppid());
  return name.empty() ? std::string() : runs + "/" + name;
}

void sweep_ended_runs(const std::string& runs) {
  std::error_code ec;
  // When the folder is missing, the error code leaves an end iterator and the loop has nothing to
  // do.
  for (const auto& entry : std::filesystem::directory_iterator(runs, ec)) {
    if (run_is_going(entry.path().filename().string())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  std::filesystem::remove(runs, ec);  // only when empty
}

std::string make_temp_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp() writes the chosen name over the six X in place, so it needs a writable buffer that
  // ends in a null byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

TempDir::TempDir() {
  std::string parent = test_run_root();
  if (parent.empty()) {  // a program without the test main
    const char* base = std::getenv("TMPDIR");
    parent = base != nullptr && *base ? base : "/tmp";
  }
  path_ = make_temp_dir(parent, "vesk-test-");
  // The test is marked as failed but goes on with an empty path_, which the destructor takes as
  // nothing to remove.
  if (path_.empty()) ADD_FAILURE() << "mkdtemp below " << parent << ": " << std::strerror(errno);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Files a test made read-only are still removed: the directory is ours.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string. Child::wait_output() relies on this while
// the child has not yet created its output file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are taken as unsigned, since a negative char would index outside the digits. 0xa7 gives
  // 10 and 7, so "a7".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

LogCapture::LogCapture() {
  std::error_code ec;
  auto size = std::filesystem::file_size(test_log_path(), ec);
  // Capture starts at the file's present end, which skips the lines of earlier tests; a log file
  // that does not exist yet starts at 0.
  offset_ = ec ? 0 : static_cast<long>(size);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  // The file is opened again on each call and offset_ stays put, so a later call returns the same
  // lines plus those added since.
  std::ifstream in(test_log_path(), std::ios::binary);
  in.seekg(offset_);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Moves the start to the file's present end; the file keeps its content for other captures.
void LogCapture::clear() {
  std::error_code ec;
  auto size = std::filesystem::file_size(test_log_path(), ec);
  offset_ = ec ? 0 : static_cast<long>(size);
}

StdoutCapture::StdoutCapture() {
  // Text still in the stdio buffer belongs to the time before the capture and would otherwise land
  // in the file.
  std::fflush(stdout);
  char name[] = "/tmp/vesk-stdout-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) return;
  // The file lives on through its descriptor and vanishes when that is closed, even if the process
  // dies first.
  unlink(name);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { take(); }

std::string StdoutCapture::take() {
  // saved_ is -1 when the capture never began or was already taken, so the destructor's call after
  // an explicit take() does nothing.
  if (saved_ < 0) return {};
  // Pushes buffered text into the file while descriptor 1 still points there; after the dup2()
  // below it would go to the real output.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  // Descriptor 1 shared its file position with file_, which therefore stands at the end of what
  // was written.
  lseek(file_, 0, SEEK_SET);
  while ((n = read(file_, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(file_);
  file_ = -1;
  return text;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // No escape works inside single quotes, so a quote closes the word, adds \' and opens it again:
  // it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run_command(const std::string& command, std::string* output) {
  // The redirection lands behind the last command of the line, so in a pipeline it covers that
  // command's error output alone.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  if (status == -1) return -1;
  // A shell ended by a signal has no exit status and gives -1 as well. A command the shell cannot
  // find gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_root() { return geteuid() == 0; }

std::string protoc_decode(const std::string& type, const std::string& schema,
                          const std::string& bytes) {
  TempDir dir;
  write_file(dir.file("in.bin"), bytes);
  std::string cmd =
      VESK_SUPPORT_PROTOC " -I" VESK_SUPPORT_SOURCE_ROOT "/proto -I" VESK_SUPPORT_SOURCE_ROOT;
  cmd += type.empty() ? " --decode_raw" : " --decode=" + type + " " + schema;
  cmd += " < " + dir.file("in.bin");
  std::string out;
  EXPECT_EQ(run_command(cmd, &out), 0) << out;
  return out;
}

std::string protoc_encode(const std::string& type, const std::string& schema,
                          const std::string& text) {
  TempDir dir;
  write_file(dir.file("in.txt"), text);
  // In a subshell, so that what protoc says goes to the output, not into the bytes.
  const std::string cmd = "(" VESK_SUPPORT_PROTOC " -I" VESK_SUPPORT_SOURCE_ROOT
                          "/proto -I" VESK_SUPPORT_SOURCE_ROOT " --encode=" +
                          type + " " + schema + " < " + dir.file("in.txt") + " > " +
                          dir.file("out.bin") + ")";
  std::string out;
  EXPECT_EQ(run_command(cmd, &out), 0) << out;
  // EXPECT_EQ does not leave the function, so after a failed run this still returns what out.bin
  // holds, or an empty string. The file is read before dir is destroyed.
  return read_file(dir.file("out.bin"));
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  // The deadline comes from the standard library's clock, so a ManualClock that stands still does
  // not keep the wait from ending.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    // Asks once more after the deadline, so a state reached during the last sleep still counts.
    // ready() may therefore run twice even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
std::atomic<int64_t> g_manual_clock_ns{0};
// Answers alike for whatever clock is asked for. 1000250000000 ns becomes 1000 s and 250000000 ns.
int manual_clock_read(clockid_t, timespec* now) {
  const int64_t ns = g_manual_clock_ns.load();
  now->tv_sec = ns / 1000000000;
  now->tv_nsec = ns % 1000000000;
  return 0;
}
}  // namespace

ManualClock::ManualClock(int64_t start_sec) {
  // The time is set before the source is installed, so that no reader sees the value an earlier
  // ManualClock left.
  g_manual_clock_ns = start_sec * 1000000000;
  vesk_os_set_clock_source(manual_clock_read);
}

ManualClock::~ManualClock() { vesk_os_set_clock_source(nullptr); }

void ManualClock::advance(std::chrono::milliseconds by) {
  g_manual_clock_ns += int64_t(by.count()) * 1000000;
}

std::string run_in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string verdict = fn();
    [[maybe_unused]] ssize_t ignored = write(fds[1], verdict.data(), verdict.size());
    // _exit() skips exit handlers, static destructors and stdio flushing, so the child neither
    // undoes the parent's set-up nor prints its buffered text a second time. Output that fn leaves
    // in stdio buffers is lost unless fn flushes it.
    _exit(0);
  }
  // While the parent held this end open, its read() would never see the end of the pipe. Reading
  // to the end before waitpid() also keeps a child with a long verdict from blocking on a full
  // pipe.
  close(fds[1]);
  std::string verdict;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) verdict.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + verdict;
  return verdict;
}

namespace {

// The process a Netns name ("vesk-<tag>-<pid>-<n>", the tag holds no dash) belongs to, or 0.
pid_t namespace_owner(const std::string& name) {
  if (name.rfind("vesk-", 0) != 0) return 0;
  // Works from the right: in "vesk-t-412-0" the last dash is at 10 and the one before at 6, so the
  // digits are "412".
  const size_t last = name.rfind('-');
  if (last == std::string::npos || last < 5) return 0;
  const size_t before = name.rfind('-', last - 1);
  if (before == std::string::npos || before < 4) return 0;
  const std::string digits = name.substr(before + 1, last - before - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(digits.c_str()));
}

bool owner_is_gone(const std::string& name) {
  const pid_t pid = namespace_owner(name);
  // Signal 0 merely asks whether the process exists. Another error, such as EPERM, means it lives
  // under another user, so its things stay. The pid > 0 test keeps out foreign names, as pid 0
  // would mean our own process group.
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Terminal servers that tests start ("tmux -L <name>", named as Netns names are) outlive an
// aborted test: tmux detaches from the test's process group. Ends those whose test is gone.
void sweep_stale_terminal_servers() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    // Kernel threads and processes that ended meanwhile have an empty command line and drop out
    // here.
    if (args.size() < 3 || std::filesystem::path(args[0]).filename() != "tmux") continue;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "-L" && owner_is_gone(args[i + 1])) {
        kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL);
        break;
      }
    }
  }
}

}  // namespace

void sweep_stale_namespaces() {
  sweep_stale_terminal_servers();
  std::string list;
  if (run_command("ip netns list", &list) == 0) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      // A listed line may go on after the name, as in "vesk-t-412-0 (id: 3)". Without a blank,
      // find() gives npos and the whole line is the name.
      const std::string name = line.substr(0, line.find(' '));
      if (!owner_is_gone(name)) continue;
      // Processes are looked up by the namespace's name, so they must be ended before the name is
      // deleted; those left would keep the namespace itself alive.
      run_command("ip netns pids " + name + " | xargs -r kill -9");
      run_command("ip netns del " + name);
    }
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/netns", ec)) {
    if (owner_is_gone(entry.path().filename().string())) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

Child::~Child() { stop(); }

bool Child::start(const std::string& command, const std::string& output_path) {
  output_path_ = output_path;
  int in[2];
  if (pipe(in) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  if (pid == 0) {
    // Parent and child both set the group, so whichever runs first, it exists before stop() can
    // signal it.
    setpgid(0, 0);
    dup2(in[0], 0);
    close(in[0]);
    // With its own copy of the write end open, the child would never see the end of its input.
    close(in[1]);
    // exec replaces the shell, so pid_ is the program itself. The command must be a single one: in
    // "a && b", b would not run.
    execl("/bin/sh", "sh", "-c", ("exec " + command + " >'" + output_path + "' 2>&1").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(in[0]);
  stdin_ = in[1];
  pid_ = pid;
  // True says that the fork worked. A program that cannot be started shows in the output file, and
  // running() stays true until stop().
  return true;
}

void Child::stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  // The negative pid addresses the whole group, which includes processes the program started
  // itself.
  kill(-pid_, SIGTERM);
  const bool ended =
      eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(2));
  if (!ended) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string Child::output() const { return read_file(output_path_); }

bool Child::input(const std::string& text) {
  size_t done = 0;
  // A pipe may take part of the text, so the rest is sent in further rounds. After stop() the loop
  // is skipped and the result is true for empty text alone.
  while (stdin_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return done == text.size();
}

bool Child::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

uint16_t free_port(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel pick a port, and getsockname() reads it back. On failure the
  // result is 0.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    a.sin_port = 0;
  }
  if (fd >= 0) close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Netns::Netns(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The counter keeps two namespaces with one tag apart: "vesk-t-412-0", then "vesk-t-412-1".
  // namespace_owner() parses this form, so the two must change together.
  name_ = "vesk-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // Without root this is no test failure: ok() stays false and the caller can skip.
  if (!is_root()) return;
  std::string out;
  if (run_command("ip netns add " + name_, &out) != 0) {
    ADD_FAILURE() << "ip netns add " << name_ << ": " << out;
    return;
  }
  ok_ = exec("ip link set lo up") == 0;
}

Netns::~Netns() {
  if (!is_root()) return;
  // Anything still running in the namespace (servers a test started) goes with it.
  run_command("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9");
  run_command("ip netns del " + name_);
}

int Netns::exec(const std::string& command, std::string* output) const {
  std::string quoted;
  for (char c : command) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  // The outer shell strips the quotes and the inner one runs the command, so its pipes and
  // redirections act inside the namespace.
  return run_command("ip netns exec " + name_ + " sh -c '" + quoted + "'", output);
}

void Netns::run(const std::function<void()>& fn) const {
  // setns() moves just the calling thread, so a thread of its own enters and ends there, and the
  // caller's stays where it was. The join below keeps what fn refers to alive.
  std::thread worker([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << name_;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  worker.join();
}

namespace {

// Mounts over the target with the target itself as lower layer: reads fall through, writes go to
// the upper folder. Upper and work must share one file system, here the scratch tmpfs.
bool overlay(const std::string& scratch, const std::string& target, const std::string& tag) {
  const std::string upper = scratch + "/" + tag + "-upper";
  const std::string work = scratch + "/" + tag + "-work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
  const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  return mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
}

std::string enter_private_system(const std::string& netns, const std::string& scratch,
                                 bool own_sysfs) {
  // The handle lies below /run, so it is opened before the overlay covers that folder.
  UniqueFd ns(open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) return "cannot enter " + netns;
  if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  // Mounts may be shared with the host's mount namespace; without this step the ones below could
  // spread back to it.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make-rprivate";
  if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) return "tmpfs";
  if (!overlay(scratch, "/etc", "etc") || !overlay(scratch, "/run", "run") ||
      !overlay(scratch, "/opt", "opt")) {
    return "overlay";
  }
  // A sysfs mount shows the interfaces of the network namespace it is made from, so this has to
  // follow setns().
  if (own_sysfs && mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return "sysfs";
  return {};
}

}  // namespace

std::string in_private_system(const std::string& netns, const std::function<void()>& body,
                              bool own_sysfs) {
  // Made by the parent, which also removes it; the child's tmpfs covers it in the child's mount
  // namespace alone.
  TempDir scratch;
  return run_in_child([&]() -> std::string {
    const std::string error = enter_private_system(netns, scratch.path(), own_sysfs);
    if (!error.empty()) return "child set-up: " + error;
    body();
    std::fflush(stdout);
    // The child inherits gtest's state, so a failure recorded in this test before the fork is
    // reported here too.
    return ::testing::Test::HasFailure() ? "failed in the child (see its messages)" : "ok";
  });
}

}  // namespace vesk::test
