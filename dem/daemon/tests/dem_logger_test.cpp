// The module's logger set-up: the file it writes and its line form, rotation on open and by size,
// a directory that cannot be written, a link or a FIFO planted at the file's name, the file's
// mode, a second set-up, and a shutdown that leaves other loggers alone.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DemFileSink.h"
#include "DemLog.h"
#include "DemLogger.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

namespace fs = std::filesystem;

// "MM/DD/YY HH:MM" of now in UTC.
// From the clock the logger stamps with: time(2) reads a coarser one, which may still show the
// last second of a minute the logger's clock has left.
std::string utcMinute() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:02}/{:02}/{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                     tm.tm_hour, tm.tm_min);
}

// A local time zone 5:45 off UTC for the test's length, so a local stamp cannot pass for UTC.
struct FarTimeZone {
  FarTimeZone() {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  ~FarTimeZone() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved;
};

// Always leaves the registry without the module's loggers.
struct LoggerGuard {
  ~LoggerGuard() { shutdownDemLogger(); }
};

TEST(DemLogger, WritesTheServiceLogWithItsPattern) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("vesk_dem_svc.log"), "an older run\n");
  LoggerGuard guard;
  setupDemLogger(dir.path(), "_svc");
  for (std::string_view name : {kHardwareLogger, kMainLogger, kCommLogger, kProbeLogger}) {
    const auto logger = spdlog::get(std::string(name));
    ASSERT_TRUE(logger) << name;
    EXPECT_EQ(logger->level(), spdlog::level::info);
  }
  FarTimeZone zone;
  const std::string before = utcMinute();
  const int line = __LINE__ + 1;
  DEM_LOG(kCommLogger, warn, "config {} fetched", 7);
  const std::string after = utcMinute();
  DEM_LOG(kMainLogger, debug, "Telemetry publisher not initialized");
  shutdownDemLogger();

  EXPECT_EQ(vesk::test::read_file(dir.file("vesk_dem_svc.1.log")), "an older run\n");
  const std::string text = vesk::test::read_file(dir.file("vesk_dem_svc.log"));
  const std::regex form(R"(\[(\d\d/\d\d/\d\d \d\d:\d\d):\d\d\.\d{3}\] \[W\] \[comm      \] \[)" +
                        std::to_string(getpid()) + R"(\] \[\d+\] \[dem_logger_test\.cpp:)" +
                        std::to_string(line) + R"(\] config 7 fetched\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_TRUE(match[1] == before || match[1] == after) << text << " UTC " << before;
  // After the shutdown the lines have nowhere to go and are dropped.
  EXPECT_FALSE(spdlog::get(std::string(kMainLogger)));
  DEM_LOG(kMainLogger, err, "after stop");
}

TEST(DemLogger, NameWithoutSuffixAndSecondSetUp) {
  vesk::test::TempDir first;
  vesk::test::TempDir second;
  LoggerGuard guard;
  setupDemLogger(first.path(), "");
  // A module deleted without its stop leaves the loggers registered: a second set-up takes over.
  ASSERT_NO_THROW(setupDemLogger(second.path(), ""));
  DEM_LOG(kProbeLogger, info, "second");
  shutdownDemLogger();
  EXPECT_EQ(vesk::test::read_file(first.file("vesk_dem.log")), "");
  EXPECT_NE(vesk::test::read_file(second.file("vesk_dem.log")).find("] second\n"),
            std::string::npos);
  EXPECT_EQ(demLogFileName("failback_", "_svc"), "failback_vesk_dem_svc.log");
}

TEST(DemLogger, UnusableDirectoryGivesLoggersWithoutAFile) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("plain"), "");
  const fs::path unusable = fs::path(dir.path()) / "plain" / "logs";  // below a regular file
  LoggerGuard guard;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_THROW(setupDemLogger(unusable, "_svc"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_TRUE(spdlog::get(std::string(kMainLogger)));
  DEM_LOG(kMainLogger, err, "nowhere");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DemLogger, ShutdownLeavesOtherLoggers) {
  vesk::test::TempDir dir;
  auto other = std::make_shared<spdlog::logger>("host-of-test",
                                                std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::register_logger(other);
  setupDemLogger(dir.path(), "");
  shutdownDemLogger();
  EXPECT_EQ(spdlog::get("host-of-test"), other);
  EXPECT_TRUE(spdlog::default_logger());
  spdlog::drop("host-of-test");
}

// What could have been left at the log's name. Each is refused as the file: the set-up goes on to
// the "failback_" name, and nothing reaches the file the link names, the other user's file or the
// FIFO's reader.
TEST(DemLogger, NeverWritesThroughALinkOrAFifoOrIntoAnotherUsersFile) {
  using Plant = bool (*)(const std::string& at, const std::string& victim);
  const Plant fifo = [](const std::string& at, const std::string&) {
    return ::mkfifo(at.c_str(), 0600) == 0;
  };
  struct Case {
    const char* name;
    Plant plant;
    bool reader;  // a FIFO with a reader opens at once; without one the open fails
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& at, const std::string& victim) {
         return ::symlink(victim.c_str(), at.c_str()) == 0;
       },
       false},
      {"hard link",
       [](const std::string& at, const std::string& victim) {
         return ::link(victim.c_str(), at.c_str()) == 0;
       },
       false},
      {"file of another user",
       [](const std::string& at, const std::string&) {
         vesk::test::write_file(at, "not a log\n");
         return ::chown(at.c_str(), 65534, 65534) == 0;
       },
       false},
      {"FIFO", fifo, false},
      {"FIFO with a reader", fifo, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::test::TempDir dir;
    vesk::test::TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    vesk::test::write_file(victim, "not a log\n");
    const std::string at = dir.file("vesk_dem_svc.log");
    ASSERT_TRUE(c.plant(at, victim)) << std::strerror(errno);
    vesk::UniqueFd reader;
    if (c.reader) {
      reader.reset(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    }
    LoggerGuard guard;
    setupDemLogger(dir.path(), "_svc");
    DEM_LOG(kMainLogger, err, "to the failback file");
    shutdownDemLogger();

    EXPECT_NE(vesk::test::read_file(dir.file("failback_vesk_dem_svc.log")).find("to the failback"),
              std::string::npos);
    EXPECT_EQ(vesk::test::read_file(victim), "not a log\n");
    if (!fs::is_fifo(at)) {
      EXPECT_EQ(vesk::test::read_file(at), "not a log\n");
    }
    // Refused before rotation on open: the planted name was not moved either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("vesk_dem_svc.1.log"))));
    if (c.reader) {
      char byte = 0;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    }
  }
}

TEST(DemLogger, NewFilesGetTheirModeWhateverTheUmask) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("vesk_dem.log"), "an older run\n");
  ::chmod(dir.file("vesk_dem.log").c_str(), 0666);
  const mode_t saved = ::umask(0);
  LoggerGuard guard;
  setupDemLogger(dir.path(), "");
  ::umask(saved);
  DEM_LOG(kMainLogger, info, "written");
  shutdownDemLogger();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("vesk_dem.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, DemFileSink::kFileMode);
  EXPECT_NE(vesk::test::read_file(dir.file("vesk_dem.log")).find("] written\n"), std::string::npos);
}

// Rotation by size, on a small bound: each file holds whole lines up to the bound, older files
// move one step up, the oldest beyond the kept count is dropped, and a link planted at a rotated
// name is replaced, not written through.
TEST(DemFileSink, RotatesBySizeWithinItsDirectory) {
  vesk::test::TempDir dir;
  vesk::test::TempDir elsewhere;
  vesk::test::write_file(elsewhere.file("victim"), "not a log\n");
  ASSERT_EQ(::symlink(elsewhere.file("victim").c_str(), dir.file("size.2.log").c_str()), 0);
  auto sink = std::make_shared<DemFileSink>(dir.path(), "size.log", 100, 3, false);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  spdlog::logger logger("size-test", sink);
  for (int line = 1; line <= 60; ++line) logger.info("line {:02}", line);  // 8 bytes a line

  // 12 lines fit in 100 bytes: five files' worth, the first of which is gone.
  const auto lines = [](int first, int last) {
    std::string text;
    for (int line = first; line <= last; ++line) text += fmt::format("line {:02}\n", line);
    return text;
  };
  EXPECT_EQ(vesk::test::read_file(dir.file("size.log")), lines(49, 60));
  EXPECT_EQ(vesk::test::read_file(dir.file("size.1.log")), lines(37, 48));
  EXPECT_EQ(vesk::test::read_file(dir.file("size.2.log")), lines(25, 36));
  EXPECT_EQ(vesk::test::read_file(dir.file("size.3.log")), lines(13, 24));
  EXPECT_FALSE(fs::exists(dir.file("size.4.log")));
  EXPECT_FALSE(fs::is_symlink(dir.file("size.2.log")));
  EXPECT_EQ(vesk::test::read_file(elsewhere.file("victim")), "not a log\n");
}

}  // namespace
}  // namespace vesk::dem
