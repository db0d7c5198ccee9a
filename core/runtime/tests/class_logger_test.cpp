#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "VeskLogger.h"
#include "platform/spdlog/SpdLogManager.h"
#include "test_support.h"

namespace {

using vesk::rt::LogLevel;
using vesk::test::LogCapture;
using vesk::test::read_file;
using vesk::test::StdoutCapture;
using vesk::test::TempDir;

// The loggers flush on spdlog's one-second timer; tests look at the files at once.
void flush_all() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

// Strips the time stamp, which differs between two lines written a moment apart.
std::string without_stamp(const std::string& line) { return line.substr(20); }

TEST(VeskLoggerTest, LinesEqualTheProceduralCallOnTheSameDescriptor) {
  log_desc ld = LOG_DESC_INIT("telem_mgr", LOG_LEVEL_DEBUG);
  VeskLogger logger(&ld, false);
  LogCapture file;
  vesk_log(&ld, LOG_LEVEL_WARNING, "sendNow", 77, "queue %d of %s", 3, "x");
  logger.log(LogLevel::Warning, "sendNow", 77, "queue %d of %s", 3, "x");
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_stamp(lines[0]), without_stamp(lines[1]));
}

TEST(VeskLoggerTest, FiltersLikeTheLogCallAndRegistersOnlyWhenAsked) {
  log_desc ld = LOG_DESC_INIT("posture_t", LOG_LEVEL_INFO);
  set_file_log_level(LOG_LEVEL_DEBUG);
  set_global_log_level(LOG_LEVEL_NUM);
  {
    VeskLogger logger(&ld, true);
    EXPECT_EQ(set_ld_level("posture_t", LOG_LEVEL_INFO), 0);
    LogCapture file;
    StdoutCapture console;
    logger.log(LogLevel::Debug, "f", 1, "debug-dropped");
    logger.log(LogLevel::Info, "f", 1, "info-kept");
    EXPECT_EQ(console.take(), "");
    EXPECT_FALSE(file.contains("debug-dropped"));
    EXPECT_TRUE(file.contains("info-kept"));
  }
  EXPECT_EQ(set_ld_level("posture_t", LOG_LEVEL_INFO), -1);  // the destructor unregistered it
  VeskLogger plain(&ld, false);
  EXPECT_EQ(set_ld_level("posture_t", LOG_LEVEL_INFO), -1);
  set_file_log_level(LOG_LEVEL_VERBOSE);
}

class SpdLogManagerTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SpdLogManagerTest, SameNameSameLoggerAndUtcPatternedLines) {
  std::string path = dir_.file("vesk_dem.log");
  vesk::platform::SpdLogManager manager(path, false, "vesk_dem");
  auto a = manager.getLogger("DemIpcManager");
  auto b = manager.getLogger("DemIpcManager");
  auto shortname = manager.getLogger("ipc");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());

  StdoutCapture console;
  a->log(LogLevel::Verbose, "fn", 1, "verbose-nothing");
  a->log(LogLevel::Debug, "fn", 2, "debug-nothing");
  a->log(LogLevel::Warning, "onMessage", 314, "peer %s gone", "dem-app");
  shortname->log(LogLevel::Error, "g", 9, "short");
  std::string out = console.take();
  EXPECT_EQ(out, "onMessage:314 - peer dem-app gone\ng:9 - short\n");

  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char date[32];
  // spdlog's %x: month/day/two-digit year.
  snprintf(date, sizeof(date), "%02d/%02d/%02d", utc.tm_mon + 1, utc.tm_mday, utc.tm_year % 100);
  a->log(LogLevel::Error, "f", 0, "flush");
  flush_all();
  std::string file = read_file(path);
  EXPECT_EQ(file.find("nothing"), std::string::npos);
  std::regex warn_line(
      std::string(R"(\[)") + date +
      R"( \d\d:\d\d:\d\d\.\d{3}\] \[W\] \[DemIpcMana\] \[\d+\] \[\d+\] onMessage:314 - peer dem-app gone\n)");
  EXPECT_TRUE(std::regex_search(file, warn_line)) << file;
  EXPECT_NE(file.find("[E] [ipc       ] ["), std::string::npos) << file;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SpdLogManagerTest, MessagesAreCutAt4095AndFilesRotateAtOneMebibyte) {
  std::string path = dir_.file("rot.log");
  vesk::platform::SpdLogManager manager(path, true, "rot");
  auto logger = manager.getLogger("rotator");
  std::string big(5000, 'm');
  {
    StdoutCapture console;
    logger->log(LogLevel::Info, "f", 1, "%s", big.c_str());
    EXPECT_EQ(console.take(), "f:1 - " + std::string(4095, 'm') + "\n");
  }
  StdoutCapture quiet;
  std::string line(1000, 'r');
  for (int i = 0; i < 1200; i++) logger->log(LogLevel::Info, "f", 1, "%s", line.c_str());
  quiet.take();
  flush_all();
  struct stat st;
  EXPECT_EQ(stat(dir_.file("rot.1.log").c_str(), &st), 0);  // spdlog keeps the extension last
  EXPECT_EQ(stat(dir_.file("rot.2.log").c_str(), &st), -1);
  EXPECT_LE(static_cast<size_t>(st.st_size), vesk::platform::SpdLogManager::kMaxFileBytes);
}

TEST_F(SpdLogManagerTest, NameTakenByAnotherManagerDoesNotEndTheProcess) {
  vesk::platform::SpdLogManager first(dir_.file("one.log"), false, "one");
  vesk::platform::SpdLogManager second(dir_.file("two.log"), false, "two");
  auto a = first.getLogger("shared");
  auto b = second.getLogger("shared");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  StdoutCapture console;
  b->log(LogLevel::Error, "f", 1, "into-two");
  b.reset();
  // The second manager's logger was never registered, so it cannot drop the first's entry.
  EXPECT_TRUE(spdlog::get("shared"));
  a->log(LogLevel::Error, "f", 1, "still-one");
  console.take();
  // The second manager still holds its own logger: release it so it writes its buffer out.
  flush_all();
  EXPECT_NE(read_file(dir_.file("two.log")).find("into-two"), std::string::npos);
  EXPECT_NE(read_file(dir_.file("one.log")).find("still-one"), std::string::npos);
}

TEST_F(SpdLogManagerTest, EmptyPathWritesIntoVarLogUnderTheManagerName) {
  VESK_NEED_ROOT();
  // A private mount namespace with a tmpfs over /var/log keeps the host's directory untouched.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var/log", "tmpfs", 0, "size=4m") != 0) {
      _exit(2);
    }
    {
      vesk::platform::SpdLogManager manager("", false, "vesk-dem-test");
      if (manager.logFilePath() != "/var/log/vesk-dem-test.log") _exit(3);
      int saved = dup(1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      manager.getLogger("x")->log(LogLevel::Error, "f", 1, "in-var-log");
      flush_all();
      fflush(stdout);
      dup2(saved, 1);
    }
    spdlog::shutdown();
    _exit(read_file("/var/log/vesk-dem-test.log").find("in-var-log") != std::string::npos ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
