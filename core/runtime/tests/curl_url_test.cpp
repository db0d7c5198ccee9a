/*
 * Checks the string helpers that build and vet URLs, without sending a request. The tests go from
 * escaping raw bytes, through appending query arguments to a buffer of fixed size, to deciding
 * whether a finished URL may be used for HTTPS or for sign-in. The append helpers work in place,
 * so several cases also check that a refusal leaves the buffer as it was. The sign-in check
 * depends on configured hosts, which each test using it sets first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "vesk-curl.h"

namespace {

class CurlUrl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vesk_curl_global_init(); }
};

TEST_F(CurlUrl, EscapeUsesPercentCodes) {
  // A len of 0 means the whole string up to its NUL, and another value bounds the input: "abc"
  // with 2 yields "ab". The non-ASCII case shows that each byte is encoded separately.
  struct {
    std::string in;
    int len;
    std::string out;
  } cases[] = {
      {"a b&c", 5, "a%20b%26c"},
      {"a b&c", 0, "a%20b%26c"},
      {"AZaz09-._~", 0, "AZaz09-._~"},
      {"x=1?#/+", 0, "x%3D1%3F%23%2F%2B"},
      {std::string("\xC3\xA9\x01", 3), 3, "%C3%A9%01"},
      {"abc", 2, "ab"},
  };
  for (const auto& c : cases) {
    char out[64];
    // The filler makes the byte after the output recognisable; it must still be # because the
    // helper reports a length instead of writing a terminator.
    memset(out, '#', sizeof(out));
    int out_len = -1;
    url_escape(c.in.c_str(), c.len, out, &out_len);
    EXPECT_EQ(std::string(out, static_cast<size_t>(out_len)), c.out) << c.in;
    EXPECT_EQ(out[out_len], '#') << "no terminator is written";
  }
  char out[4] = "zz";
  int out_len = 7;
  url_escape(nullptr, 3, out, &out_len);
  EXPECT_EQ(out_len, 7);
  EXPECT_STREQ(out, "zz");
}

TEST_F(CurlUrl, AppendConstantArguments) {
  char url[8] = "";
  // The last argument says whether this is the first parameter: true writes ?, false writes &. The
  // text ?k=v takes 5 bytes with its NUL, which fits in 8 but not in 4.
  EXPECT_TRUE(url_append_query_arg(url, sizeof(url), "k", "v", true));
  EXPECT_STREQ(url, "?k=v");
  char small[4] = "";
  EXPECT_FALSE(url_append_query_arg(small, sizeof(small), "k", "v", true));
  EXPECT_STREQ(small, "");

  char buf[64] = "https://h/p";
  EXPECT_TRUE(url_append_query_arg(buf, sizeof(buf), "os", "linux", true));
  EXPECT_TRUE(url_append_query_arg_uint(buf, sizeof(buf), "v", 4294967295u, false));
  EXPECT_STREQ(buf, "https://h/p?os=linux&v=4294967295");
  // Exactly full: length + pair must stay below the capacity.
  char exact[6] = "ab";
  // "ab" plus "&k=v" is 6 characters and needs 7 bytes with the NUL, so 6 is refused and 7
  // accepted.
  EXPECT_FALSE(url_append_query_arg(exact, sizeof(exact), "k", "v", false));
  char fits[7] = "ab";
  EXPECT_TRUE(url_append_query_arg(fits, sizeof(fits), "k", "v", false));
  EXPECT_STREQ(fits, "ab&k=v");

  // Anything that could add or cut parameters is refused, not appended raw.
  for (const char* value : {"a&admin=1", "a#frag", "a b", "x=y", "100%", "a+b", "a?b"}) {
    char u[64] = "https://h/p";
    EXPECT_FALSE(url_append_query_arg(u, sizeof(u), "user", value, true)) << value;
    EXPECT_STREQ(u, "https://h/p") << value;
  }
  char pre[64] = "";
  // A percent sign followed by two hex digits passes as already encoded, unlike the bare one in
  // "100%" above.
  EXPECT_TRUE(url_append_query_arg(pre, sizeof(pre), "r", "https%3A%2F%2Fh", true));
  EXPECT_STREQ(pre, "?r=https%3A%2F%2Fh");

  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // No NUL lies within the 4 bytes, so the end of the text cannot be found and the call must
  // refuse.
  EXPECT_FALSE(url_append_query_arg(unterminated, sizeof(unterminated), "k", "v", true));
  std::string long_value(300, 'a');
  char big[1024] = "";
  // The buffer has ample room here, so the refusal comes from a limit on the argument's own
  // length.
  EXPECT_FALSE(url_append_query_arg(big, sizeof(big), "k", long_value.c_str(), true));
}

TEST_F(CurlUrl, AppendEscapedArguments) {
  char url[64] = "https://h/p";
  EXPECT_TRUE(url_append_query_arg_escaped(url, sizeof(url), "user", "a&admin=1", true));
  EXPECT_TRUE(url_append_query_arg_escaped(url, sizeof(url), "empty", "", false));
  EXPECT_STREQ(url, "https://h/p?user=a%26admin%3D1&empty=");

  for (const char* name : {"a=b", "a&b", "a?b", ""}) {
    char u[32] = "x";
    EXPECT_FALSE(url_append_query_arg_escaped(u, sizeof(u), name, "v", true)) << name;
    EXPECT_STREQ(u, "x");
  }
  char u[32] = "x";
  EXPECT_FALSE(url_append_query_arg_escaped(nullptr, 32, "k", "v", true));
  EXPECT_FALSE(url_append_query_arg_escaped(u, sizeof(u), nullptr, "v", true));
  EXPECT_FALSE(url_append_query_arg_escaped(u, sizeof(u), "k", nullptr, true));

  // Room: capacity 8 with "ab" leaves 6: "&k=" + value + NUL allows a value of 2 bytes.
  char room[8] = "ab";
  EXPECT_TRUE(url_append_query_arg_escaped(room, sizeof(room), "k", "xy", false));
  EXPECT_STREQ(room, "ab&k=xy");
  char tight[8] = "ab";
  EXPECT_FALSE(url_append_query_arg_escaped(tight, sizeof(tight), "k", "xyz", false));
  EXPECT_STREQ(tight, "ab");
  // The value fits raw but not once encoded.
  char encoded[8] = "ab";
  // The value & becomes %26, so the text would be "ab&k=%26", 8 characters and 9 bytes with the
  // NUL, one more than the buffer holds.
  EXPECT_FALSE(url_append_query_arg_escaped(encoded, sizeof(encoded), "k", "&", false));
  EXPECT_STREQ(encoded, "ab");
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(url_append_query_arg_escaped(unterminated, sizeof(unterminated), "k", "v", true));
}

TEST_F(CurlUrl, HttpsUrlValidation) {
  struct {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://portal.example/login?x=1&y=2", true},
      {"HTTPS://portal.example/", true},
      {"https://portal.example:8443/p", true},
      {"https://portal.example/login?x=1#frag", false},
      {"https://user@portal.example/", false},
      {"https://user:pw@portal.example/", false},
      {"http://portal.example/", false},
      {"https://portal.example/a b", false},
      {"https://portal.example/\x7f", false},
      {"https://portal.example/\t", false},
      {"ftp://portal.example/", false},
      {"https://", false},
      {"", false},
      {"https://a.example/" + std::string(2048 - 18, 'p'), true},
      {"https://a.example/" + std::string(2049 - 18, 'p'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_https_url(c.url.size(), c.url.c_str()), c.valid) << c.url;
  }
  EXPECT_FALSE(is_valid_https_url(5, nullptr));
  // The length bounds what is read, whatever follows.
  std::string with_tail = "https://portal.example/#tail";
  // The given length covers the first 23 bytes, so the # behind them is not taken for a fragment.
  EXPECT_TRUE(is_valid_https_url(with_tail.find('#'), with_tail.c_str()));
}

TEST_F(CurlUrl, SignInUrlMustPointAtTheIdentityServiceOverHttps) {
  vesk_set_auth_hosts("login.idp.example", "203.0.113.7");
  vesk::test::LogCapture log;
  // The host is compared as a whole and with its case, so neither Login.idp.example nor a longer
  // name beginning with the right host passes. The link-local address is accepted without being
  // configured, yet still needs https.
  struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://login.idp.example/authorize?code=SECRETCODE", true},
      {"https://203.0.113.7/authorize", true},
      {"https://169.254.255.254/auth", true},
      {"https://Login.idp.example/authorize", false},
      {"https://login.idp.example.evil.example/", false},
      {"http://169.254.255.254/auth", false},
      {"http://login.idp.example/authorize", false},
      {"https://user@login.idp.example/authorize", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"https://login.idp.example/authorize?SECRETCODE#frag", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk_is_valid_auth_url(c.url), c.valid) << c.url;
  EXPECT_FALSE(vesk_is_valid_auth_url(nullptr));
  EXPECT_TRUE(log.contains("Empty URL"));
  EXPECT_TRUE(
      log.contains("unexpected host: [login.idp.example.evil.example] for external browser"));
  EXPECT_FALSE(log.contains("SECRETCODE"));
}

TEST_F(CurlUrl, UnconfiguredIdentityHostsAcceptOnlyTheLinkLocalHost) {
  vesk_set_auth_hosts("", "");
  EXPECT_TRUE(vesk_is_valid_auth_url("https://169.254.255.254/auth"));
  // This URL has no host between its slashes, and that must not count as a match.
  EXPECT_FALSE(vesk_is_valid_auth_url("https:///auth"));
  EXPECT_FALSE(vesk_is_valid_auth_url("https://login.idp.example/"));
}

}  // namespace
