// Log uploads to a local HTTPS stand-in for the provider's upload service; the verification
// header is checked with openssl and coreutils as an independent peer.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "https_server.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-upload.h"

namespace {

using vesk::test::HttpRequest;
using vesk::test::HttpResponse;

// base64 of SHA-256 of the text, by openssl and coreutils.
std::string expected_verify(const std::string& text) {
  // The text goes through a file, so the shell never sees it and no quoting can alter it. Both
  // tools write raw output, and -w0 keeps the base64 on one line without a newline, so the result
  // compares directly with a header value.
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("t"), text);
  std::string out;
  vesk::test::run_command("openssl dgst -sha256 -binary " + dir.file("t") + " | base64 -w0", &out);
  return out;
}

class LogUpload : public ::testing::Test {
 protected:
  // The library is initialized once for the process and stays up between tests. The CA file
  // setting takes no context, so it is not tied to one test: TearDown clears it before the server
  // that owns the file goes away.
  void SetUp() override {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    ASSERT_TRUE(server.start());
    vesk_curl_set_ca_file(server.ca_file().c_str());
  }
  void TearDown() override { vesk_curl_set_ca_file(nullptr); }

  // Routes the paths of the next few seconds under this prefix (the path ends in the time).
  void expect_under(const std::string& prefix) {
    const long long now = time(nullptr);
    // The library reads the clock itself, so the exact second is not known here. With now = 1000,
    // the paths ending in 1000 to 1004 are answered, and the upload has to start within those five
    // seconds.
    for (long long t = now; t < now + 5; t++) {
      server.route(prefix + std::to_string(t), HttpResponse{});
    }
  }

  vesk::test::HttpsServer server;
  vesk::test::TempDir dir;
};

TEST_F(LogUpload, AFileGoesToItsPathWithItsHeaders) {
  // 200010 bytes in all. The distinct tail shows that the end of a long body arrives as well.
  const std::string log = std::string(200000, 'l') + "end of log";
  vesk::test::write_file(dir.file("client.log"), log);
  // The space and the @ of the user name become underscores while the dot stays, and the number
  // follows after one more underscore.
  expect_under("/upload_vpn_logs/v1/jane_doe_example.com_77/");
  ASSERT_EQ(veskUploadLogFile(dir.file("client.log").c_str(), 77, "jane doe@example.com",
                              server.url("").c_str(), 1, 0, 10),
            0);
  const std::vector<HttpRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, log);
  // rfind with position 0 tries only the start of the string, so this is a prefix test. The rest
  // of the path is the time.
  EXPECT_EQ(seen[0].path.rfind("/upload_vpn_logs/v1/jane_doe_example.com_77/", 0), 0u)
      << seen[0].path;
  EXPECT_EQ(seen[0].header("X-Client-Suffix"), "client.log");
  // The hash covers the path with its time, so the expected value is built from the path the
  // server received and not from a guessed one.
  EXPECT_EQ(seen[0].header("X-Verify"),
            expected_verify(std::string(VESK_LOG_UPLOAD_KEY) + ":" + seen[0].path));
}

TEST_F(LogUpload, BytesWithoutASourceNameAndTheLimits) {
  expect_under("/upload_vpn_logs/v1/5/");
  const std::string url = server.url("");
  const std::string data = "in memory";
  // With a null name, the path holds the number alone. The file name still travels in the suffix
  // header.
  ASSERT_EQ(uploadLogsImpl(data.data(), data.size(), nullptr, "mem.txt", 5, nullptr, url.c_str(),
                           1, 0, 0),
            0);
  const std::vector<HttpRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, data);
  EXPECT_EQ(seen[0].path.rfind("/upload_vpn_logs/v1/5/", 0), 0u) << seen[0].path;
  EXPECT_EQ(seen[0].header("X-Client-Suffix"), "mem.txt");

  // The whole URL may hold 405 characters: the server URL is sized to make it 406.
  const std::string path = "/upload_vpn_logs/v1/5/" + std::to_string(time(nullptr));
  const std::string too_long = "https://" + std::string(406 - path.size() - 8, 'h');
  EXPECT_EQ(uploadLogsImpl(data.data(), data.size(), nullptr, "x", 5, nullptr, too_long.c_str(),
                           1, 0, 0),
            ERR_MEMBUF);
  EXPECT_EQ(uploadLogsImpl(data.data(), data.size(), nullptr, "x", 5, nullptr, "", 1, 0, 0),
            ERR_EXCEPTION);
  EXPECT_EQ(veskUploadLogFile(nullptr, 5, nullptr, url.c_str(), 1, 0, 0), ERR_EXCEPTION);
  // Still the one upload from above: the call with the null file name had the live server's URL
  // and sent nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OsTypeNames, NumbersMapToNames) {
  // The index is the type number. 0, 6 and 7 have no name of their own, and 9 lies past the last
  // named one; the negative side is checked after the loop.
  const std::vector<std::string> names = {"unknown", "android", "ios",     "linux",   "windows",
                                          "macOS",   "unknown", "unknown", "chrome",  "unknown"};
  for (int i = 0; i < int(names.size()); i++) EXPECT_EQ(os_type_name(i), names[size_t(i)]) << i;
  EXPECT_STREQ(os_type_name(-3), "unknown");
}

}  // namespace
