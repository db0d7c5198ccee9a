// Helpers every test may use. Tests touch only what they create: a temporary directory, the
// process's own log file, and network namespaces made for the test.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// The directory below which this test process keeps every file it makes (TempDir, the test
// log), and the TMPDIR of the programs it starts. Under ctest it is the run's root: one per
// ctest run (run_root_of_parent below VESK_TEST_RUNS), made before the run's first test and
// removed after its last, so a process that dies (as death tests do on purpose) leaves nothing
// once the run ends, and two runs on one build tree never touch each other's files. The
// processes a test starts are handed it in VESK_TEST_RUN_ROOT. A test program started by hand
// makes a root of its own, hands it to its children and removes it at exit.
const std::string& test_run_root();

// The root of the ctest run that started this process, below `runs`: named after the parent
// process and its start time ("<pid>-<start>"), so that a later process with the same id is
// another run. Empty when the parent cannot be read.
std::string run_root_of_parent(const std::string& runs);
// Removes every entry of `runs` that is not the root of a run still going (what a killed run
// left), and `runs` itself once it is empty.
void sweep_ended_runs(const std::string& runs);

// A fresh directory below test_run_root(), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The bytes as lower-case hexadecimal digits, two per byte, nothing between them.
std::string to_hex(std::string_view bytes);

// The log file of this test process (set up by the test main before any test runs).
const std::string& test_log_path();

// Collects what the procedural log writes to the file from construction on.
class LogCapture {
 public:
  LogCapture();
  // Whole lines written since construction (or since the last clear()).
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  void clear();

 private:
  long offset_;
};

// Redirects standard output (descriptor 1) into a temporary file until take() or destruction.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores standard output and returns what was written meanwhile.
  std::string take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Runs a shell command; returns its exit status (-1 when it could not be run).
int run_command(const std::string& command, std::string* output = nullptr);

// The text as one word of a shell line (single-quoted).
std::string shell_quote(const std::string& text);

bool is_root();

// protoc --decode of bytes as the message type (full name) of a schema under proto/ (named by
// its import path), or --decode_raw for an empty type: protoc's text form of the bytes. A
// protoc failure fails the calling test.
std::string protoc_decode(const std::string& type, const std::string& schema,
                          const std::string& bytes);
// protoc --encode of a message in text form: the packed bytes. A protoc failure fails the
// calling test.
std::string protoc_encode(const std::string& type, const std::string& schema,
                          const std::string& text);

// Checks ready() every few milliseconds until it holds or timeout has passed; returns its last
// answer. Tests wait for a state with this instead of sleeping a fixed time.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Presents a clock that stands still to the runtime's clock readers (every clock of the OS
// layer: monotonic_seconds, monotonic_ms, monotonic_us, the timer lists' advances) until the
// test moves it; the real clocks come back on destruction. One at a time per process.
class ManualClock {
 public:
  explicit ManualClock(int64_t start_sec = 1000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  void advance(std::chrono::milliseconds by);
};

// Runs fn in a forked child and returns the text it reports, or "child failed: ..." when the
// child did not exit cleanly; the child's own state (mounts, namespaces, ids) never reaches
// this process.
std::string run_in_child(const std::function<std::string()>& fn);

// Runs body in a forked child that has entered the network namespace named netns and sees /etc,
// /run and /opt (the daemon's data directory) as overlays on a private tmpfs, so DNS files,
// fixtures and stored files never reach the host; with own_sysfs also the namespace's own /sys
// (its interfaces under /sys/class/net). body uses the usual gtest checks; the child's failures
// are printed by the child and reported back. Returns "ok" when body passed.
std::string in_private_system(const std::string& netns, const std::function<void()>& body,
                              bool own_sysfs = false);

// A child process started with /bin/sh -c in a process group of its own, its output (standard
// output and error) in a file. Its standard input stays open until stop(), so programs that
// end at the end of their input (openssl s_server) run until then. Stopped on destruction:
// SIGTERM to the group, SIGKILL when it has not ended within two seconds.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  bool start(const std::string& command, const std::string& output_path);
  void stop();
  bool running() const { return pid_ > 0; }
  // Waits until the output holds `text`; false when it does not within `timeout`.
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout) const;
  // Writes the text to the child's standard input; false when it could not take it all.
  bool input(const std::string& text);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string output_path_;
};

// A port that was free on 127.0.0.1 a moment ago (type SOCK_STREAM or SOCK_DGRAM).
uint16_t free_port(int type);
sockaddr_in loopback(uint16_t port);

// A network namespace made for one test and deleted with it. Code run through run() executes
// on a thread that has entered the namespace, so its sockets, routes and links are the
// namespace's, never the host's.
class Netns {
 public:
  // Creates "vesk-<tag>-<pid>-<n>" with its loopback up. Check ok() (or use VESK_NEED_NETNS).
  explicit Netns(const std::string& tag = "t");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a command inside the namespace ("ip netns exec <name> sh -c ...").
  int exec(const std::string& command, std::string* output = nullptr) const;
  // Runs fn on a thread inside the namespace and waits for it.
  void run(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Removes what namespaces of test processes that are gone left behind (a process that aborts
// runs no destructor): the namespaces named as Netns names them, whatever still runs in them,
// and their /etc/netns folders, and the terminal servers of such tests. The lab runs it when it
// starts, the test run when it ends.
void sweep_stale_namespaces();

}  // namespace vesk::test

// Skips the current test unless the process can make network namespaces.
#define VESK_NEED_ROOT()                                                          \
  do {                                                                            \
    if (!::vesk::test::is_root()) GTEST_SKIP() << "needs root (CI runs as root)"; \
  } while (0)
