#include "sdp_harness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace vesk::test {

// The three paths are built from dir_, so dir_ must stay declared before them. In enter.sh the
// setpriv expansion is unquoted on purpose: it splits into words when SDP_AS_NOBODY is set and
// vanishes otherwise. Exit codes 99 and 98 tell a failed mount from a result of the program.
SdpHarness::SdpHarness()
    : run_dir_(dir_.file("run")), home_(dir_.file("home")), work_(dir_.file("work")) {
  ::mkdir(run_dir_.c_str(), 0755);
  ::mkdir(home_.c_str(), 0755);
  ::mkdir(work_.c_str(), 0755);
  // Inside its own mount namespace the program sees the run directory as /run and, when asked,
  // a recording stand-in as the browser opener.
  write_file(dir_.file("enter.sh"),
             "mount --bind \"$SDP_RUN\" /run || exit 99\n"
             "if [ -n \"$SDP_XDG_STUB\" ]; then mount --bind \"$SDP_XDG_STUB\" /usr/bin/xdg-open "
             "|| exit 98; fi\n"
             "exec ${SDP_AS_NOBODY:+setpriv --reuid=nobody --regid=nogroup --clear-groups} "
             "\"$SDP_PROGRAM\" \"$@\"\n");
  write_file(dir_.file("requests"), "");
}

SdpHarness::~SdpHarness() { daemon_.stop(); }

bool SdpHarness::start_daemon(const std::string& script, const std::string& as) {
  write_file(dir_.file("script"), script);
  if (!as.empty()) {
    // Another user's stand-in reaches its folder, its script and its record.
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(run_dir_.c_str(), 0777);
    ::chmod(dir_.file("script").c_str(), 0644);
    ::chmod(dir_.file("requests").c_str(), 0666);
  }
  // The as options go in unquoted, so one string can hold several of them.
  if (!daemon_.start((as.empty() ? std::string() : "setpriv " + as + " ") +
                         std::string(VESK_SDP_TEST_DAEMON) + " " + run_dir_ + " " +
                         dir_.file("script") + " " + dir_.file("requests"),
                     dir_.file("daemon.out"))) {
    return false;
  }
  // A started process may not have its socket yet, so success also requires the ready file.
  return eventually([&] { return ::access((run_dir_ + "/ready").c_str(), F_OK) == 0; });
}

void SdpHarness::make_orphan_socket() {
  const std::string path = run_dir_ + "/vesk-sdp-cli.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // Binding creates the socket file, and closing the descriptor does not remove it. The path has
  // to fit sun_path, terminator included.
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::close(fd);  // the file stays, and nobody listens on it
  if (bound != 0) std::perror("bind");
}

std::string SdpHarness::command(const std::string& args, const std::string& env) const {
  // Both args and env are spliced in unquoted, so callers quote values with special characters
  // themselves. The display variables are unset first, which lets env set them again for one run.
  return "cd " + shell_quote(work_) +
         " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_quote(home_) +
         " SDP_RUN=" + shell_quote(run_dir_) + " SDP_PROGRAM=" + shell_quote(VESK_SDP) + " " + env +
         " unshare -m sh " + shell_quote(dir_.file("enter.sh")) + " " + args;
}

SdpResult SdpHarness::run(const std::string& args, const std::string& input,
                          const std::string& env) const {
  write_file(dir_.file("stdin"), input);
  SdpResult result;
  result.status =
      run_command(command(args, env) + " < " + shell_quote(dir_.file("stdin")), &result.output);
  return result;
}

SdpResult SdpHarness::run_as_nobody(const std::string& args) const {
  ::chmod(dir_.path().c_str(), 0755);
  // The home was created by the current user, so it is handed over before the program has to write
  // there. The switch to nobody comes last in enter.sh, because the mounts need privileges.
  run_command("chown -R nobody:nogroup " + shell_quote(home_));
  return run(args, "", "SDP_AS_NOBODY=1");
}

std::string SdpHarness::requests(size_t count) const {
  std::string text;
  eventually([&] {
    text = read_file(dir_.file("requests"));
    size_t lines = 0;
    // Counting newlines leaves out a line still being written. With count 0 the first read is
    // enough; on a timeout the text read last is returned.
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines >= count;
  });
  return text;
}

std::string SdpHarness::log() const { return read_file(home_ + "/.vesk/vesk-sdp.log"); }

TmuxPane::TmuxPane() {
  static std::atomic<int> counter{0};
  // The process id separates parallel test programs, the counter separates panes within one, so no
  // two share a server.
  socket_ = "vesk-sdp-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TmuxPane::~TmuxPane() { tmux("kill-server"); }

std::string TmuxPane::tmux(const std::string& args) const {
  std::string out;
  run_command("tmux -L " + socket_ + " " + args, &out);
  return out;
}

bool TmuxPane::start(const std::string& command) {
  std::string out;
  // The pane stays open after the program ends, so its last screen can be read.
  const int rc =
      run_command("tmux -L " + socket_ + " -f /dev/null new-session -d -s t -x 160 -y 50 " +
                      shell_quote(command + "; echo EXIT=$?; stty -a | grep -o ' -\\?echo ' "
                                            "| head -1; exec cat >/dev/null"),
                  &out);
  return rc == 0;
}

// Left unquoted so that several key names become separate arguments, while type() quotes its text
// and sends it literally.
void TmuxPane::keys(const std::string& keys) const { tmux("send-keys -t t " + keys); }

void TmuxPane::type(const std::string& text) const {
  tmux("send-keys -t t -l " + shell_quote(text));
}

std::string TmuxPane::program_pid() const {
  // The pane's own process is the shell that start() launched, so the program is looked up as its
  // child.
  std::string shell = tmux("display-message -p -t t '#{pane_pid}'");
  while (!shell.empty() && shell.back() == '\n') shell.pop_back();
  std::string child;
  run_command("pgrep -P " + shell, &child);
  return child.substr(0, child.find('\n'));
}

// Wrapped lines are joined and up to 100 lines of history included, so wait_for() also finds text
// that is wider than the pane or has scrolled off.
std::string TmuxPane::screen() const { return tmux("capture-pane -p -J -S -100 -t t"); }

bool TmuxPane::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
}

}  // namespace vesk::test
