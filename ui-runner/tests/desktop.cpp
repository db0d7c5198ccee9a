/*
 * Builds a throwaway desktop for a test and drives the runner in it. Desktop brings up Xvfb, then
 * the session bus, then openbox, and hands out the environment that Runner, TrayWatcher and shell
 * commands start with. Process runs each of these programs in its own process group with its
 * output in a log file, which the waits poll. Runner listens on a Unix socket before it starts the
 * program and then exchanges JSON lines with it. The socket is read only while some wait runs;
 * events and answers read on the way are kept for later waits.
 */
#include "desktop.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>

namespace vesk::test {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// ---- Process --------------------------------------------------------------------------------

bool Process::start(const std::string& command, const std::string& output_path) {
  output_path_ = output_path;
  int in[2];
  // Close-on-exec keeps the write end out of programs started later. One of them holding it would
  // keep this program's stdin from reaching its end when stop() closes stdin_.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  if (pid == 0) {
    // Parent and child both set the group: whichever runs first, the group exists before start()
    // returns, so a kill of -pid_ finds it.
    setpgid(0, 0);
    dup2(in[0], 0);
    // A command that begins with exec replaces the shell, so pid_ is then the program itself and
    // its exit status is the one seen.
    execl("/bin/sh", "sh", "-c", (command + " >" + shell_quote(output_path) + " 2>&1").c_str(),
          static_cast<char*>(nullptr));
    // _exit, not exit: the forked copy must not run the test program's exit handlers or flush its
    // buffered output a second time. 127 is the shell's own status for a command it could not run.
    _exit(127);
  }
  setpgid(pid, pid);
  close(in[0]);
  stdin_ = in[1];
  pid_ = pid;
  return true;
}

void Process::write_line(const std::string& line) {
  const std::string text = line + "\n";
  if (stdin_ >= 0 && write(stdin_, text.data(), text.size()) < 0) {
    ADD_FAILURE() << "write to the process: " << std::strerror(errno);
  }
}

// True once the process has ended, also when it was reaped before or never started; status then
// gets the stored status_. On a timeout it returns false and leaves status untouched.
bool Process::wait_exit(milliseconds timeout, int* status) {
  if (pid_ <= 0) {
    if (status != nullptr) *status = status_;
    return true;
  }
  // Seen ended but not reaped yet: while the leader is a zombie its number cannot name
  // another process group, so what it left in its group is ended before it is reaped.
  siginfo_t info{};
  const bool ended = eventually(
      [&] {
        // With WNOHANG waitid also returns 0 when nothing has ended, and a si_pid of 0 is what
        // tells the two apart, so it is cleared before each try.
        info.si_pid = 0;
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
      },
      timeout);
  if (!ended) return false;
  // The shell's convention for a death by signal: SIGKILL, number 9, gives 137.
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (status != nullptr) *status = status_;
  return true;
}

// Not a pure query: if the process has ended, this reaps it and kills what is left of its group.
bool Process::running() { return pid_ > 0 && !wait_exit(milliseconds(0)); }

// Closes stdin first, so a program that reads it sees the end, then sends SIGTERM to the whole
// group and allows three seconds before SIGKILL. May be called again or before start(): with no
// process it only closes stdin.
void Process::stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!wait_exit(seconds(3))) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Each try searches the whole of output(), not just what was added after the call.
bool Process::wait_output(const std::string& text, milliseconds timeout) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

// ---- Desktop --------------------------------------------------------------------------------

Desktop::Desktop(DesktopOptions options) {
  // The server picks its display number itself; under load one may still lose its number to
  // another test's server, so a server that does not answer is started again.
  const std::string displayfd = dir_.file("display");
  for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
    xvfb_.stop();
    // Emptied before each attempt, so the number an earlier server wrote cannot be taken for the
    // new one's.
    write_file(displayfd, "");
    if (!xvfb_.start("exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>" +
                         shell_quote(displayfd),
                     dir_.file("xvfb.log")) ||
        !eventually([&] { return read_file(displayfd).find('\n') != std::string::npos; },
                    seconds(10))) {
      continue;
    }
    // The newline awaited above shows that the number is complete: a file holding "99" and a
    // newline gives ":99".
    const std::string display = ":" + first_line(read_file(displayfd));
    // A written number alone does not show that clients are served; xdpyinfo makes a real
    // connection. display_ stays empty until that works, which is what keeps the loop going.
    if (eventually([&] {
          return run_command("xdpyinfo -display " + display + " >/dev/null 2>&1") == 0;
        })) {
      display_ = display;
    }
  }
  if (display_.empty()) {
    ADD_FAILURE() << "Xvfb did not start: " << xvfb_.output();
    return;
  }
  // run() needs display_ to be set, so the directories are made only now. The runtime directory is
  // private to the user, as XDG_RUNTIME_DIR has to be.
  run("mkdir -p -m 700 " + shell_quote(dir_.file("run")) + " " + shell_quote(dir_.file("config")));
  if (options.session_bus) {
    const std::string address = dir_.file("bus");
    if (!bus_.start(
            "exec dbus-daemon --session --nofork --print-address=3 3>" + shell_quote(address),
            dir_.file("bus.log")) ||
        !eventually([&] { return read_file(address).find('\n') != std::string::npos; },
                    seconds(10))) {
      ADD_FAILURE() << "dbus-daemon did not start: " << bus_.output();
      return;
    }
    bus_address_ = first_line(read_file(address));
  } else {
    // A set address that leads to no socket, rather than an unset variable: without the variable a
    // client could go looking for a bus of the user's own.
    bus_address_ = "unix:path=" + dir_.file("no-bus");
  }
  if (options.window_manager) {
    // Under load openbox now and then fails to open a display that already answers; it is
    // started again then.
    bool managed = false;
    for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
      window_manager_.stop();
      window_manager_.start("exec env " + environment() + " openbox --sm-disable",
                            dir_.file("openbox.log"));
      // The wait ends when wmctrl finds a window manager or when openbox has exited, so an early
      // exit does not use up the whole timeout. The second running() tells these two apart.
      managed = eventually([&] {
                  int status = 0;
                  run("wmctrl -m", &status);
                  return status == 0 || !window_manager_.running();
                }) &&
                window_manager_.running();
    }
    if (!managed) {
      ADD_FAILURE() << "openbox did not start: " << window_manager_.output()
                    << "\nXvfb: " << xvfb_.output();
      return;
    }
  }
  // Reached only when each requested part is up; the failures above return early and leave ok_ as
  // it was.
  ok_ = true;
}

// Assignments to put after env in a shell line. The paths and the bus address are quoted for the
// shell; display_ is just a colon and the server's number.
std::string Desktop::environment() const {
  return "DISPLAY=" + display_ + " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(bus_address_) +
         " GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory XDG_CONFIG_HOME=" +
         shell_quote(dir_.file("config")) + " XDG_RUNTIME_DIR=" + shell_quote(dir_.file("run"));
}

std::string Desktop::run(const std::string& command, int* status) const {
  std::string output;
  // The inner sh gets the command as one quoted word, so the environment covers all of it,
  // pipelines and lists included, and not just its first program.
  const int rc = run_command("env " + environment() + " sh -c " + shell_quote(command), &output);
  if (status != nullptr) *status = rc;
  return output;
}

// The pattern is anchored, so a window whose title merely contains the name is not listed. No
// match gives an empty list.
std::vector<std::string> Desktop::visible_windows() const {
  std::istringstream in(run("xdotool search --onlyvisible --name '^Vesk SDP$' 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

bool Desktop::screenshot(const std::string& png) const {
  int status = 0;
  // The status of a pipeline is that of its last command, so the result is convert's.
  run("xwd -root -silent | convert xwd:- " + shell_quote(png), &status);
  return status == 0;
}

// ---- Runner ---------------------------------------------------------------------------------

Runner::Runner(const Desktop& desktop, const RunnerOptions& options) {
  // Shared by all Runners of the test program, so two on one desktop get separate sockets and
  // logs.
  static std::atomic<int> counter{0};
  const int n = counter++;
  socket_path_ = desktop.dir().file("ui-" + std::to_string(n) + ".sock");
  output_path_ = desktop.dir().file("runner-" + std::to_string(n) + ".log");
  // Listening starts before the program does, so its connection waits in the backlog until
  // accept_control() picks it up.
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path_.c_str());
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 4) != 0) {
    ADD_FAILURE() << "control socket " << socket_path_ << ": " << std::strerror(errno);
  }
  const std::string bundle = options.bundle.empty() ? bundle_dir() : options.bundle;
  indicator_log_ = desktop.dir().file("indicator-" + std::to_string(n) + ".log");
  std::string indicator = "VESK_TEST_INDICATOR_LOG=" + shell_quote(indicator_log_);
  // Goes after env's assignments and before options.wrapper, so the wrapper and the runner both
  // run inside the mount namespace. Of repeated assignments env keeps the last:
  // options.environment follows the desktop's, so GDK_BACKEND=wayland there replaces x11.
  std::string hide;
  switch (options.indicator) {
    case Indicator::kRecording:
      indicator += " LD_LIBRARY_PATH=" VESK_UI_INDICATOR_DIR;
      break;
    case Indicator::kWithoutMenu:
      indicator += " LD_LIBRARY_PATH=" VESK_UI_INDICATOR_WITHOUT_MENU_DIR;
      break;
    case Indicator::kReal:
      break;
    case Indicator::kMissing:
      // Every library the runner would load, made unreadable for it alone.
      hide =
          "unshare -m sh -c 'for f in /usr/lib/x86_64-linux-gnu/lib*appindicator3.so*; do "
          "[ -e \"$f\" ] && mount --bind /dev/null \"$f\"; done; exec \"$@\"' sh ";
      break;
  }
  // In the sanitizer builds the runner reports leaks at its end and races; those inside the
  // system's uninstrumented libraries are not ours (tests/*-suppressions.txt).
  process_.start("exec env " + desktop.environment() + " G_MESSAGES_DEBUG=all" +
                     " LSAN_OPTIONS=suppressions=" + shell_quote(peer("../lsan-suppressions.txt")) +
                     " TSAN_OPTIONS=suppressions=" + shell_quote(peer("../tsan-suppressions.txt")) +
                     " VESK_TEST_UI_SOCKET=" + shell_quote(socket_path_) + " " + indicator + " " +
                     options.environment + " " + hide + options.wrapper + " " +
                     shell_quote(bundle + "/vesk-client-ui") + " " + options.arguments,
                 output_path_);
}

// Takes the runner's connection on first need and keeps it; later calls return at once. The
// timeout covers the wait for the runner to connect.
bool Runner::accept_control(milliseconds timeout) {
  if (control_ >= 0) return true;
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  control_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return control_ >= 0;
}

bool Runner::read_line(std::string* line, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A read may end in the middle of a line or hold several. The first complete line is handed
    // out and the rest stays in buffer_ for the next call.
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // Filed here, whoever is reading: a wait for an answer keeps the events it passes, and a
      // wait for an event keeps the answers.
      if (line->find("\"event\"") != std::string::npos) events_.push_back(*line);
      // A line that is not JSON gives null, which the cJSON calls below accept; the line is still
      // returned.
      cJSON* json = cJSON_Parse(line->c_str());
      const cJSON* id = cJSON_GetObjectItemCaseSensitive(json, "id");
      if (cJSON_IsNumber(id)) answers_[id->valueint] = *line;
      cJSON_Delete(json);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !accept_control(left)) return false;
    pollfd p{control_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) != 1) return false;
    char chunk[65536];
    const ssize_t n = read(control_, chunk, sizeof(chunk));
    // Zero means the runner closed the connection, for instance because it ended.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool Runner::ready(milliseconds timeout) { return wait_event({"first-frame"}, timeout); }

// All texts must occur in one and the same event line.
bool Runner::wait_event(const std::vector<std::string>& texts, milliseconds timeout) {
  auto matches = [&](const std::string& line) {
    for (const auto& t : texts) {
      if (line.find(t) == std::string::npos) return false;
    }
    return true;
  };
  // Events already read count too, and are not used up: waiting for a second event of the same
  // kind returns at once on the first. Use count_events() to tell them apart.
  for (const auto& e : events_) {
    if (matches(e)) return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_line(&line, left)) return false;
    if (line.find("\"event\"") != std::string::npos && matches(line)) return true;
  }
}

// Counts what has been read so far and reads nothing itself. A caller polling for a number must
// let a wait run in between, as the socket is not read otherwise.
size_t Runner::count_events(const std::string& text) const {
  size_t n = 0;
  for (const auto& e : events_) n += e.find(text) != std::string::npos;
  return n;
}

std::string Runner::wait_answer(int id, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  // Answers are looked up by id, so they may arrive in another order than the requests were sent.
  while (answers_.count(id) == 0) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_line(&line, left)) return {};
  }
  return answers_[id];
}

int Runner::send_call(const std::string& channel, const std::string& method,
                      const std::string& args_json) {
  // Calls and requests draw from the same counter, so an id names one answer among both.
  const int id = next_id_++;
  std::string line = "{\"op\":\"call\",\"id\":" + std::to_string(id) + ",\"channel\":\"" + channel +
                     "\",\"method\":\"" + json_escape(method) + "\"";
  // Inserted as it stands, so it must be valid JSON: a string argument brings its own quotes.
  // Empty leaves the key out, which differs from passing null.
  if (!args_json.empty()) line += ",\"args\":" + args_json;
  line += "}\n";
  // MSG_NOSIGNAL turns a write to a runner that has gone into an error here; otherwise SIGPIPE
  // would end the test program.
  if (!accept_control(seconds(15)) || send(control_, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    ADD_FAILURE() << "no control connection";
  }
  return id;
}

Reply Runner::reply(int id, milliseconds timeout) {
  // The kind stays "none" when no answer came in time or it could not be parsed, so a comparison
  // with an expected kind fails instead of crashing.
  Reply r{"none", "", "", ""};
  const std::string answer = wait_answer(id, timeout);
  cJSON* json = cJSON_Parse(answer.c_str());
  if (json == nullptr) return r;
  auto text = [&](const char* key) {
    const char* value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(json, key));
    return std::string(value != nullptr ? value : "");
  };
  r.kind = text("kind");
  r.code = text("code");
  r.message = text("message");
  if (cJSON* value = cJSON_GetObjectItemCaseSensitive(json, "value")) {
    // Kept as JSON text: a null result reads "null" and a string keeps its quotes, while an answer
    // without a value leaves this empty.
    char* printed = cJSON_PrintUnformatted(value);
    r.value = printed;
    cJSON_free(printed);
  }
  cJSON_Delete(json);
  return r;
}

Reply Runner::call(const std::string& channel, const std::string& method,
                   const std::string& args_json) {
  return reply(send_call(channel, method, args_json));
}

std::string Runner::request(const std::string& op, const std::string& fields) {
  const int id = next_id_++;
  const std::string line = "{\"op\":\"" + op + "\",\"id\":" + std::to_string(id) +
                           (fields.empty() ? "" : "," + fields) + "}\n";
  if (!accept_control(seconds(15)) || send(control_, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    ADD_FAILURE() << "no control connection";
    return {};
  }
  return wait_answer(id, seconds(10));
}

std::string Runner::env(const std::string& name) {
  cJSON* json = cJSON_Parse(request("getenv", "\"name\":\"" + json_escape(name) + "\"").c_str());
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(json, "value");
  // Also the result when no answer came, as the lookup in a null document finds nothing.
  std::string out = cJSON_IsString(value) ? value->valuestring : "(unset)";
  cJSON_Delete(json);
  return out;
}

// ---- TrayWatcher ----------------------------------------------------------------------------

TrayWatcher::TrayWatcher(const Desktop& desktop, const std::string& flags) {
  static std::atomic<int> counter{0};
  output_path_ = desktop.dir().file("watcher-" + std::to_string(counter++) + ".log");
  process_.start("exec env DBUS_SESSION_BUS_ADDRESS=" + shell_quote(desktop.bus_address()) + " " +
                     VESK_PYTHON3 + " -u " + shell_quote(peer("tray-watcher.py")) + " " + flags,
                 output_path_);
  // With --no-take there is no "owned" line to wait for. Otherwise the constructor returns after
  // that line, so a runner started next finds the watcher in place.
  if (flags.find("--no-take") == std::string::npos) {
    EXPECT_TRUE(process_.wait_output("owned ")) << process_.output();
  }
}

std::string TrayWatcher::next_answer(const std::string& prefix) {
  std::string found;
  eventually(
      [&] {
        std::istringstream in(process_.output());
        size_t seen = 0;
        for (std::string line; std::getline(in, line);) {
          // The log only grows, so answers are told apart by position: with answers_seen_ at 2 the
          // third line with this prefix is the new one.
          if (line.rfind(prefix, 0) == 0 && ++seen > answers_seen_) {
            found = line;
            answers_seen_ = seen;
            return true;
          }
        }
        return false;
      },
      seconds(10));
  return found;
}

void TrayWatcher::take() {
  process_.write_line("take");
  answers_seen_ = 0;
  next_answer("owned");
}

void TrayWatcher::drop() {
  process_.write_line("drop");
  answers_seen_ = 0;
  next_answer("released");
}

std::string TrayWatcher::token(const std::string& bus_name, const std::string& spec) {
  std::istringstream in(process_.output());
  // Earlier answers are counted before the command is written; counting afterwards could include
  // the new answer and wait for one that never comes. Both words count, since a token sent without
  // asking for a reply is answered with "sent".
  answers_seen_ = 0;
  for (std::string line; std::getline(in, line);) {
    answers_seen_ += line.rfind("reply", 0) == 0 || line.rfind("sent", 0) == 0;
  }
  process_.write_line("token " + bus_name +
                      " /org/ayatana/NotificationItem/com_veskcorp_vesk_sdp_tray " + spec);
  // Stays empty when no new answer line appears within ten seconds.
  std::string found;
  eventually(
      [&] {
        std::istringstream out(process_.output());
        size_t seen = 0;
        for (std::string line; std::getline(out, line);) {
          if ((line.rfind("reply", 0) == 0 || line.rfind("sent", 0) == 0) &&
              ++seen > answers_seen_) {
            found = line;
            return true;
          }
        }
        return false;
      },
      seconds(10));
  return found;
}

bool TrayWatcher::owned() const { return process_.output().find("owned ") != std::string::npos; }

// ---- helpers --------------------------------------------------------------------------------

std::string json_escape(const std::string& text) {
  cJSON* s = cJSON_CreateString(text.c_str());
  char* printed = cJSON_PrintUnformatted(s);
  // cJSON prints the text with its quotes, which are cut off: a"b is printed as six characters,
  // and the middle four, a\"b, are returned.
  std::string out(printed + 1, std::strlen(printed) - 2);
  cJSON_free(printed);
  cJSON_Delete(s);
  return out;
}

std::string bundle_dir() { return VESK_UI_BUNDLE; }
std::string peer(const std::string& name) { return std::string(VESK_UI_PEERS) + "/" + name; }

std::string copy_bundle(const std::string& dir) {
  std::string copy = dir + "/bundle";
  // cp -a keeps modes and symbolic links, so the copied program stays executable.
  if (run_command("cp -a " + shell_quote(bundle_dir()) + " " + shell_quote(copy)) != 0) {
    ADD_FAILURE() << "copying the bundle";
  }
  return copy;
}

}  // namespace vesk::test
