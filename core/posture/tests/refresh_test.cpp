// The cache refresher on a background context with the stand-in framework: it collects at
// start, keeps both files as verified records (0600), follows the interval rules, restarts on
// a shorter interval and starts from the last configuration of a previous run. Its "second" is
// shortened so that minutes pass in a test.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "posture-build-config.h"
#include "posture-cache-refresh.h"
#include "posture-run.h"
#include "reporting_fixture.h"

namespace {

using namespace reporting_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
using vesk::test::eventually;
using vesk::test::LogCapture;
using vesk::test::read_file;

// TearDown runs before the members are destroyed, so the refresher is shut down while the context
// whose pointer it was given still exists. The members then go in reverse order: the context
// first, the cache directory and the trace directory after it. Keep ctx declared last of the
// three.
class CacheRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    use_stand_in_framework(tmp.file("trace"));
    dp_cache_refresh_set_pace(100ms);  // a minute is six seconds
    ctx = make_context(recording_callbacks());
    ASSERT_TRUE(ctx);
    // Taken before initiate, so that collections() counts from zero in each test although the
    // counter itself keeps growing from test to test.
    base_collections = dp_cache_refresh_get_state().collections;  // process-wide count
  }
  void TearDown() override {
    dp_cache_refresh_shutdown();
    vesk_dev_posture_teardown();
    vesk_dev_posture_set_pace(1s);
  }

  static std::vector<uint8_t> read(uint32_t version, uint64_t products) {
    return CacheDir::read(version, products);
  }
  uint64_t collections() { return dp_cache_refresh_get_state().collections - base_collections; }
  bool idle() { return !dp_cache_refresh_get_state().collecting; }

  vesk::test::TempDir tmp;
  CacheDir dir;
  ContextPtr ctx;
  uint64_t base_collections = 0;
};

// A file that is missing or cannot be read by stat gives 0, which never equals 0600, so the
// comparison fails instead of passing by accident.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(CacheRefresh, CollectsAtStartAndKeepsBothFiles) {
  dp_cache_refresh_initiate(ctx.get(), true, true);
  // With no configuration file in the new directory there is nothing to narrow the selection, so
  // all 64 product bits are set.
  EXPECT_EQ(ctx->posture.devposture.posture_products_bitmask.load(), ~uint64_t{0});
  ASSERT_TRUE(eventually([&] { return collections() == 1 && idle(); }));
  EXPECT_EQ(mode_of(dir.cache_file()), 0600u);
  // The read asks for bits 0 to 2, a subset of the all-ones mask in force during the collection,
  // and still has to find the report.
  const std::string report = decode_report(read(0, 0x7));
  EXPECT_NE(report.find("product_name: \"nftables\""), std::string::npos) << report;
  EXPECT_NE(report.find("name: \"Debian GNU/Linux\""), std::string::npos) << report;

  // Tab, carriage return and line feed are dropped from the checks before they are stored, while
  // the space after "b": stays.
  dp_cache_refresh_set_collection_params(0x7, 9, "{\"a\":\t1,\r\n\"b\": 2}", 600, false);
  EXPECT_EQ(mode_of(dir.config_file()), 0600u);
  const json record = json::parse(read_file(dir.config_file()));
  EXPECT_EQ(record["body"], json::parse(R"({"custom_checks": "{\"a\":1,\"b\": 2}",
                                            "products": 7, "version": 9})"));
  // The digest covers the integrity text, the device id and the body's compact dump, in that
  // order. The json type keeps its keys sorted, so dumping the parsed body gives the same bytes
  // again whatever the layout of the file.
  EXPECT_EQ(record["hash"].get<std::string>(),
            openssl_hmac(vesk::posture_config::kCacheIntegrityKeyHex,
                         std::string(vesk::posture_config::kCacheIntegrityText) + kDeviceId +
                             record["body"].dump()));

  // Version 0 discards the checks.
  dp_cache_refresh_set_collection_params(0x7, 0, "{\"a\": 1}", 600, false);
  EXPECT_EQ(json::parse(read_file(dir.config_file()))["body"]["custom_checks"], "");

  dp_cache_refresh_stop();
  EXPECT_FALSE(dp_cache_refresh_get_state().running);
  EXPECT_FALSE(ctx->posture.devposture.cache_enabled.load());
}

TEST_F(CacheRefresh, IntervalRules) {
  // With the last argument false no thread starts, so the calls below change the interval without
  // a restart or a collection.
  dp_cache_refresh_initiate(ctx.get(), true, false);
  EXPECT_FALSE(dp_cache_refresh_get_state().running);
  struct Case {
    uint32_t seconds;
    int64_t minutes;
  };
  // Seconds become whole minutes, rounded down and kept between 1 and 10: 119 gives 1, 659 gives
  // 10, and 3600 would be 60 but is held at 10. Below 60 seconds the value is reported as bad and
  // 1 is used.
  const Case cases[] = {{60, 1}, {30, 1}, {0, 1}, {3600, 10}, {659, 10}, {119, 1}, {300, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    LogCapture log;
    dp_cache_refresh_set_collection_params(0x7, 3, nullptr, c.seconds, false);
    EXPECT_EQ(dp_cache_refresh_get_state().interval_minutes, c.minutes);
    if (c.seconds < 60) {
      EXPECT_TRUE(log.contains("received bad interval " + std::to_string(c.seconds)));
    } else {
      EXPECT_TRUE(log.contains("new interval set to " + std::to_string(c.minutes) + "min"));
    }
  }
  // Stopping without a thread only switches the cache off.
  ctx->posture.devposture.cache_enabled = true;
  dp_cache_refresh_stop();
  EXPECT_FALSE(ctx->posture.devposture.cache_enabled.load());
  // Neither the seven parameter calls made without a thread nor the stop leaves a configuration
  // file behind.
  EXPECT_NE(access(dir.config_file().c_str(), F_OK), 0);
}

TEST_F(CacheRefresh, ShorterIntervalRestartsAndCollectsAtOnce) {
  LogCapture log;
  dp_cache_refresh_initiate(ctx.get(), true, true);
  ASSERT_TRUE(eventually([&] { return collections() == 1 && idle(); }));
  // Ten minutes are a minute of the test: the next collection comes at once or not at all.
  dp_cache_refresh_set_collection_params(0x7, 4, nullptr, 120, false);
  EXPECT_TRUE(log.contains("restarting collection thread with interval 2min"));
  // At 100 ms per "second" the new two-minute interval lasts 12 s, longer than this 5 s wait, so
  // the second collection can only come from the restart and not from the interval running out.
  ASSERT_TRUE(eventually([&] { return collections() == 2 && idle(); }, 5s));
  EXPECT_FALSE(read(4, 0x7).empty());
  // Five minutes is longer than the two now in force, so the interval changes without a restart.
  // The count below must stay at one.
  dp_cache_refresh_set_collection_params(0x7, 4, nullptr, 300, false);
  EXPECT_TRUE(log.contains("new interval set to 5min"));
  size_t restarts = 0;
  for (const std::string& line : log.lines()) {
    restarts += line.find("restarting collection thread") != std::string::npos;
  }
  EXPECT_EQ(restarts, 1u);
}

TEST_F(CacheRefresh, StartsFromTheLastConfigurationOfAPreviousRun) {
  json body = {{"custom_checks", "{\"registry\": []}"}, {"products", 5}, {"version", 12}};
  vesk::test::write_file(dir.config_file(), wrap_dp_record(body).dump());
  LogCapture log;
  dp_cache_refresh_initiate(ctx.get(), true, true);
  EXPECT_TRUE(log.contains("last config found: version 12 products 5 custom checks: {\"registry\": []}"));
  ASSERT_TRUE(eventually([&] { return collections() == 1 && idle(); }));
  // The report was stored under the version from the file, so a reader asking for 12 gets it and
  // one asking for 13 gets nothing.
  EXPECT_FALSE(read(12, 0x5).empty());
  EXPECT_TRUE(read(13, 0x5).empty());
}

TEST_F(CacheRefresh, LastConfigurationOfAnotherDeviceIsDeleted) {
  // The record is wrapped while a different id is set, and the id is put back before initiate. The
  // digest includes the device id, so it no longer matches.
  set_dp_cache_device_id("0b4e7c1a-3c5d-4e6f-8a9b-0c1d2e3f4a5b");
  json body = {{"custom_checks", ""}, {"products", 5}, {"version", 12}};
  vesk::test::write_file(dir.config_file(), wrap_dp_record(body).dump());
  set_dp_cache_device_id(kDeviceId);
  LogCapture log;
  dp_cache_refresh_initiate(ctx.get(), true, false);
  EXPECT_TRUE(log.contains("file verification failed"));
  EXPECT_NE(access(dir.config_file().c_str(), F_OK), 0);
  EXPECT_EQ(dp_cache_refresh_get_state().version, 0u);
}

TEST_F(CacheRefresh, WatchdogWarnsAboutALongCollection) {
  json fixture = json::parse(read_file(posture_test::fixture("framework-answers.json")));
  for (json& answer : fixture["answers"]) {
    if (answer.value("category", -1) == 7) answer["delay_ms"] = 3000;  // past 45 "seconds"
  }
  // At 50 ms per "second" the 45 are 2250 ms, which one delay of 3000 ms exceeds. At the 100 ms of
  // SetUp they would be 4500 ms and a single delayed answer would not reach them.
  dp_cache_refresh_set_pace(50ms);
  posture_test::use_fixture(tmp.file("slow.json"), fixture.dump());
  vesk_dev_posture_teardown();  // the framework reads its fixture at set-up
  LogCapture log;
  dp_cache_refresh_initiate(ctx.get(), true, true);
  ASSERT_TRUE(eventually([&] { return log.contains("stopping collection thread"); }, 10s));
  // The warning does not cut the collection short: it is still going on here, and it is counted as
  // finished later.
  EXPECT_FALSE(idle());
  ASSERT_TRUE(eventually([&] { return collections() == 1 && idle(); }, 10s));
}

}  // namespace
