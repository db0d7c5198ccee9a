#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include "test_support.h"

namespace {

using vesk::test::run_command;
using vesk::test::TempDir;

TEST(LogProgram, ThreadsAcrossRotationsLeaveOnlyWholeLines) {
  TempDir dir;
  std::string path = dir.file("vesk-clientd.log");
  std::string out;
  // More than three files' worth at the soft limit below, so even a machine that lets every file
  // grow to it still rotates at least three times.
  ASSERT_EQ(run_command(std::string(VESK_LOG_STRESS) + " " + path + " 16000000", &out), 0) << out;
  EXPECT_EQ(out, "done\n");

  std::regex whole(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[VDIWE]\]\[.{8}\]\[worker {29}:    \d\]\[acct:user\]\[:\]\[U:tunnel-1\] t=\d i=\d+ p{180} end$)");
  int files = 0;
  long lines = 0;
  for (int i = 0; i <= 10; i++) {
    std::string name = i == 0 ? path : path + "." + std::to_string(i);
    struct stat st;
    if (stat(name.c_str(), &st) != 0) continue;
    files++;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    // The limit is soft: lines keep landing while one thread rotates, and on a loaded machine
    // that thread may be descheduled for a while; a file still never grows far past it.
    EXPECT_LT(st.st_size, 4 * 1048576) << name;
    std::ifstream in(name);
    std::string line;
    while (std::getline(in, line)) {
      lines++;
      ASSERT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
    }
  }
  // Several rotations: the live file and at least three numbered ones.
  EXPECT_GE(files, 4);
  EXPECT_GT(lines, 1000);
}

TEST(LogProgram, UnwritableLogPathPrintsTheErrorAndGoesOn) {
  std::string out;
  ASSERT_EQ(run_command(std::string(VESK_LOG_STRESS) + " /nonexistent-dir/x.log 1000", &out), 0);
  EXPECT_EQ(out,
            "\x1b[31m****** ERROR- cant create log file \"/nonexistent-dir/x.log\" (errno 2) "
            "******\n\x1b[0mdone\n");
}

}  // namespace
