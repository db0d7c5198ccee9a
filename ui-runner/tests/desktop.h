// The desktop the runner's tests run it on: an X server (Xvfb) with a window manager
// (openbox) and a private session bus, the runner with the test UI on a control socket, and
// a tray watcher on that bus. Everything is started per test and stopped with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace vesk::test {

// A shell command in a process group of its own, its output in a file, its standard input a
// pipe the test writes to. Stopped (the whole group) on destruction.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  bool start(const std::string& command, const std::string& output_path);
  void write_line(const std::string& line);
  pid_t pid() const { return pid_; }
  // True when the process ended within the time; its exit status (or 128 + signal) in status.
  bool wait_exit(std::chrono::milliseconds timeout, int* status = nullptr);
  bool running();
  void stop();
  std::string output() const { return read_file(output_path_); }
  bool wait_output(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  std::string output_path_;
};

struct DesktopOptions {
  bool window_manager = true;
  bool session_bus = true;
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {});
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // The environment of a program on this desktop, as "NAME=value ..." for a shell line.
  std::string environment() const;
  const TempDir& dir() const { return dir_; }
  // Runs a shell command with this desktop's environment; its output.
  std::string run(const std::string& command, int* status = nullptr) const;
  // The X window ids of visible windows titled "Vesk SDP".
  std::vector<std::string> visible_windows() const;
  // A screenshot of the whole screen as a PNG.
  bool screenshot(const std::string& png) const;

 private:
  TempDir dir_;
  Process xvfb_;
  Process bus_;
  Process window_manager_;
  std::string display_;
  std::string bus_address_;
  bool ok_ = false;
};

// One reply of the runner to a channel call, as the test UI decoded it.
struct Reply {
  std::string kind;  // success, error, not-implemented (or "none" when it never came)
  std::string code;
  std::string message;
  std::string value;  // the success value as JSON
};

// Which app-indicator library the runner finds: the recording stand-in (its calls in
// indicator_log()), the stand-in without app_indicator_set_menu, the system's, or none at all
// (the system's hidden in a private mount namespace).
enum class Indicator { kRecording, kWithoutMenu, kReal, kMissing };

struct RunnerOptions {
  Indicator indicator = Indicator::kRecording;
  std::string environment;  // more "NAME=value" words
  std::string wrapper;      // a command the runner is started under (its arguments end it)
  std::string bundle;       // the bundle directory (default: the build's)
  std::string arguments;
};

// vesk-client-ui with the test UI on a control socket of the test.
class Runner {
 public:
  Runner(const Desktop& desktop, const RunnerOptions& options = {});
  // The test UI has connected and the view has shown its first frame.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  Reply call(const std::string& channel, const std::string& method,
             const std::string& args_json = "");
  // Sends a call and returns its id at once; reply(id) waits for its answer.
  int send_call(const std::string& channel, const std::string& method,
                const std::string& args_json = "");
  Reply reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Any other request of the control protocol: the answer line (JSON).
  std::string request(const std::string& op, const std::string& fields = "");
  // Waits for an event line holding every one of the texts.
  bool wait_event(const std::vector<std::string>& texts,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t count_events(const std::string& text) const;
  std::string env(const std::string& name);  // getenv in the runner; "(unset)" when unset
  Process& process() { return process_; }
  std::string output() const { return process_.output(); }
  const std::string& output_path() const { return output_path_; }
  std::string indicator_log() const { return read_file(indicator_log_); }

 private:
  bool accept_control(std::chrono::milliseconds timeout);
  bool read_line(std::string* line, std::chrono::milliseconds timeout);
  std::string wait_answer(int id, std::chrono::milliseconds timeout);

  Process process_;
  std::string output_path_;
  std::string indicator_log_;
  std::string socket_path_;
  int listener_ = -1;
  int control_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
  std::map<int, std::string> answers_;
  int next_id_ = 1;
};

// The tray watcher (tests/peers/tray-watcher.py) on the desktop's bus.
class TrayWatcher {
 public:
  explicit TrayWatcher(const Desktop& desktop, const std::string& flags = "");
  bool owned() const;
  void take();
  void drop();
  // Hands a token to the item at the runner's bus name; the answer line.
  std::string token(const std::string& bus_name, const std::string& spec);
  std::string output() const { return process_.output(); }
  bool wait_output(const std::string& text) const { return process_.wait_output(text); }

 private:
  std::string next_answer(const std::string& prefix);
  Process process_;
  std::string output_path_;
  size_t answers_seen_ = 0;
};

std::string json_escape(const std::string& text);
// The build's bundle directory, its runner, and this folder's test peers.
std::string bundle_dir();
std::string peer(const std::string& name);
// A copy of the build's bundle in dir (the executable copied, so that it finds the copy's
// files), for tests that change the bundle's files.
std::string copy_bundle(const std::string& dir);

}  // namespace vesk::test
