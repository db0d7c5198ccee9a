#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "test_support.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-unique.h"

namespace file_utils_test {

using vesk::test::read_file;
using vesk::test::TempDir;

TEST(FileUtils, EnsureDir) {
  TempDir tmp;
  EXPECT_EQ(ensure_dir(tmp.path().c_str(), 0700), 0);
  EXPECT_EQ(ensure_dir(tmp.file("new").c_str(), 0750), 0);
  struct stat st {};
  ASSERT_EQ(stat(tmp.file("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ensure_dir(tmp.file("new").c_str(), 0750), 0);
  vesk::test::write_file(tmp.file("plain"), "x");
  EXPECT_EQ(ensure_dir(tmp.file("plain").c_str(), 0700), -ENOTDIR);
  EXPECT_EQ(ensure_dir("", 0700), -EINVAL);
  EXPECT_EQ(ensure_dir(nullptr, 0700), -EINVAL);
  EXPECT_EQ(ensure_dir(tmp.file("a/b").c_str(), 0700), -ENOENT);
  EXPECT_EQ(ensure_dir(tmp.file("plain/b").c_str(), 0700), -ENOTDIR);
  EXPECT_TRUE(file_exists(tmp.file("plain").c_str()));
  EXPECT_TRUE(file_exists(tmp.path().c_str()));
  EXPECT_FALSE(file_exists(tmp.file("nothing").c_str()));
  EXPECT_FALSE(file_exists(nullptr));
}

TEST(FileUtils, WriteReadAndCopy) {
  TempDir tmp;
  std::string data("line one\n\0binary", 16);
  EXPECT_EQ(write_file(tmp.file("a").c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(read_file(tmp.file("a")), data);
  // An empty buffer gives an empty file and success.
  EXPECT_EQ(write_file(tmp.file("empty").c_str(), "", 0), 0);
  EXPECT_EQ(read_file(tmp.file("empty")), "");
  EXPECT_EQ(write_file(tmp.file("no/such").c_str(), "x", 1), -ENOENT);

  char* buffer = reinterpret_cast<char*>(1);
  size_t length = 9;
  ASSERT_EQ(read_whole_file(tmp.file("a").c_str(), &buffer, &length), 0);
  vesk::malloc_ptr<char> content(buffer);
  EXPECT_EQ(std::string(buffer, length), data);
  EXPECT_EQ(buffer[length], '\0');
  ASSERT_EQ(read_whole_file(tmp.file("empty").c_str(), &buffer, &length), 0);
  vesk::malloc_ptr<char> empty_content(buffer);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], '\0');
  buffer = reinterpret_cast<char*>(1);
  length = 9;
  EXPECT_EQ(read_whole_file(tmp.file("missing").c_str(), &buffer, &length), -ENOENT);
  // A directory is no file to read (it opens, and would seek to an impossible size).
  EXPECT_EQ(read_whole_file(tmp.path().c_str(), &buffer, &length), -EISDIR);
  // A FIFO without a writer is refused at once, not waited on.
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(tmp.file("fifo").c_str(), &buffer, &length), -EINVAL);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(read_whole_file(tmp.file("a").c_str(), nullptr, &length), -EINVAL);
  EXPECT_EQ(read_whole_file(tmp.file("a").c_str(), &buffer, nullptr), -EINVAL);

  // Several 1024-byte blocks and a partial one.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>(i % 251);
  vesk::test::write_file(tmp.file("big"), big);
  EXPECT_EQ(copy_file(tmp.file("big").c_str(), tmp.file("copy").c_str()), 0);
  EXPECT_EQ(read_file(tmp.file("copy")), big);
  EXPECT_EQ(copy_file(tmp.file("missing").c_str(), tmp.file("c2").c_str()), -ENOENT);
  EXPECT_FALSE(file_exists(tmp.file("c2").c_str()));
  EXPECT_EQ(copy_file(tmp.file("big").c_str(), tmp.file("no/c3").c_str()), -ENOENT);
}

TEST(FileUtils, FullDeviceIsReportedByWriteAndCopy) {
  // /dev/full takes the open and fails every flush with ENOSPC.
  EXPECT_EQ(write_file("/dev/full", "abc", 3), -ENOSPC);
  TempDir tmp;
  vesk::test::write_file(tmp.file("src"), "some text");
  EXPECT_EQ(copy_file(tmp.file("src").c_str(), "/dev/full"), -ENOSPC);
}

TEST(FileUtils, FileOlderThanMinutes) {
  TempDir tmp;
  std::string path = tmp.file("cache.json");
  vesk::test::write_file(path, "{}");
  auto set_age = [&](long seconds) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  };
  bool older = true;
  // Just written: fresh, also in the tick after a second begins, where a coarse clock still
  // reads the second before the file's time. Rewrites across a second's start hit that tick.
  const std::time_t first = std::time(nullptr);
  for (int i = 0; i < 100000 && std::time(nullptr) <= first + 1; ++i) {
    vesk::test::write_file(path, "{}");
    ASSERT_EQ(file_older_than_minutes(path.c_str(), 0, &older), 0) << "rewrite " << i;
    ASSERT_FALSE(older);
  }
  set_age(1);
  EXPECT_EQ(file_older_than_minutes(path.c_str(), 1, &older), 0);
  EXPECT_FALSE(older);
  set_age(2);
  EXPECT_EQ(file_older_than_minutes(path.c_str(), 0, &older), 0);
  EXPECT_TRUE(older);
  set_age(10 * 60 - 5);
  EXPECT_EQ(file_older_than_minutes(path.c_str(), 10, &older), 0);
  EXPECT_FALSE(older);
  set_age(10 * 60 + 5);
  EXPECT_EQ(file_older_than_minutes(path.c_str(), 10, &older), 0);
  EXPECT_TRUE(older);
  older = false;
  set_age(-3600);
  EXPECT_EQ(file_older_than_minutes(path.c_str(), 10, &older), 1);
  EXPECT_FALSE(older);
  EXPECT_EQ(file_older_than_minutes(tmp.file("none").c_str(), 10, &older), ENOENT);
}

TEST(FileUtils, FileExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/a.tar.gz", ".gz"},
      {"report.txt", ".txt"},
      {"dir.d\\file", ""},
      {"dir.d/file", ""},
      {".profile", ""},
      {"/home/u/.profile", ""},
      {"name.", ""},
      {"/etc/", ""},
      {"a\\b.c", ".c"},
      {"", ""},
  };
  for (const auto& [path, extension] : cases) {
    EXPECT_STREQ(get_file_extension(path), extension) << path;
  }
  EXPECT_STREQ(get_file_extension(nullptr), "");
  const char* path = "x/y.log";
  EXPECT_EQ(get_file_extension(path), path + 3);
}

TEST(FileUtilsUrlDecode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b+c", "a b c"}, {"100%", "100%"}, {"x%4", "x%4"},
      {"%zz", "%zz"},       {"%2b", "+"},     {"%2B%2f", "+/"},
      {"%", "%"},           {"", ""},         {"%e2%82%AC", "\xe2\x82\xac"},
      {"%%41", "%A"},       {"a%4g", "a%4g"},
  };
  for (const auto& [source, decoded] : cases) {
    std::string out(source.size() + 1, '#');
    EXPECT_EQ(url_decode(out.data(), source.data(), source.size()), 0) << source;
    EXPECT_STREQ(out.c_str(), decoded.c_str()) << source;
  }
  // Only the given length is read: the rest of the text is not part of the value.
  char out[8];
  EXPECT_EQ(url_decode(out, "ab%41cd", 4), 0);
  EXPECT_STREQ(out, "ab%4");
}

// A value cut short at a NUL would be checked as one text and used as another.
TEST(FileUtilsUrlDecode, RefusesNulBytes) {
  const std::string cases[] = {"name%00.txt", "%00", std::string("a\0b", 3), "ok%2e%00"};
  for (const auto& source : cases) {
    std::string out(source.size() + 1, '#');
    EXPECT_EQ(url_decode(out.data(), source.data(), source.size()), -EINVAL) << source;
    EXPECT_EQ(out[0], '\0') << source;
  }
}

TEST(FileUtilsStatusTexts, Formats) {
  char buf[32];
  const std::pair<int64_t, const char*> durations[] = {{3725, "01:02:05"},
                                                       {360000, "100:00:00"},
                                                       {-5, "00:00:00"},
                                                       {0, "00:00:00"},
                                                       {59, "00:00:59"}};
  for (const auto& [seconds, text] : durations) {
    format_duration_hms(buf, sizeof(buf), seconds);
    EXPECT_STREQ(buf, text) << seconds;
  }
  format_megabytes(buf, sizeof(buf), 1572864);
  EXPECT_STREQ(buf, "1.5Mb");
  format_megabytes(buf, sizeof(buf), 1000000);
  EXPECT_STREQ(buf, "1.0Mb");
  format_counters5(buf, sizeof(buf), 1, 22, 333, 0, 4294967295u);
  EXPECT_STREQ(buf, "1/22/333/0/4294967295");
  // Cut to the buffer and always terminated; a null buffer or zero size writes nothing.
  char small[6];
  format_counters5(small, sizeof(small), 100, 200, 300, 400, 500);
  EXPECT_STREQ(small, "100/2");
  std::memset(small, '#', sizeof(small));
  format_duration_hms(small, 0, 5);
  format_megabytes(nullptr, 10, 5);
  EXPECT_EQ(small[0], '#');

  EXPECT_EQ(time_diff_or_zero(5, 7), 0u);
  EXPECT_EQ(time_diff_or_zero(7, 5), 2u);
  EXPECT_EQ(time_diff_or_zero(UINT64_MAX, 0), UINT64_MAX);
}

// Cut points against the byte-level rule: the limit includes the three bytes of the ellipsis,
// and no character is split.
TEST(FileUtilsStatusTexts, TruncateUtf8WithEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(300, 'a'), 256, std::string(253, 'a') + ellipsis},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(257, 'a'), 256, std::string(253, 'a') + ellipsis},
      {"", 0, ""},
      {"abc", 3, "abc"},
      // "ab" + euro is 5 bytes; with room for 3 the euro would straddle the cut.
      {"ab" + euro + "cd", 6, "ab" + ellipsis},
      {"ab" + euro + "cd", 7, "ab" + euro + "cd"},
      {euro + euro + euro, 8, euro + ellipsis},
      {smile + smile, 7, smile + ellipsis},
      {smile + smile, 6, ellipsis},
      {smile + "x" + smile, 8, smile + "x" + ellipsis},
      // A limit with no room for the ellipsis keeps only whole characters within it.
      {"abcdef", 2, "ab"},
      {euro + "x", 2, ""},
  };
  for (const auto& c : cases) {
    std::string out = truncate_utf8_with_ellipsis(c.text.data(), c.text.size(), c.limit);
    EXPECT_EQ(out, c.expected) << c.text.size() << " bytes, limit " << c.limit;
    EXPECT_LE(out.size(), c.limit);
  }
  EXPECT_EQ(truncate_utf8_with_ellipsis(nullptr, 5, 3), "");
  // A title of 4096 three-byte characters cut to 4096 bytes: 1364 characters and the ellipsis.
  std::string body;
  for (int i = 0; i < 4096; ++i) body += euro;
  std::string cut = truncate_utf8_with_ellipsis(body.data(), body.size(), 4096);
  EXPECT_EQ(cut.size(), 1364u * 3 + 3);
  EXPECT_EQ(cut.substr(cut.size() - 3), ellipsis);
}

}  // namespace file_utils_test
