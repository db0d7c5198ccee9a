#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "SpawnWorkProcess.h"
#include "posture_fixture.h"
#include "test_support.h"

namespace {

using posture_test::RecordingLogger;
using vesk::platform::SpawnResult;
using vesk::platform::SpawnStatus;
using vesk::platform::SpawnWorkProcess;
using namespace std::chrono_literals;

SpawnResult run_sh(RecordingLogger& logger, const std::string& script,
                   std::chrono::milliseconds timeout = 10s) {
  SpawnWorkProcess spawner("/bin/sh", logger);
  return spawner.spawn({"-c", script}, timeout);
}

class Spawn : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(posture_test::zombie_children().empty()); }
  RecordingLogger logger;
};

TEST_F(Spawn, ExitCodesSignalsAndCapturedText) {
  struct probe {
    const char* script;
    SpawnStatus status;
    std::optional<int32_t> exit_code;
    const char* std_out;
    const char* std_err;
  } cases[] = {
      {"exit 0", SpawnStatus::Success, std::nullopt, "", ""},
      {"printf 'report'; exit 0", SpawnStatus::Success, std::nullopt, "report", ""},
      {"exit 65", SpawnStatus::Failed, 65, "", ""},
      {"kill -SEGV $$", SpawnStatus::Failed, SIGSEGV, "", ""},
      // The last line without its line feed is still a line.
      {"printf 'first\\nsecond' >&2; exit 3", SpawnStatus::Failed, 3, "", "first\nsecond\n"},
      {"printf 'one\\n\\n' >&2", SpawnStatus::Success, std::nullopt, "", "one\n\n"},
  };
  for (const probe& p : cases) {
    const SpawnResult r = run_sh(logger, p.script);
    EXPECT_EQ(r.status, p.status) << p.script;
    EXPECT_EQ(r.exit_code, p.exit_code) << p.script;
    EXPECT_EQ(r.std_out, p.std_out) << p.script;
    EXPECT_EQ(r.std_err, p.std_err) << p.script;
  }
  EXPECT_TRUE(logger.contains("exited with code 11 after"));
  EXPECT_TRUE(logger.contains("exited successfully in"));
}

TEST_F(Spawn, TimeOutKillsTheWholeGroup) {
  // The shell's own child keeps both pipes open: only a kill of the group ends the spawn.
  const auto start = std::chrono::steady_clock::now();
  const SpawnResult r = run_sh(logger, "sleep 30 & sleep 30; echo never", 300ms);
  EXPECT_EQ(r.status, SpawnStatus::TimedOut);
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_EQ(r.std_out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logger.contains("timed out after"));

  const SpawnResult at_once = run_sh(logger, "sleep 30", 0ms);
  EXPECT_EQ(at_once.status, SpawnStatus::TimedOut);
}

TEST_F(Spawn, LargeOutputOnBothStreams) {
  // Both streams are drained at once, so neither pipe fills while the other is read.
  const SpawnResult r = run_sh(
      logger,
      "head -c 900000 /dev/zero | tr '\\0' o & head -c 900000 /dev/zero | tr '\\0' e >&2; wait");
  EXPECT_EQ(r.status, SpawnStatus::Success);
  EXPECT_EQ(r.std_out, std::string(900000, 'o'));
  EXPECT_EQ(r.std_err, std::string(900000, 'e') + "\n");
}

TEST_F(Spawn, OutputBeyondTheLimitKillsTheChild) {
  const SpawnResult r = run_sh(logger, "exec yes");
  EXPECT_EQ(r.std_out.size(), SpawnWorkProcess::kOutputLimit);
  EXPECT_EQ(r.status, SpawnStatus::Failed);
  EXPECT_EQ(r.exit_code, SIGKILL);
  EXPECT_TRUE(logger.contains("wrote more than 1048576 bytes"));
}

TEST_F(Spawn, StopAllAbortsConcurrentSpawns) {
  SpawnWorkProcess spawner("/bin/sh", logger);
  SpawnResult results[2];
  std::thread a([&] { results[0] = spawner.spawn({"-c", "sleep 30"}, 60s); });
  std::thread b([&] { results[1] = spawner.spawn({"-c", "sleep 30"}, 60s); });
  ASSERT_TRUE(vesk::test::eventually([&] { return logger.count("Process launched, pid=") == 2; }));
  const auto start = std::chrono::steady_clock::now();
  spawner.stopAll();
  a.join();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(results[0].status, SpawnStatus::Aborted);
  EXPECT_EQ(results[1].status, SpawnStatus::Aborted);
  EXPECT_TRUE(logger.contains("stopAll(): terminating 2 active spawn(s)"));
  EXPECT_EQ(logger.count("was aborted by stopAll() after"), 2u);

  // A stopping object still reaps what it launches and answers Aborted.
  const SpawnResult later = spawner.spawn({"-c", "exit 0"}, 1s);
  EXPECT_EQ(later.status, SpawnStatus::Aborted);
}

TEST_F(Spawn, DestructorWaitsForTheSpawnItStops) {
  SpawnResult result;
  std::thread t;
  {
    SpawnWorkProcess spawner("/bin/sh", logger);
    t = std::thread([&] { result = spawner.spawn({"-c", "sleep 30"}, 60s); });
    ASSERT_TRUE(vesk::test::eventually([&] { return logger.contains("Process launched"); }));
  }
  t.join();
  EXPECT_EQ(result.status, SpawnStatus::Aborted);
}

TEST_F(Spawn, FindsBareNamesOnPathOnly) {
  SpawnWorkProcess sh("sh", logger);
  const SpawnResult found = sh.spawn({"-c", "echo $0"}, 5s);
  EXPECT_EQ(found.status, SpawnStatus::Success);
  EXPECT_NE(found.std_out.find("/sh"), std::string::npos);

  RecordingLogger missing_log;
  SpawnWorkProcess missing("vesk-no-such-program", missing_log);
  const SpawnResult r = missing.spawn({}, 5s);
  EXPECT_EQ(r.status, SpawnStatus::NotFound);
  EXPECT_TRUE(missing_log.contains("Command not found in PATH: vesk-no-such-program"));
  EXPECT_FALSE(missing_log.contains("Spawning process"));
}

TEST_F(Spawn, LaunchFailureCarriesItsDescription) {
  vesk::test::TempDir dir;
  // Executable but not a program: exec refuses it.
  const std::string garbage = dir.file("garbage");
  vesk::test::write_file(garbage, "\x7f\x01\x02\x03 not a program");
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  for (const std::string& path : {garbage, dir.file("absent")}) {
    SpawnWorkProcess spawner(path, logger);
    const SpawnResult r = spawner.spawn({}, 5s);
    EXPECT_EQ(r.status, SpawnStatus::Failed) << path;
    EXPECT_FALSE(r.exit_code.has_value()) << path;
    EXPECT_FALSE(r.std_err.empty()) << path;
  }
  EXPECT_EQ(logger.count("Failed to launch process '"), 2u);
}

TEST_F(Spawn, ChildGetsOnlyItsStandardDescriptors) {
  vesk::test::TempDir dir;
  const int leaked = ::open(dir.file("held").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const SpawnResult r = run_sh(logger, "ls /proc/self/fd");
  ::close(leaked);
  EXPECT_EQ(r.status, SpawnStatus::Success);
  // 0, 1, 2 and the directory ls reads.
  EXPECT_EQ(r.std_out, "0\n1\n2\n3\n");
}

}  // namespace
