/*
 * Exercises the upload and download wrappers against a local HTTPS server: status errors, size
 * limits, retries after time-outs, cancellation and replacement of a file on disk. The tests
 * register routes, make the call, then compare the returned code with the requests the server
 * recorded, the captured log or the file left behind. Delayed answers and upper bounds on elapsed
 * time tell an early stop from a natural end. The trusted CA and the retry pause are process-wide,
 * so the fixture sets both anew before each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "curl_test_util.h"
#include "https_server.h"
#include "test_support.h"
#include "vesk-curl.h"

namespace {

using curl_test::answer;
using vesk::test::eventually;
using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
using vesk::test::LogCapture;
using vesk::test::TempDir;
using Clock = std::chrono::steady_clock;

// The i / 7 term shifts each 256-byte block against the one before, so a block lost or repeated
// shows up in a comparison. For i = 7 the value is 917 + 1 = 918, stored as 150.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

class CurlTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    curl_test::init_with_test_ca(server_);
    // Keeps the retry tests quick. The test that needs a long pause overrides this value, and the
    // call here puts it back for the next test.
    vesk_curl_set_upload_retry_pause_ms(100);
  }

  HttpsServer server_;
  TempDir dir_;
};

TEST_F(CurlTransfer, UploadDataArrivesWholeAndErrorsCarryTheStatus) {
  server_.route("/logs", answer(200));
  server_.route("/broken", answer(500));
  const std::string body = pattern(300000);
  const char* headers[] = {"X-Upload: yes", "Content-Type: application/octet-stream"};
  EXPECT_EQ(vesk_curl_upload_data(body.data(), body.size(), server_.url("/logs").c_str(), headers,
                                  2, nullptr),
            0);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("X-Upload"), "yes");

  LogCapture log;
  EXPECT_EQ(
      vesk_curl_upload_data(body.data(), 10, server_.url("/broken").c_str(), nullptr, 0, nullptr),
      CURLE_HTTP_RETURNED_ERROR);
  EXPECT_TRUE(log.contains("upload_data failed with http status: 500"));

  // With the flag set beforehand the call must end as aborted, although the same route accepted
  // the same body above.
  AtomicStopFlag stop;
  stop.set();
  EXPECT_EQ(vesk_curl_upload_data(body.data(), body.size(), server_.url("/logs").c_str(), nullptr,
                                  0, &stop),
            CURLE_ABORTED_BY_CALLBACK);
}

TEST_F(CurlTransfer, UploadFileChecksItsSize) {
  server_.route("/up", answer(200));
  const std::string data = pattern(4096);
  std::string exact = dir_.file("exact.bin");
  vesk::test::write_file(exact, data);
  std::string empty = dir_.file("empty.bin");
  vesk::test::write_file(empty, "");
  std::string url = server_.url("/up");

  EXPECT_EQ(vesk_curl_upload_file(empty.c_str(), url.c_str(), nullptr, 0, 4096, 5, 1),
            CURLE_FILESIZE_EXCEEDED);
  // The file has 4096 bytes: a limit of 4095 refuses it and the limit of 4096 further down accepts
  // it, so the bound is inclusive.
  EXPECT_EQ(vesk_curl_upload_file(exact.c_str(), url.c_str(), nullptr, 0, 4095, 5, 1),
            CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(vesk_curl_upload_file(dir_.file("absent").c_str(), url.c_str(), nullptr, 0, 4096, 5, 1),
            CURLE_FAILED_INIT);
  EXPECT_EQ(vesk_curl_upload_file(exact.c_str(), url.c_str(), nullptr, 0, 4096, 5, 0),
            CURLE_FAILED_INIT);
  // The refusals above happen before any connection is made.
  EXPECT_EQ(server_.connections(), 0);

  const char* headers[] = {"X-Kind: support"};
  EXPECT_EQ(vesk_curl_upload_file(exact.c_str(), url.c_str(), headers, 1, 4096, 5, 1), 0);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, data);
  EXPECT_EQ(requests[0].header("X-Kind"), "support");
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
}

TEST_F(CurlTransfer, UploadFileRetriesOnlyTimeOuts) {
  HttpResponse slow = answer(200);
  // The answer takes 3 s and an attempt may last 1 s, so each attempt times out, yet the server
  // still records its body.
  slow.delay_ms = 3000;
  server_.route("/slow", slow);
  server_.route("/broken", answer(500));
  const std::string data = pattern(70000);
  std::string file = dir_.file("support.tgz");
  vesk::test::write_file(file, data);

  LogCapture log;
  std::string url = server_.url("/slow?sig=SIGNATURE99");
  auto start = Clock::now();
  EXPECT_EQ(vesk_curl_upload_file(file.c_str(), url.c_str(), nullptr, 0, 100000, 1, 3),
            CURLE_OPERATION_TIMEDOUT);
  // Three 1 s attempts with 100 ms pauses; the default pause (5 s) would take far longer.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(8000));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.body, data);  // rewound for every attempt
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log.contains("upload_file timeout (attempt " + std::to_string(attempt) + "/3)"));
  }
  EXPECT_TRUE(log.contains("upload_file failed: "));
  // The comma straight after the path shows that the logged URL is cut before its query, which
  // holds the signature.
  EXPECT_TRUE(log.contains("url:" + server_.url("/slow") + ","));
  EXPECT_FALSE(log.contains("SIGNATURE99"));

  // Clearing drops the time-out lines of the first upload, which would make the last check fail.
  // One further request, 4 in all, shows that a 500 ends the upload although three attempts were
  // allowed.
  log.clear();
  EXPECT_EQ(
      vesk_curl_upload_file(file.c_str(), server_.url("/broken").c_str(), nullptr, 0, 100000, 5, 3),
      CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_TRUE(log.contains("upload_file failed with http status: 500"));
  EXPECT_FALSE(log.contains("upload_file timeout"));
}

TEST_F(CurlTransfer, StopDuringThePauseEndsTheUploadAtOnce) {
  HttpResponse slow = answer(200);
  slow.delay_ms = 3000;
  server_.route("/slow", slow);
  std::string file = dir_.file("f.bin");
  vesk::test::write_file(file, pattern(1000));
  vesk_curl_set_upload_retry_pause_ms(20000);
  LogCapture log;
  // The upload is in its pause once its thread sleeps after the time-out line.
  pid_t uploader = gettid();
  // The log line shows that the first attempt is over, and the sleeping state that the thread has
  // gone on into its pause. The order matters, because the thread may also sleep during the
  // transfer itself. The id is that of the test's own thread, which runs the upload.
  std::thread stopper([&] {
    if (eventually([&] { return log.contains("upload_file timeout (attempt 1/3)"); }) &&
        eventually([&] { return curl_test::thread_is_sleeping(uploader); })) {
      vesk_curl_stop_upload();
    }
  });
  auto start = Clock::now();
  int rc =
      vesk_curl_upload_file(file.c_str(), server_.url("/slow").c_str(), nullptr, 0, 5000, 1, 3);
  auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(took, std::chrono::milliseconds(8000));  // the pause alone is 20 s
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(log.contains("upload_file failed: "));
}

TEST_F(CurlTransfer, StopEndsARunningUploadAndAnEarlierStopIsForgotten) {
  HttpResponse slow = answer(200);
  slow.delay_ms = 4000;
  server_.route("/slow", slow);
  server_.route("/up", answer(200));
  std::string file = dir_.file("f.bin");
  vesk::test::write_file(file, pattern(1000));

  // With no upload running, this stop must leave no trace: the next upload has to succeed.
  vesk_curl_stop_upload();
  EXPECT_EQ(vesk_curl_upload_file(file.c_str(), server_.url("/up").c_str(), nullptr, 0, 5000, 5, 1),
            0);

  std::thread stopper([&] {
    // The first upload is request one, so a count of two means that the slow one has reached the
    // server and is waiting for its answer.
    eventually([&] { return server_.requests().size() >= 2; });
    vesk_curl_stop_upload();
  });
  auto start = Clock::now();
  // The limit of 10 s exceeds the 4 s delay, so a time-out cannot be what ends this call.
  int rc =
      vesk_curl_upload_file(file.c_str(), server_.url("/slow").c_str(), nullptr, 0, 5000, 10, 3);
  auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(took, std::chrono::milliseconds(3500));  // the server answers only after 4 s
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(CurlTransfer, DownloadReplacesTheFileOnlyOnSuccess) {
  const std::string segment = pattern(200000);
  server_.route("/segment", answer(200, segment));
  server_.route("/missing", answer(404));
  server_.route("/huge", answer(200, std::string(VESK_CURL_MAX_DOWNLOAD + 1, 'h')));
  HttpResponse slow = answer(200, "late");
  slow.delay_ms = 4000;
  server_.route("/slow", slow);
  std::string target = dir_.file("segment.bin");
  vesk::test::write_file(target, "last good");

  // Verified against the given CA alone: the process-wide bundle is the system store here.
  vesk_curl_set_ca_file(nullptr);
  std::string ca = server_.ca_file();
  // No CA is passed, so the process-wide setting applies, and the test CA is no longer part of it.
  EXPECT_EQ(
      vesk_curl_download_file(server_.url("/segment").c_str(), target.c_str(), nullptr, nullptr),
      CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(vesk::test::read_file(target), "last good");
  EXPECT_EQ(
      vesk_curl_download_file(server_.url("/missing").c_str(), target.c_str(), nullptr, ca.c_str()),
      CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(vesk::test::read_file(target), "last good");
  EXPECT_EQ(
      vesk_curl_download_file(server_.url("/huge").c_str(), target.c_str(), nullptr, ca.c_str()),
      CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(vesk::test::read_file(target), "last good");

  AtomicStopFlag stop;
  // Earlier requests are already recorded, so back() has an element; the flag is set once the last
  // one is the slow download.
  std::thread stopper([&] {
    eventually([&] { return server_.requests().back().path == "/slow"; });
    stop.set();
  });
  EXPECT_EQ(
      vesk_curl_download_file(server_.url("/slow").c_str(), target.c_str(), &stop, ca.c_str()),
      CURLE_ABORTED_BY_CALLBACK);
  stopper.join();
  EXPECT_EQ(vesk::test::read_file(target), "last good");

  EXPECT_EQ(
      vesk_curl_download_file(server_.url("/segment").c_str(), target.c_str(), nullptr, ca.c_str()),
      0);
  EXPECT_EQ(vesk::test::read_file(target), segment);
  // Nothing but the target is left in the directory.
  int entries = 0;
  // Counting entries catches temporary files left behind by the four failed downloads or by the
  // successful one.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(CurlTransfer, DownloadArgumentErrors) {
  std::string target = dir_.file("x.bin");
  EXPECT_EQ(vesk_curl_download_file(nullptr, target.c_str(), nullptr, nullptr),
            CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_FALSE(std::filesystem::exists(target));
  // The target's directory does not exist, and the result is -1 rather than a CURLcode. Like the
  // null URL, this fails before any connection.
  EXPECT_EQ(vesk_curl_download_file(server_.url("/").c_str(),
                                    dir_.file("no/such/dir/x.bin").c_str(), nullptr, nullptr),
            -1);
  EXPECT_EQ(server_.connections(), 0);
}

}  // namespace
