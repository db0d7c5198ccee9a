/*
 * Checks that copy_bounded and append_format never leave their buffer: both cut long text and end
 * it with a zero byte, and the '#' fill shows which bytes a call left alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/base/vesk_text.h"

namespace text_test {

TEST(TextHelpers, CopyBoundedCutsAndTerminates) {
  char out[8];
  std::memset(out, '#', sizeof(out));
  copy_bounded(out, 1, "abc", 3);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], '#');
  copy_bounded(out, sizeof(out), "abc", 3);
  EXPECT_STREQ(out, "abc");
  copy_bounded(out, sizeof(out), "abcdefghij", 10);
  EXPECT_STREQ(out, "abcdefg");
}

TEST(TextHelpers, AppendFormatSaturatesAtTheEnd) {
  char buf[10];
  std::memset(buf, '#', sizeof(buf));
  char* end = buf + sizeof(buf);
  char* pos = append_format(buf, end, "%s", "abc");
  EXPECT_EQ(pos, buf + 3);
  pos = append_format(pos, end, "%d", 42);
  EXPECT_EQ(pos, buf + 5);
  EXPECT_STREQ(buf, "abc42");

  std::memset(buf, '#', sizeof(buf));
  // Nine characters and the terminator fill the ten bytes. The returned position is end, one past
  // the buffer, so further calls from there must write nothing.
  pos = append_format(buf, end, "%s", "01234567890123456789");
  EXPECT_EQ(pos, end);
  EXPECT_EQ(std::string(buf), "012345678");
  EXPECT_EQ(append_format(pos, end, "%s", "more"), end);
  EXPECT_EQ(std::string(buf), "012345678");
  EXPECT_EQ(append_format(end + 0, end, "x"), end);
}

}  // namespace text_test
