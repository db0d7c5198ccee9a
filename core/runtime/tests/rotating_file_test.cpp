/*
 * Checks the size-limited log file and the bounded formatter against real files in a temporary
 * directory. Each rotation test prepares the files on disk, opens the log with a size limit and a
 * number of old files to keep, writes or rotates, and then reads back which text ended up under
 * which name. The log is closed before the content written through it is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "platform/posix/vesk_os_posix.h"
#include "test_support.h"

namespace {

using vesk::test::read_file;
using vesk::test::TempDir;
using vesk::test::write_file;

// log_file_write takes a va_list, so this wraps the variable arguments; the attribute lets the
// compiler check them against the format. The 4 is the length of the prefix.
__attribute__((format(printf, 2, 3))) ssize_t write_line(rotating_log_file* file, const char* fmt,
                                                         ...) {
  va_list ap;
  va_start(ap, fmt);
  ssize_t n = log_file_write(file, "[p] ", 4, fmt, ap);
  va_end(ap);
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(RotatingFile, OpenRefusesBadArgumentsAndCreatesPrivateFiles) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(log_file_open(nullptr, 10, 1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(log_file_open(dir.file("a").c_str(), 0, 1), nullptr);
  EXPECT_EQ(log_file_open(dir.file("a").c_str(), 10, 0), nullptr);
  EXPECT_EQ(log_file_open(dir.file("missing/a").c_str(), 10, 1), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // With no umask in force, the 0640 seen below can only come from the open itself. The old mask
  // is put back at once.
  mode_t old = umask(0);
  rotating_log_file* file = log_file_open(dir.file("a.log").c_str(), 1024, 2);
  umask(old);
  ASSERT_NE(file, nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir.file("a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(file->rotated_names.back(), dir.file("a.log.2"));
  EXPECT_EQ(log_file_close(file), 0);
}

TEST(RotatingFile, LongMessagesAreWrittenWhole) {
  TempDir dir;
  rotating_log_file* file = log_file_open(dir.file("l.log").c_str(), 1 << 20, 2);
  ASSERT_NE(file, nullptr);
  // With its terminator the first text fills 2048 bytes exactly and the second needs one more. The
  // three together, about 104 KB, stay well under the 1 MB limit, so no rotation splits them.
  std::string on_stack(2047, 'a');
  std::string on_heap(2048, 'b');
  std::string huge(100000, 'c');
  EXPECT_GT(write_line(file, "%s", on_stack.c_str()), 2047);
  EXPECT_GT(write_line(file, "%s", on_heap.c_str()), 2048);
  EXPECT_GT(write_line(file, "%s", huge.c_str()), 100000);
  log_file_close(file);
  std::string content = read_file(dir.file("l.log"));
  EXPECT_NE(content.find("[p] " + on_stack + "\n"), std::string::npos);
  EXPECT_NE(content.find("[p] " + on_heap + "\n"), std::string::npos);
  EXPECT_NE(content.find("[p] " + huge + "\n"), std::string::npos);
}

TEST(RotatingFile, RotationShiftsNumberedFilesAndToleratesGaps) {
  TempDir dir;
  std::string path = dir.file("r.log");
  for (int i = 1; i <= 10; i++) {
    if (i == 4) continue;  // a missing intermediate file does not fail the rotation
    write_file(path + "." + std::to_string(i), "old" + std::to_string(i));
  }
  write_file(path, "live");
  rotating_log_file* file = log_file_open(path.c_str(), 1 << 20, 10);
  ASSERT_NE(file, nullptr);
  // Each file moves up one number and old10 is dropped, as old9 takes its place. Since old5 moves
  // to 6 and there is no old4, number 5 stays empty.
  ASSERT_EQ(log_file_rotate(file), 0);
  EXPECT_EQ(read_file(path + ".1"), "live");
  EXPECT_EQ(read_file(path + ".2"), "old1");
  EXPECT_EQ(read_file(path + ".10"), "old9");
  EXPECT_FALSE(exists(path + ".5"));  // old4 was missing, so nothing moved to 5
  EXPECT_EQ(read_file(path), "");
  write_line(file, "fresh");
  log_file_close(file);
  EXPECT_NE(read_file(path).find("[p] fresh"), std::string::npos);
}

TEST(RotatingFile, FileAlreadyOverTheLimitRotatesOnFirstWrite) {
  TempDir dir;
  std::string path = dir.file("big.log");
  write_file(path, std::string(5000, 'x'));
  rotating_log_file* file = log_file_open(path.c_str(), 4096, 3);
  ASSERT_NE(file, nullptr);
  // The limit acts after the write: this line still joins the 5000 old bytes, which then move to
  // .1, and the next line starts the new file.
  write_line(file, "first");
  write_line(file, "second");
  log_file_close(file);
  EXPECT_TRUE(read_file(path + ".1").starts_with(std::string(5000, 'x')));
  EXPECT_NE(read_file(path + ".1").find("first"), std::string::npos);
  EXPECT_NE(read_file(path).find("second"), std::string::npos);
}

TEST(RotatingFile, FailedRotationTruncatesTheLiveFile) {
  TempDir dir;
  std::string path = dir.file("t.log");
  rotating_log_file* file = log_file_open(path.c_str(), 100, 1);
  ASSERT_NE(file, nullptr);
  // path.1 is a non-empty directory: the rename onto it fails, so the live file is cut to 0.
  ASSERT_EQ(mkdir((path + ".1").c_str(), 0700), 0);
  write_file(path + ".1/keep", "k");
  // These 200 characters pass the limit of 100 and set off the rotation that cannot succeed.
  write_line(file, "%s", std::string(200, 'y').c_str());
  write_line(file, "after");
  log_file_close(file);
  std::string live = read_file(path);
  EXPECT_LT(live.size(), 100u);
  EXPECT_NE(live.find("after"), std::string::npos);
}

TEST(FormatBounded, CountsStoredCharactersOnly) {
  char buf[8];
  EXPECT_EQ(format_bounded(buf, sizeof(buf), "%s", "abc"), 3u);
  // snprintf would return 11 here; this returns the 7 characters that fit beside the terminator.
  EXPECT_EQ(format_bounded(buf, sizeof(buf), "%s", "abcdefghijk"), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(format_bounded(buf, 0, "%s", "abc"), 0u);
  EXPECT_EQ(format_bounded(nullptr, 8, "%s", "abc"), 0u);
}

}  // namespace
