// vesk-demd as a process, against the test peer program in the client daemon's role.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;
using vesk::test::read_file;

// The position of text in the log, or npos.
size_t at(const std::string& log, const std::string& text) { return log.find(text); }

// vesk-demd with its log in log and its sockets in socketDir.
pid_t spawnDemd(const std::string& socketDir, const std::string& log) {
  const std::string socket_dir = "VESK_IPC_SOCKET_DIR=" + socketDir;
  std::vector<char*> env;
  env.reserve(64);
  env.push_back(const_cast<char*>(socket_dir.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::vector<std::string> words{VESK_DEMD, "--log-file", log};
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, VESK_DEMD, nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

// The log lines at a level ("I", "E") that hold text.
size_t linesAt(const std::string& log, const std::string& level, const std::string& text) {
  size_t n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find("] [" + level + "] ") != std::string::npos &&
        line.find(text) != std::string::npos) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

// One line as a log writes it: its level letter, its logger and where it was written from, then
// the start of its message.
struct Written {
  char level;
  std::string logger;
  std::string from;  // the daemon's log: the function; the module's: the source file
  std::string text;
};

std::string regexQuoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The daemon's log names the function and its line before " - " and the message; the module's
// log names the source file and line in brackets.
bool holds(const std::string& log, const Written& line, bool module) {
  std::string logger = line.logger;
  logger.resize(10, ' ');
  const std::string where = module ? "\\[" + regexQuoted(line.from) + ":[0-9]+\\] "
                                   : regexQuoted(line.from) + ":[0-9]+ - ";
  const std::regex form("\\[[^\\]]+\\] \\[" + std::string(1, line.level) + "\\] \\[" +
                        regexQuoted(logger) + "\\] \\[[0-9]+\\] \\[[0-9]+\\] " + where +
                        regexQuoted(line.text) + ".*");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (std::regex_match(log.begin() + static_cast<std::ptrdiff_t>(start),
                         log.begin() + static_cast<std::ptrdiff_t>(end), form)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

TEST(DemdProcess, ServesTheClientDaemonAndEndsInOrderOnSigterm) {
  VESK_NEED_ROOT();
  vesk::test::TempDir dir;
  const std::string log = dir.file("demd.log");
  const std::string control = dir.file("control");
  ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);

  vesk::test::Child peer;
  ASSERT_TRUE(peer.start(std::string(VESK_DEM_PEER) + " --client-side --socket-dir " + dir.path() +
                             " --control " + control,
                         dir.file("peer.out")));

  const pid_t pid = spawnDemd(dir.path(), log);
  ASSERT_GT(pid, 0);

  // The daemon says ready on its connection; the peer then reaches "dem-app".
  EXPECT_TRUE(peer.wait_output("recv 1 ready", 10s)) << peer.output();
  EXPECT_TRUE(peer.wait_output("peer: connected", 10s)) << peer.output();
  const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A start before the init is refused by the dispatch, in the name of the data handler.
  const std::string lines =
      "text type: start\n"
      "text type: init dem_init { device_id: 42 log_directory: '" +
      dir.path() +
      "' version: '6.0.1' }\n"
      "text type: spmEnabled spm_enabled { enabled: true }\n"
      "text type: start\n";
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);
  // The module writes its own log in the directory the init named.
  const std::string module_log = dir.file("vesk_dem_svc.log");
  EXPECT_TRUE(eventually(
      [&] { return read_file(module_log).find("Running loop tid: ") != std::string::npos; }, 10s))
      << read_file(log);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = read_file(log);
  const size_t shutdown = at(text, "Shutdown: dem-app");
  const size_t exit = at(text, "demapp exit.");
  ASSERT_NE(shutdown, std::string::npos) << text;
  ASSERT_NE(exit, std::string::npos) << text;
  EXPECT_LT(shutdown, exit);
  // The module stopped before the daemon ended, and flushed its log.
  const std::string module_text = read_file(module_log);
  const size_t banner = at(module_text, " ============= DEM running from service ============= ");
  const size_t identity = at(module_text, "DeviceID [42] Version:[6.0.1]");
  const size_t stopped = at(module_text, "DEM Module Stopped");
  ASSERT_NE(banner, std::string::npos) << module_text;
  ASSERT_NE(identity, std::string::npos) << module_text;
  ASSERT_NE(stopped, std::string::npos) << module_text;
  EXPECT_LT(banner, identity);
  EXPECT_LT(identity, stopped);
  EXPECT_NE(at(text, "Starting DEM..."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("dem-app.sock")));

  // Each line at its level, on its logger, in the name of the operation that wrote it.
  const Written daemon_lines[] = {
      {'I', "dem-app", "main", "Starting DEM..."},
      {'I', "ipc", "CreateIpc", "Creating IPC instance: dem-app"},
      {'I', "dem-app", "DemApp", "Constructor: dem-app"},
      {'I', "dem-app", "start", "start: dem-app"},
      {'I', "ipc", "connect", "Connecting to service: vesk-sdp-dem-server"},
      {'I', "dem-app", "connect_to_sdp", "Established persistent connection to SDP"},
      {'I', "dem-app", "handle_ipc_connection", "New connection: "},
      {'E', "dem-app", "handle_data_received", "[start] demModule not initialized"},
      {'I', "dem-app", "handle_data_received",
       "Received data: type: spmEnabled spm_enabled { enabled: true }"},
      {'I', "dem-app", "main", "Signal 15: stopping"},
      {'I', "dem-app", "shutdown", "Shutdown: dem-app"},
      {'I', "dem-app", "main", "demapp exit."},
  };
  for (const Written& line : daemon_lines) {
    EXPECT_TRUE(holds(text, line, false)) << line.from << ": " << line.text << "\n" << text;
  }
  const Written module_lines[] = {
      {'I', "main", "DEMModule.cpp", "DeviceID [42] Version:[6.0.1]"},
      {'I', "main", "DEMModule.cpp", "DEM Module Stopped"},
  };
  for (const Written& line : module_lines) {
    EXPECT_TRUE(holds(module_text, line, true)) << line.from << ": " << line.text << "\n"
                                                << module_text;
  }
}

// While the client daemon has no endpoint the daemon retries every 2 s; each spell of absence
// is logged at its levels once (the connect, its failure), not once a retry.
TEST(DemdProcess, AnAbsentClientDaemonIsLoggedOncePerAbsence) {
  VESK_NEED_ROOT();
  vesk::test::TempDir dir;
  const std::string log = dir.file("demd.log");
  const pid_t pid = spawnDemd(dir.path(), log);
  ASSERT_GT(pid, 0);
  const std::string connecting = "Connecting to service: vesk-sdp-dem-server";
  const std::string failed = "Failed to connect to socket: vesk-sdp-dem-server";
  const std::string exception = "Exception during connect: Failed to connect to socket";
  ASSERT_TRUE(eventually([&] { return linesAt(read_file(log), "E", exception) > 0; }, 10s));
  std::this_thread::sleep_for(5s);  // the retries of this time are what is measured

  // The client daemon comes, then goes: a second absence.
  vesk::test::Child peer;
  ASSERT_TRUE(peer.start(std::string(VESK_DEM_PEER) + " --client-side --socket-dir " + dir.path(),
                         dir.file("peer.out")));
  EXPECT_TRUE(peer.wait_output("recv 1 ready", 10s)) << peer.output();
  peer.stop();
  EXPECT_TRUE(eventually([&] { return linesAt(read_file(log), "E", exception) > 1; }, 10s))
      << read_file(log);
  std::this_thread::sleep_for(5s);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = read_file(log);
  // Each absence is told once, however often it was retried. A peer that goes while it still
  // listens may take one more connection as it ends (the kernel's queue accepts it), which the
  // daemon logs as an established connection closed at once and then a new start.
  const size_t established = linesAt(text, "I", "Established persistent connection to SDP");
  EXPECT_GE(established, 1U) << text;
  EXPECT_LE(established, 2U) << text;
  EXPECT_EQ(linesAt(text, "I", connecting), established + 1) << text;
  EXPECT_EQ(linesAt(text, "E", failed), 2U) << text;
  EXPECT_EQ(linesAt(text, "E", exception), 2U) << text;
}

}  // namespace
}  // namespace vesk::dem
