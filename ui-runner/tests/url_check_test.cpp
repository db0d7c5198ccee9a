// The openUrl check as one table.
#include <gtest/gtest.h>

#include <string>

#include "browser-channel.h"

namespace {

struct Case {
  std::string url;
  bool valid;
};

TEST(UrlCheck, TableOfUrls) {
  // The scheme takes 8 bytes, so the URL is exactly 65536 bytes long, the longest accepted. The
  // table's last row adds one byte and must fail.
  const std::string host_65536 = "https://" + std::string(65536 - 8, 'a');
  const Case cases[] = {
      {"https://example.com", true},
      {"http://example.com/path?q=1#frag", true},
      {"https://", false},
      {"http://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https://#f", false},
      {"HTTPS://example.com", false},
      {"Http://example.com", false},
      {"ftp://example.com", false},
      {"example.com", false},
      {"", false},
      {"https://user@", false},
      {"https://user@/path", false},
      {"https://:443", false},
      {"https://a@b@host.example", true},
      {"https://a@b@:1", false},
      {"https://[::1]", true},
      {"https://[::1]:8443/x", true},
      {"https://[fe80::1%25eth0]", true},
      {"https://[", false},
      {"https://[]", false},
      {"https://[::1]:", false},
      {"https://[::1]x", false},
      {"https://[::1", false},
      {"https://host:", true},
      {"https://host:port", true},
      {"https://ho[st", false},
      {"https://host]", false},
      {"https://host/a b", false},
      {"https://host/\ttab", false},
      {"https://host/back\\slash", false},
      {"https://host/del\x7f", false},
      {"https://host/\x01", false},
      {"https://h\xc3\xa9llo.example/\xe2\x9c\x93", true},
      {host_65536, true},
      {host_65536 + "a", false},
  };
  for (const Case& c : cases) {
    // Comparing with FALSE turns the C-style result into a bool. Long URLs are shortened in the
    // message to keep it readable.
    EXPECT_EQ(vesk_browser_url_is_valid(c.url.c_str()) != FALSE, c.valid)
        << (c.url.size() > 80
                ? c.url.substr(0, 40) + "... (" + std::to_string(c.url.size()) + " bytes)"
                : c.url);
  }
  EXPECT_FALSE(vesk_browser_url_is_valid(nullptr));
}

}  // namespace
