/*
 * Checks the runtime helpers for base64, text, time and addresses, mostly with tables of inputs
 * and expected results run through one loop. Where a second implementation is at hand, the results
 * are compared with it: coreutils base64 and date, inet_addr and the system clock. Many rows sit
 * on both sides of a limit, so a change to a range or a parsing rule shows up as a single named
 * case.
 */
#include "rt_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace rt_utils_test {

using namespace vesk::rt;

std::string encode(const std::string& bytes) {
  return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(RtBase64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text) << text;
    EXPECT_EQ(base64DecodeString(text), bytes) << text;
  }
}

TEST(RtBase64, DecodeStopsAtFirstCharacterOutsideTheAlphabet) {
  // Whole bytes are kept from the bits read before the stop. "Y" holds 6 bits and gives nothing,
  // "YQ" holds 12 and gives one byte, "YWJ" holds 18 and gives two. Padding also ends the text, so
  // "YW=Jj" gives only "a", and the URL-style characters - and _ are not accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"YWI=", "ab"},
      {"YWJj\nmore text", "abc"},
      {"Y", ""},
      {"Y W J j", ""},
      {"YWJj-_", "abc"},
      {"YW=Jj", "a"},
      {"YWJ", "ab"},
      {"YQ", "a"},
      {"Zm9vYmFy====", "foobar"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64DecodeString(text), bytes) << text;
  EXPECT_EQ(base64Decode(nullptr, 4), "");
  // The length bounds the read: only the first 4 of the 8 characters are decoded.
  EXPECT_EQ(base64Decode("YWJjYWJj", 4), "abc");
}

// coreutils base64 as the other side, on bytes of every value.
TEST(RtBase64, AgreesWithCoreutils) {
  vesk::test::TempDir tmp;
  std::mt19937 random(7);
  // Sizes 1, 2 and 3 cover two padding characters, one and none.
  for (size_t size : {1u, 2u, 3u, 100u, 1000u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    vesk::test::write_file(tmp.file("in"), data);
    std::string out;
    // With -w0 the tool neither wraps its output nor ends it with a newline, so it can be compared
    // as it is.
    ASSERT_EQ(vesk::test::run_command("base64 -w0 " + tmp.file("in"), &out), 0);
    EXPECT_EQ(encode(data), out) << size;
    EXPECT_EQ(base64DecodeString(out), data) << size;
  }
}

TEST(RtTexts, SplitLikeStrtok) {
  // Delimiters form a set, runs of them count as one, and no empty tokens come out. The explicit
  // length 7 keeps the NUL inside the last input, where splitting stops.
  const std::pair<std::pair<std::string, const char*>, std::vector<std::string>> cases[] = {
      {{"6.0.1", "."}, {"6", "0", "1"}},
      {{"..a..b.", "."}, {"a", "b"}},
      {{"", "."}, {}},
      {{"a,b;c", ",;"}, {"a", "b", "c"}},
      {{"abc", ""}, {"abc"}},
      {{std::string("a.b\0c.d", 7), "."}, {"a", "b"}},
  };
  for (const auto& [input, tokens] : cases) {
    EXPECT_EQ(split(input.first, input.second), tokens) << input.first;
  }
}

TEST(RtTexts, Utf8PrefixNeverEndsInsideACharacter) {
  // Characters end at 1, 2, 4, 7 and 11 bytes. A bound of 10 falls inside the last one, so the
  // prefix goes back to 7; a bound of 6 goes back to 4.
  const std::string text = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // "ab", 2, 3 and 4 bytes
  const struct {
    size_t max;
    size_t length;
  } cases[] = {{100, 11}, {11, 11}, {10, 7}, {8, 7}, {7, 7}, {6, 4},
               {5, 4},    {4, 4},   {3, 2},  {2, 2}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf8PrefixLength(text.data(), text.size(), c.max), c.length) << c.max;
  }
  // A text that was not UTF-8 is cut at the bound when no character begins before it.
  const std::string loose(6, '\x80');
  // Every byte is a continuation byte, so the search for a character's start goes back from 3 to
  // 0.
  EXPECT_EQ(utf8PrefixLength(loose.data(), loose.size(), 3), 0u);
}

TEST(RtTexts, UtcTimes) {
  const char* format = "%Y-%m-%d %H:%M:%S";
  EXPECT_EQ(formatUtcTime(0, format), "1970-01-01 00:00:00.000 UTC");
  EXPECT_EQ(formatUtcTime(1500, format), "1970-01-01 00:00:01.500 UTC");
  // The last three digits are the milliseconds, kept with their leading zero: 042.
  EXPECT_EQ(formatUtcTime(1740837909042ull, format), "2025-03-01 14:05:09.042 UTC");
  EXPECT_EQ(formatTime(1740837909, format), "2025-03-01 14:05:09");
  // Local time zones never apply.
  setenv("TZ", "JST-9", 1);
  // JST-9 means nine hours ahead of UTC, so a conversion to local time would give 09 below. tzset
  // makes the C library take up the changed variable.
  tzset();
  EXPECT_EQ(formatTime(0, "%H"), "00");
  unsetenv("TZ");
  tzset();
  std::string out;
  ASSERT_EQ(vesk::test::run_command("date -u -d @1234567890 '+%F %T'", &out), 0);
  // date ends its output with a newline, so one is added here.
  EXPECT_EQ(formatTime(1234567890, "%F %T") + "\n", out);
}

TEST(RtClocks, UptimeStartsAtZeroAndWallClocksAgree) {
  EXPECT_EQ(uptimeSeconds(), 0);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = nowMs();
  int64_t expected = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  EXPECT_LE(std::abs(ms - expected), 1000);
  // The clocks are read one after the other, and a second may turn between them: 5999 ms gives 5
  // while a reading just after gives 6.
  EXPECT_LE(std::abs(static_cast<int64_t>(nowSeconds()) - ms / 1000), 1);
  EXPECT_GE(uptimeSeconds(), 0);
}

TEST(RtAddresses, PrivateAndUsable) {
  const std::pair<const char*, bool> privates[] = {
      {"10.0.0.1", true},       {"10.255.255.255", true}, {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},    {"172.15.255.255", false},
      {"192.168.1.1", true},    {"192.169.0.1", false},   {"169.254.3.4", true},
      {"8.8.8.8", false},       {"11.0.0.1", false},
  };
  for (const auto& [text, expected] : privates) {
    EXPECT_EQ(isPrivateIpv4(ipv4FromString(text)), expected) << text;
  }
  // 0 is the result for text that is no address, and for null.
  EXPECT_EQ(ipv4FromString("bad"), 0u);
  EXPECT_EQ(ipv4FromString(nullptr), 0u);
  EXPECT_EQ(ipv4FromString("1.2.3.4"), inet_addr("1.2.3.4"));

  // fe80::/10 reaches up to febf, so fec0::1 is the first prefix past it. Loopback ::1 counts as
  // usable.
  const std::pair<const char*, bool> usable[] = {
      {"169.254.1.1", false}, {"0.0.0.0", false}, {"::", false},      {"fe80::1", false},
      {"febf::1", false},     {"fec0::1", true},  {"10.0.0.1", true}, {"2001:db8::1", true},
      {"::1", true},          {"bad", false},
  };
  for (const auto& [text, expected] : usable) {
    EXPECT_EQ(isUsableAddress(sockaddrFromString(text)), expected) << text;
  }
}

TEST(RtAddresses, SockaddrFromString) {
  sockaddr_storage v4 = sockaddrFromString(std::string("192.0.2.7"));
  ASSERT_EQ(v4.ss_family, AF_INET);
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&v4);
  EXPECT_EQ(in4->sin_addr.s_addr, inet_addr("192.0.2.7"));
  EXPECT_EQ(in4->sin_port, 0);

  sockaddr_storage v6 = sockaddrFromString("2001:db8::5");
  ASSERT_EQ(v6.ss_family, AF_INET6);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&v6);
  EXPECT_EQ(in6->sin6_addr.s6_addr[15], 5);
  EXPECT_EQ(in6->sin6_port, 0);

  for (const char* bad : {"", "1.2.3", "host", "1.2.3.4:80"}) {
    // Family 0 marks a failure. "1.2.3" is refused although inet_addr takes such short forms, and
    // a port is not accepted either.
    sockaddr_storage none = sockaddrFromString(bad);
    EXPECT_EQ(none.ss_family, 0) << bad;
  }
  EXPECT_EQ(sockaddrFromString(static_cast<const char*>(nullptr)).ss_family, 0);
}

TEST(RtAddresses, CidrAndNetmask) {
  using Result = std::optional<std::pair<uint32_t, int32_t>>;
  auto at = [](const char* address, int32_t prefix) -> Result {
    return std::make_pair(inet_addr(address), prefix);
  };
  const std::pair<const char*, Result> cases[] = {
      {"10.0.0.0/24", at("10.0.0.0", 24)},    {"10.0.0.0", at("10.0.0.0", 32)},
      {"10.1.2.3/8", at("10.1.2.3", 8)},  // not masked
      {"10.0.0.0/24abc", at("10.0.0.0", 24)}, {"10.0.0.0/ 16", at("10.0.0.0", 16)},
      {"10.0.0.0/+16", at("10.0.0.0", 16)},   {"10.0.0.0/0", at("10.0.0.0", 0)},
      {"10.0.0.0/33", std::nullopt},          {"10.0.0.0/-1", std::nullopt},
      {"10.0.0.0/x", std::nullopt},           {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/99999999999", std::nullopt}, {"0.0.0.0/8", std::nullopt},
      {"300.0.0.0/8", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseCidr(text), expected) << text;

  // Prefixes outside 0 to 32 are clamped: 40 acts as 32 and -1 as 0. For 17, two full bytes and
  // one more bit give 255.255.128.0. Prefix 0 needs care in the code, since shifting a 32-bit
  // value by 32 is undefined.
  const std::pair<int32_t, const char*> masks[] = {
      {24, "255.255.255.0"}, {32, "255.255.255.255"}, {40, "255.255.255.255"}, {1, "128.0.0.0"},
      {0, "0.0.0.0"},        {-1, "0.0.0.0"},         {17, "255.255.128.0"},
  };
  for (const auto& [prefix, text] : masks) {
    EXPECT_EQ(prefixToNetmask(prefix), inet_addr(text)) << prefix;
  }
}

}  // namespace rt_utils_test
