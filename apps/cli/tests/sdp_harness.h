// Runs the real vesk-sdp against the stand-in daemon. Each run gets a run directory (bound over
// /run in a mount namespace of its own, so the program finds the stand-in's socket where it
// looks for the daemon's) and a home directory; nothing outside the test's directory changes.
#pragma once

#include <chrono>
#include <string>

#include "test_support.h"

namespace vesk::test {

struct SdpResult {
  int status = -1;
  std::string output;  // standard output and error
};

class SdpHarness {
 public:
  SdpHarness();
  ~SdpHarness();

  // Starts the stand-in with a script (lines as sdp_test_daemon reads them) and waits until
  // it listens; as: setpriv options that run it as another user (empty: root, as the daemon).
  bool start_daemon(const std::string& script, const std::string& as = "");
  void stop_daemon() { daemon_.stop(); }
  // Leaves the socket file of a daemon that is gone (nobody listens on it).
  void make_orphan_socket();

  // The shell line that runs vesk-sdp with these arguments (extra environment first).
  std::string command(const std::string& args, const std::string& env = "") const;
  SdpResult run(const std::string& args, const std::string& input = "",
                const std::string& env = "") const;
  // vesk-sdp run as the user nobody, in no group but nogroup, with a home of its own.
  SdpResult run_as_nobody(const std::string& args) const;

  // Requests the stand-in recorded, one line each; waits until at least count are there.
  std::string requests(size_t count = 0) const;
  std::string log() const;
  const std::string& home() const { return home_; }
  const std::string& work() const { return work_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string run_dir_;
  std::string home_;
  std::string work_;
  Child daemon_;
};

// A tmux server of the test's own, with one pane running a command.
class TmuxPane {
 public:
  TmuxPane();
  ~TmuxPane();
  bool start(const std::string& command);
  void keys(const std::string& keys) const;  // tmux key names, e.g. "C-c" or "Enter"
  void type(const std::string& text) const;  // literal text
  std::string screen() const;
  // The process the pane's shell runs (the program under test).
  std::string program_pid() const;
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string tmux(const std::string& args) const;
  std::string socket_;
};

}  // namespace vesk::test
