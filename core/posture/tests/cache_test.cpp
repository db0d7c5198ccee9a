// The posture cache against outside readers: the openssl program for the digest, coreutils
// for the base64 report, a second process holding a POSIX record lock, the local status page.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "posture-build-config.h"
#include "posture-clock.h"
#include "reporting_fixture.h"
#include "string_session.h"
#include "vesk-http-server.h"

namespace {

using namespace reporting_test;
using json = nlohmann::json;
using vesk::test::eventually;
using vesk::test::LogCapture;
using vesk::test::read_file;
using vesk::test::write_file;

// The wall clock the cache sees in these tests. A test moves time by assigning to it; SetUp puts
// it back so that no test inherits another's time.
int64_t g_now = 1700000000;
int64_t test_now() { return g_now; }

class PostureCache : public ::testing::Test {
 protected:
  void SetUp() override {
    start_library();
    posture_set_wall_clock(test_now);
    g_now = 1700000000;
  }
  // Takes test_now out again, so that suites running later in the same process do not see the
  // frozen time.
  void TearDown() override { posture_set_wall_clock(nullptr); }

  static std::vector<uint8_t> read(uint32_t version, uint64_t products) {
    return CacheDir::read(version, products);
  }
  bool cache_exists() const { return access(dir.cache_file().c_str(), F_OK) == 0; }

  CacheDir dir;
  // Packed with configuration version 4, the same version most tests pass to the write; the status
  // page shows it as posture_config_version.
  const std::vector<uint8_t> report = packed_report(4);
};


// Hands a GET request straight to the server's handler, without a socket, and returns the JSON
// body of the answer.
json cache_page() {
  vesk::test::StringSession session(
      vesk::test::StringSession::get("/vesklib/device-posture/cache.json"));
  buf_chain_ptr response = vesk_http_server_handle_request(nullptr, &session);
  std::string text;
  char block[4096];
  size_t n = 0;
  // The response is read in blocks of up to 4096 bytes; `at` moves on by what was really read, and
  // a read of zero bytes ends the loop.
  for (uint64_t at = 0; (n = buf_chain_read_at(response.get(), block, sizeof(block), at)) > 0;
       at += n) {
    text.append(block, n);
  }
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
  return json::parse(text.substr(text.find("\r\n\r\n") + 4));
}

TEST_F(PostureCache, FileIsARecordThatOpensslAndBase64Read) {
  write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
  struct stat st {};
  ASSERT_EQ(stat(dir.cache_file().c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = read_file(dir.cache_file());
  // One compact line: "body" before "hash", the body's members in byte order.
  const std::string head = "{\"body\":{\"collection_time\":1700000000,\"dp_pb\":\"";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("\",\"products\":7,\"version\":4},\"hash\":\""), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);

  const json record = json::parse(text);
  // Dumping the parsed body gives compact JSON with sorted keys, the same bytes as in the file, so
  // openssl can recompute the digest over integrity text, device id and body, in that order.
  const std::string body = record["body"].dump();
  EXPECT_EQ(record["hash"].get<std::string>(),
            openssl_hmac(vesk::posture_config::kCacheIntegrityKeyHex,
                         std::string(vesk::posture_config::kCacheIntegrityText) + kDeviceId + body));
  vesk::test::TempDir tmp;
  write_file(tmp.file("b64"), record["body"]["dp_pb"].get<std::string>());
  std::string decoded;
  ASSERT_EQ(vesk::test::run_command("base64 -d " + tmp.file("b64"), &decoded), 0);
  EXPECT_EQ(decoded, to_text(report));

  EXPECT_EQ(read(4, 0x7), report);
}

TEST_F(PostureCache, ShortReportsAreNotWritten) {
  // The two sizes on either side of the limit: nine bytes leave no file, ten create one.
  const std::vector<uint8_t> nine(9, 0x08), ten(10, 0x08);
  write_dp_to_cache(nine.data(), 9, 1, 1);
  EXPECT_FALSE(cache_exists());
  write_dp_to_cache(ten.data(), 10, 1, 1);
  EXPECT_TRUE(cache_exists());
}

TEST_F(PostureCache, UnusableFilesAreDeletedAndReadAsNothing) {
  // Each row reads a record stored with version 4 and products 0x7. `read_at` is the clock at the
  // read, `version` and `products` are what the reader asks for, and `line` is the log text
  // expected when the record is refused.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;  // after a write at 1700000000
    int64_t read_at;
    uint32_t version;
    uint64_t products;
    bool usable;
    const char* line;
  };
  // An age of 604799 seconds is accepted and 604800 (7 * 86400) is not. Version 0 matches any
  // version. The requested products must all be in the record: 0x3 lies within 0x7, but 0x9 also
  // needs bit 0x8.
  const Case cases[] = {
      {"fresh", nullptr, 1700000000 + 604799, 4, 0x7, true, nullptr},
      {"seven days old", nullptr, 1700000000 + 604800, 4, 0x7, false, "entry is too old"},
      {"from the future", nullptr, 1700000000 - 1, 4, 0x7, false, "entry cannot be newer"},
      {"any version", nullptr, 1700000000, 0, 0x7, true, nullptr},
      {"other version", nullptr, 1700000000, 5, 0x7, false, "version don't match requested 5 has 4"},
      {"fewer products", nullptr, 1700000000, 4, 0x3, true, nullptr},
      {"a product missing", nullptr, 1700000000, 4, 0x9, false, "products don't match"},
      {"tampered",
       [](const std::string& path) {
         // The text replaced is exactly 12 characters long, so the file stays valid JSON. Products
         // 15 would cover the requested 0x7; only the digest, still made for 7, gives the change
         // away.
         std::string text = read_file(path);
         text.replace(text.find("\"products\":7"), 12, "\"products\":15");
         write_file(path, text);
       },
       1700000000, 4, 0x7, false, "file verification failed"},
      {"other device",
       [](const std::string&) {
         // The file stays untouched. The digest includes the device id, so the same record no
         // longer verifies under another one.
         set_dp_cache_device_id("0b4e7c1a-3c5d-4e6f-8a9b-0c1d2e3f4a5b");
       },
       1700000000, 4, 0x7, false, "file verification failed"},
      {"empty", [](const std::string& path) { write_file(path, ""); }, 1700000000, 4, 0x7, false,
       "parse error"},
      {"not JSON", [](const std::string& path) { write_file(path, "dp_cache\n"); }, 1700000000,
       4, 0x7, false, "parse error"},
      {"body not an object",
       [](const std::string& path) { write_file(path, R"({"body":[],"hash":"00"})"); },
       1700000000, 4, 0x7, false, "is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the "other device" row, whose id would otherwise be used for the writes of the rows
    // after it.
    set_dp_cache_device_id(kDeviceId);
    g_now = 1700000000;
    write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
    // Rows with a null `spoil` hold an empty std::function, which tests false and must not be
    // called.
    if (c.spoil) c.spoil(dir.cache_file());
    // Puts a copy in memory too, so that the check below proves a refused file also clears that
    // copy.
    set_dp_cache_memory_copy(report.data(), report.size());
    // Moved only after the write, so the record's collection time stays 1700000000.
    g_now = c.read_at;
    LogCapture log;
    const std::vector<uint8_t> got = read(c.version, c.products);
    if (c.usable) {
      EXPECT_EQ(got, report);
      EXPECT_TRUE(cache_exists());
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_FALSE(cache_exists());
      EXPECT_TRUE(log.contains(c.line)) << c.line;
      EXPECT_TRUE(get_dp_cache_memory_copy().empty());
    }
  }
}

// POSIX record locks belong to a process and do not conflict within it, so the holder has to be a
// separate program.
TEST_F(PostureCache, AWriteWaitsForAnotherProcessHoldingTheRecordLock) {
  write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
  vesk::test::TempDir tmp;
  write_file(tmp.file("hold.py"),
             "import fcntl, sys\n"
             "f = open(sys.argv[1], 'r+')\n"
             "fcntl.lockf(f, fcntl.LOCK_EX)\n"
             "print('locked', flush=True)\n"
             "sys.stdin.readline()\n");
  vesk::test::Child holder;
  ASSERT_TRUE(holder.start("/usr/bin/python3 " + tmp.file("hold.py") + " " +
                               dir.cache_file(),
                           tmp.file("out")));
  // The writer may start only once the lock is held; otherwise it could finish before there is
  // anything to wait for.
  ASSERT_TRUE(holder.wait_output("locked", std::chrono::seconds(10))) << holder.output();

  const std::vector<uint8_t> second = packed_report(9, 2);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    write_dp_to_cache(second.data(), static_cast<int32_t>(second.size()), 9, 0x7);
    written = true;
  });
  // The writer is queued behind the holder's lock (the kernel lists it as a blocked waiter).
  const std::string waiter = "-> POSIX  ADVISORY  WRITE " + std::to_string(getpid()) + " ";
  // The space at the end of `waiter` keeps process id 12 from matching 123.
  EXPECT_TRUE(eventually([&] { return read_file("/proc/locks").find(waiter) != std::string::npos; }))
      << read_file("/proc/locks");
  EXPECT_FALSE(written.load());
  EXPECT_EQ(read_file(dir.cache_file()).find("\"version\":9"), std::string::npos);

  // The kernel drops a process's record locks when it ends, which lets the writer go on. Joining
  // before this would wait for ever.
  holder.stop();
  writer.join();
  EXPECT_EQ(read(9, 0x7), second);
}

TEST_F(PostureCache, ClearingNeverFailsAndNeverFollowsALink) {
  write_file(dir.path() + "/elsewhere", "not posture");
  ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), dir.cache_file().c_str()), 0);
  EXPECT_TRUE(read(0, 0).empty());
  struct stat st {};
  // lstat looks at the link itself, so this shows that the link is gone; the next check shows that
  // its target was left alone.
  EXPECT_NE(lstat(dir.cache_file().c_str(), &st), 0);
  EXPECT_EQ(read_file(dir.path() + "/elsewhere"), "not posture");

  // A directory with a file in it can be removed by neither a plain unlink nor rmdir, so clearing
  // has to empty it first.
  ASSERT_EQ(mkdir(dir.cache_file().c_str(), 0700), 0);
  write_file(dir.cache_file() + "/inside", "x");
  clear_dp_cache();
  EXPECT_NE(lstat(dir.cache_file().c_str(), &st), 0);
}

// The page follows the cache through its life: null before a write, the report after it, and null
// again once cleared.
TEST_F(PostureCache, StatusPageShowsTheLastReport) {
  EXPECT_EQ(cache_page(), json::parse(R"({"report": null})"));
  write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
  const json page = cache_page();
  EXPECT_EQ(page["report"]["posture_config_version"], 4);
  EXPECT_EQ(page["report"]["products"][0]["product_name"], "Example Antivirus");
  clear_dp_cache();
  EXPECT_EQ(cache_page(), json::parse(R"({"report": null})"));
  EXPECT_FALSE(cache_exists());
}

}  // namespace
