#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dem-common.h"

namespace {

using vesk::dem::normalizeMacAddress;

TEST(NormalizeMacAddress, OneFormInAndOut) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {"00:1a:2B:3c:4D:5e", "00:1a:2b:3c:4d:5e"},
      {"00:00:00:00:00:01", "00:00:00:00:00:01"},
      {"aa:bb-cc:dd:ee:ff", std::nullopt},  // separators must all be the first one
      {"aa-bb-cc-dd-ee:ff", std::nullopt},
      {"00:00:00:00:00:00", std::nullopt},  // the all-zero address is none
      {"00-00-00-00-00-00", std::nullopt},
      {"aa:bb:cc:dd:ee:f", std::nullopt},  // 16 characters
      {"aa:bb:cc:dd:ee:ff0", std::nullopt},
      {"aa:bb:cc:dd:ee:fg", std::nullopt},  // not a hexadecimal digit
      {"aa.bb.cc.dd.ee.ff", std::nullopt},
      {"aabb:ccdd:eeff:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeMacAddress(c.text), c.expected) << c.text;
  }
  // A NUL inside the text is a character like any other non-digit.
  EXPECT_EQ(normalizeMacAddress(std::string("aa:bb:cc:dd:ee:f\0", 17)), std::nullopt);
}

TEST(ExecutablePath, IsThisProgram) {
  const std::filesystem::path path = vesk::dem::executablePath();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "vesk_dem_common_tests");
}

}  // namespace
