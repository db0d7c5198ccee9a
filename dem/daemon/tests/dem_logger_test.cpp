// The module's logger set-up: the file it writes and its line form, rotation on open, a
// directory that cannot be written, a second set-up, and a shutdown that leaves other loggers
// alone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "DemLog.h"
#include "DemLogger.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

namespace fs = std::filesystem;

// "MM/DD/YY HH:MM" of now in UTC.
std::string utcMinute() {
  const std::time_t now = std::time(nullptr);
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

}  // namespace
}  // namespace vesk::dem
