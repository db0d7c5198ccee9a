// Running an outside tool as a child of the daemon: an argument vector, never a shell, looked
// up in a fixed list of directories; standard input on /dev/null, standard output and error on
// descriptors the caller opened, no other descriptor inherited; in a process group of its own,
// so a time limit ends the tool and whatever it started.
#pragma once

#include <string>
#include <vector>

struct tool_run {
  std::vector<std::string> argv;  // argv[0] is the tool's name, looked up in search_path
  std::string search_path;        // directories separated by ':'
  int stdout_fd = -1;             // -1: /dev/null
  int stderr_fd = -1;             // -1: /dev/null
  int limit_ms = 0;               // 0: no limit
};

enum tool_run_result : int {
  TOOL_RUN_OK = 0,           // exit status 0
  TOOL_RUN_NOT_FOUND = -1,   // no executable of that name in the search path
  TOOL_RUN_START_FAILED = -2,
  TOOL_RUN_FAILED = -3,      // exited non-zero or by a signal
  TOOL_RUN_TIMED_OUT = -4,   // stopped at its limit: SIGTERM, SIGKILL a second later
};

// The tool's full path, or "" when no directory of the search path holds an executable of that
// name. A name with a "/" is never looked up.
std::string tool_find(const std::string& name, const std::string& search_path);

int tool_run_wait(const tool_run& run);
