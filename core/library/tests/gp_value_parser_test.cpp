// Remote-parameter selection: the variant chosen for each key set, malformed keys, buckets and
// conversions.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "GPValueParser.h"
#include "recording_logger.h"

namespace gp_test {

using Map = GPValueParser::PropertyMap;

// Fixes the client the selection tables assume: Linux, version 5.4.1, user 1000. Changing any of
// these shifts which variants apply, so the expected values below would have to be worked out
// again.
struct Fixture {
  std::shared_ptr<vesk::test::RecordingLogger> log = std::make_shared<vesk::test::RecordingLogger>();
  GPValueParser linux_parser() {
    return GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u,
                         vesk::test::forward_to(log));
  }
};

TEST(GPValueParserSelect, MostSpecificApplicableVariantWins) {
  const struct {
    Map map;
    const char* expected;  // null: nothing applies
  } cases[] = {
      {{{"x", "1"}, {"x.linux", "2"}}, "2"},
      {{{"x", "1"}, {"x.linux", "2"}, {"x.linux-5.3", "3"}}, "3"},
      {{{"x", "1"}, {"x.linux", "2"}, {"x.linux-5.3", "3"}, {"x.linux-5.5", "4"}}, "3"},
      {{{"x", "1"},
        {"x.linux", "2"},
        {"x.linux-5.3", "3"},
        {"x.linux-5.5", "4"},
        {"x.linux-5.4", "5"}},
       "5"},
      {{{"x.LINUX", "6"}}, "6"},
      {{{"x", "1"}, {"x.mac", "7"}}, "1"},
      {{{"x", "1"}, {"x.5.3", "8"}}, "1"},
      {{{"x.linux", "2"}, {"x.linux-100p", "9"}}, "2"},
      {{{"x.linux-0p", "9"}}, nullptr},
      {{{"x", "1"}, {"x.win-linux", "10"}}, "1"},
      {{{"x", "1"}, {"x.-linux", "11"}}, "1"},
      {{{"x", "1"}, {"x.linux--5.4", "12"}}, "1"},
      {{{"x", "1"}, {"x.linux-", "13"}}, "13"},
      {{{"x", "1"}, {"x.101p", "14"}}, "1"},
      {{{"x", "1"}, {"x.linux-5.4abc", "15"}, {"x.linux-5.3", "3"}}, "15"},
      {{{"xy.linux", "16"}, {"x-linux", "17"}}, nullptr},
      {{{"x", "1"}, {"x.", "18"}}, "1"},  // "x." means no qualifier: a tie kept by order
      {{{"x.linux-5", "19"}}, nullptr},   // "5" is no version: unrecognised token
      {{{"x.linux-5.4.1.9", "20"}, {"x.linux-5.4.2", "21"}}, "20"},  // 5.4.2 is above 5.4.1
  };
  for (const auto& c : cases) {
    Fixture f;
    GPValueParser parser = f.linux_parser();
    std::optional<std::string> value = parser.getValue("x", c.map);
    std::string keys;
    for (const auto& [key, v] : c.map) keys += key + " ";
    if (c.expected == nullptr) {
      EXPECT_FALSE(value.has_value()) << keys;
    } else {
      ASSERT_TRUE(value.has_value()) << keys;
      EXPECT_EQ(*value, c.expected) << keys;
    }
  }
}

TEST(GPValueParserSelect, MalformedKeysAreNamedInWarnings) {
  // Each row is one key paired with one message. x.101p has two rows because it logs twice: first
  // that the trailing p makes no valid percentage, then that the token is no OS or version either.
  const struct {
    const char* key;
    const char* warning;
  } cases[] = {
      {"x.5.3", "GPValueParser: version without OS in key 'x.5.3'; key will be ignored"},
      {"x.win-linux",
       "GPValueParser: duplicate OS token in key 'x.win-linux'; key will be ignored"},
      {"x.-linux", "GPValueParser: empty token in key 'x.-linux'; key will be ignored"},
      {"x.linux--5.4", "GPValueParser: empty token in key 'x.linux--5.4'; key will be ignored"},
      {"x.10p-20p", "GPValueParser: duplicate pct token in key 'x.10p-20p'; key will be ignored"},
      {"x.linux-5.3-5.4",
       "GPValueParser: duplicate version token in key 'x.linux-5.3-5.4'; key will be ignored"},
      {"x.101p",
       "GPValueParser: token '101p' in key 'x.101p' ends with 'p' but is not a valid percentage; "
       "treating as OS/version token"},
      {"x.101p", "GPValueParser: unrecognised token '101p' in key 'x.101p'; key will be ignored"},
  };
  for (const auto& c : cases) {
    // A new log for each row, so a warning from an earlier key cannot satisfy a later check.
    Fixture f;
    GPValueParser parser = f.linux_parser();
    EXPECT_FALSE(parser.getValue("x", {{c.key, "v"}}).has_value()) << c.key;
    EXPECT_TRUE(f.log->contains(c.warning)) << c.key;
  }
}

TEST(GPValueParserSelect, TieKeepsTheFirstKeyWithAWarning) {
  Fixture f;
  GPValueParser parser = f.linux_parser();
  // User 1000 is inside 100p whatever the bucket, so both keys apply with equal rank. The first
  // one stays, and the warning has to name both keys and the one kept.
  EXPECT_EQ(parser.getValue("x", {{"x.linux", "a"}, {"x.linux-100p", "b"}}), "a");
  EXPECT_TRUE(f.log->contains(
      "GPValueParser: tie between equally-specific GP keys 'x.linux' and 'x.linux-100p' for base "
      "name 'x'; keeping 'x.linux'"));
}

TEST(GPValueParserSelect, WithoutContextQualifiersDoNotRestrictOrDoNotApply) {
  auto log = std::make_shared<vesk::test::RecordingLogger>();
  GPValueParser no_os(std::nullopt, vesk::test::forward_to(log));
  EXPECT_TRUE(log->contains("GPValueParser: initialized without OS context, user_id=none"));
  // An OS qualifier differs from the other two: without a known OS, x.linux does not apply at all
  // and the plain key is used.
  EXPECT_EQ(no_os.getValue("x", {{"x", "1"}, {"x.linux", "2"}}), "1");
  // No user id: a percentage does not restrict.
  EXPECT_EQ(no_os.getValue("x", {{"x.10p", "3"}}), "3");
  // No client version: a version does not restrict.
  GPValueParser no_version(GPValueParser::OS_LINUX, nullptr, 7u, nullptr);
  // 99.0 is far above any version used here, so the key can only win because the missing client
  // version switches the comparison off.
  EXPECT_EQ(no_version.getValue("x", {{"x.linux-99.0", "4"}}), "4");
}

TEST(GPValueParserBuckets, AgreeWithThePlatformStringHash) {
  // The bucket is std::hash of "base:user" modulo 100, for example of "x:1000". A different
  // separator, number format or hash would move users to other buckets and so change who gets a
  // percentage variant. The largest user id checks that it is written as an unsigned number.
  for (uint32_t user : {0u, 1u, 1000u, 123456u, 4294967295u}) {
    for (const char* base : {"x", "vpn_client_sa_pop_selection_enabled", "abcdefgh"}) {
      const std::string text = std::string(base) + ":" + std::to_string(user);
      EXPECT_EQ(GPValueParser::percentageBucket(base, user), std::hash<std::string>{}(text) % 100)
          << text;
    }
  }
}

TEST(GPValueParserBuckets, PercentageAppliesBelowTheBucket) {
  // The bucket lies in 0 to 99, so bucket + 1 is at most 100 and still a valid percentage. The
  // comparison is strict: a user in bucket 37 is outside 37p and inside 38p. That is why 0p admits
  // nobody and 100p everybody.
  const uint32_t bucket = GPValueParser::percentageBucket("x", 1000);
  GPValueParser parser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr);
  const std::string at = std::to_string(bucket) + "p";
  const std::string above = std::to_string(bucket + 1) + "p";
  EXPECT_FALSE(parser.getValue("x", {{"x." + at, "1"}}).has_value());
  EXPECT_EQ(parser.getValue("x", {{"x." + above, "1"}}), "1");
}

TEST(GPValueParserConvert, BoolAndNumbers) {
  Fixture f;
  GPValueParser parser = f.linux_parser();
  EXPECT_EQ(parser.getValueAsBool("x", {{"x", "True"}}), true);
  EXPECT_EQ(parser.getValueAsBool("x", {{"x", "0"}}), false);
  // Text that is no known boolean gives no value rather than false, so a caller can tell a bad
  // setting from one that is switched off.
  EXPECT_FALSE(parser.getValueAsBool("x", {{"x", "yes"}}).has_value());
  EXPECT_TRUE(f.log->contains("GPValueParser: cannot convert value 'yes' to bool for GP 'x'"));
  // The whole text must convert and fit the requested type. 2147483648 is one above the int32_t
  // maximum, while its negative is exactly the minimum. A trailing blank, a lone minus sign and
  // empty text are refused, and -1 does not wrap around to a large uint32_t.
  EXPECT_EQ(parser.getValueAsNumeric<int32_t>("x", {{"x", "-12"}}), -12);
  EXPECT_EQ(parser.getValueAsNumeric<int32_t>("x", {{"x", "-2147483648"}}), INT32_MIN);
  EXPECT_FALSE(parser.getValueAsNumeric<int32_t>("x", {{"x", "2147483648"}}).has_value());
  EXPECT_FALSE(parser.getValueAsNumeric<int32_t>("x", {{"x", "12 "}}).has_value());
  EXPECT_TRUE(f.log->contains("GPValueParser: cannot convert value '12 ' to numeric for GP 'x'"));
  EXPECT_FALSE(parser.getValueAsNumeric<int32_t>("x", {{"x", "-"}}).has_value());
  EXPECT_FALSE(parser.getValueAsNumeric<uint32_t>("x", {{"x", "-1"}}).has_value());
  EXPECT_EQ(parser.getValueAsNumeric<uint32_t>("x", {{"x", "4294967295"}}), 4294967295u);
  EXPECT_FALSE(parser.getValueAsNumeric<uint32_t>("x", {{"x", "4294967296"}}).has_value());
  EXPECT_FALSE(parser.getValueAsNumeric<uint32_t>("x", {{"x", ""}}).has_value());
}

TEST(GPValueParserVersion, ParsingRules) {
  // The inner catch checks the message and throws again. Without the rethrow EXPECT_THROW would
  // see no exception and fail.
  EXPECT_THROW(
      {
        try {
          GPValueParser(GPValueParser::OS_LINUX, "5", std::nullopt, nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "GPValueParser: invalid version string '5'");
          throw;
        }
      },
      std::invalid_argument);
  // Parsing stops at the first component it cannot read and keeps those before it: "5..4" yields
  // only 5, and 4294967296 overflows uint32_t, so "1.4294967296.3" yields only 1. A fifth
  // component is dropped. Fewer than two components make the version invalid.
  const struct {
    const char* text;
    uint32_t count;
    uint32_t c[4];
  } cases[] = {
      {"5.4.3.2.1", 4, {5, 4, 3, 2}},      {"5.4abc", 2, {5, 4, 0, 0}},
      {"5..4", 1, {5, 0, 0, 0}},           {".5.4", 0, {0, 0, 0, 0}},
      {"1.4294967296.3", 1, {1, 0, 0, 0}}, {"1.4294967295", 2, {1, 4294967295u, 0, 0}},
  };
  for (const auto& c : cases) {
    GPValueParser::Version v = GPValueParser::parseVersion(c.text);
    EXPECT_EQ(v.count, c.count) << c.text;
    EXPECT_EQ(v.valid, c.count >= 2) << c.text;
    for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(v.components[i], c.c[i]) << c.text;
  }
  auto log = std::make_shared<vesk::test::RecordingLogger>();
  // The message repeats the version text as it was given, including the fifth component that
  // parsing drops.
  GPValueParser parser(GPValueParser::OS_LINUX, "5.4.3.2.1", 42u,
                       vesk::test::forward_to(log));
  EXPECT_TRUE(
      log->contains("GPValueParser: initialized with os=linux, version=5.4.3.2.1, user_id=42"));
}

}  // namespace gp_test
