#include "GeoInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "steering-geoinfo.h"
#include "steering_test_util.h"
#include "vesk-errors.h"

namespace {

using steering_test::age_file;
using steering_test::answer;
using steering_test::TelemetrySink;
using vesk::test::HttpRequest;
using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
using vesk::test::LogCapture;
using vesk::test::TempDir;

constexpr char kNewYork[] = R"({"country": "US", "loc": "40.713,-74.006", "ip": "198.51.100.7"})";
constexpr char kBerlin[] = R"({"country": "DE", "loc": "52.520,13.405", "ip": "203.0.113.9"})";

GeoInfo geo_of(const char* json) { return GeoInfo(nlohmann::json::parse(json)); }

// Answers every retry delay at once and keeps what was asked for.
class RecordingSleep final : public ICancellableSleep {
 public:
  explicit RecordingSleep(bool completes = true) : completes_(completes) {}
  bool sleep(uint32_t seconds) override {
    asked.push_back(seconds);
    return completes_;
  }
  std::vector<uint32_t> asked;

 private:
  bool completes_;
};

class MemoryGeoStorage final : public IGeoInfoStorage {
 public:
  void storeGeoInfo(const GeoInfo& geo) override { stored.push_back(geo); }
  bool loadGeoInfo(GeoInfo* out) override {
    if (!held.valid) return false;
    *out = held;
    return true;
  }
  GeoInfo held;
  std::vector<GeoInfo> stored;
};

TEST(GeoInfoRecord, ReadsTheJsonFormAndRefusesWhatIsNotALocation) {
  struct Case {
    const char* json;
    bool valid;
    const char* logged;
  } cases[] = {
      {R"({"country": "us", "loc": "40.7128,-74.0060"})", true, nullptr},
      {R"({"country": "usa", "loc": "40.7128,-74.0060"})", false, "Country code too long: usa"},
      {R"({"country": "u1", "loc": "40.7128,-74.0060"})", false, "Invalid country code: u1"},
      {R"({"country": "u", "loc": "40.7128,-74.0060"})", false, "Invalid country code: u"},
      {R"({"country": "US", "loc": "91,0"})", false, "Invalid coordinates: 91,0"},
      {R"({"country": "US", "loc": "12.5"})", false, "Invalid coordinates: 12.5"},
      {R"({"country": "US", "loc": [1, 2]})", false, "Invalid coordinates: [1,2]"},
      {R"({"country": "US"})", false, "Missing coordinates"},
      {R"({"loc": "1,2"})", false, "Missing or invalid country field"},
      {R"({"country": 12, "loc": "1,2"})", false, "Missing or invalid country field"},
      {R"({"country": "US", "loc": "1,2", "test": "yes"})", false,
       "Exception in GeoInfo constructor"},
      {R"([])", false, "Missing or invalid country field"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    GeoInfo geo = geo_of(c.json);
    EXPECT_EQ(geo.valid, c.valid) << c.json;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << c.json;
    }
    if (!c.valid) {
      EXPECT_STREQ(geo.country_code, "") << c.json;
    }
  }
  GeoInfo geo = geo_of(R"({"country": "us", "loc": "40.7128,-74.0060", "test": true,
                           "ip": "2001:db8:1111:2222:3333:4444:5555:6666:7777:8888:9999",
                           "timestamp": 1700000000})");
  ASSERT_TRUE(geo.valid);
  EXPECT_STREQ(geo.country_code, "us");
  EXPECT_DOUBLE_EQ(geo.latitude, 40.7128);
  EXPECT_DOUBLE_EQ(geo.longitude, -74.006);
  EXPECT_TRUE(geo.test);
  EXPECT_EQ(std::strlen(geo.external_ip), GEOINFO_IP_MAX);
  EXPECT_EQ(geo.timestamp, 1700000000);
}

TEST(GeoInfoRecord, WritesTheFormTheServiceUses) {
  GeoInfo geo("US", 40.7128, -74.006);
  ASSERT_TRUE(geo.valid);
  EXPECT_EQ(geo.toJson(false).dump(), R"({"country":"US","loc":"40.713,-74.006000"})");
  geo.test = true;
  std::strcpy(geo.external_ip, "198.51.100.7");
  geo.timestamp = 1700000000;
  EXPECT_EQ(geo.toJson(false).dump(),
            R"({"country":"US","ip":"198.51.100.7","loc":"40.713,-74.006000","test":true})");
  EXPECT_EQ(geo.toJson(true)["timestamp"], 1700000000);
  // What was written reads back as the same place.
  GeoInfo again(geo.toJson(true));
  EXPECT_TRUE(again.valid);
  EXPECT_TRUE(again.isClose(&geo, 1));

  EXPECT_FALSE(GeoInfo("USA", 1, 2).valid);
  EXPECT_FALSE(GeoInfo("U1", 1, 2).valid);
  EXPECT_FALSE(GeoInfo("US", -90.5, 2).valid);
  EXPECT_FALSE(GeoInfo("US", 1, 180.5).valid);
}

TEST(GeoInfoRecord, CloseMeansSameCountryWithinTheDistance) {
  GeoInfo new_york("US", 40.7128, -74.006);
  GeoInfo north("us", 40.8478, -74.006);  // about 15 km north, the country in lower case
  GeoInfo montreal("CA", 45.5017, -73.5673);
  EXPECT_TRUE(new_york.isClose(&north, 20));
  EXPECT_FALSE(new_york.isClose(&north, 10));
  EXPECT_FALSE(new_york.isClose(&montreal, 10000));
  EXPECT_FALSE(new_york.isClose(nullptr, 20));
}

TEST(GeoInfoFiles, PrimaryWithoutTimeStampTakesItsModificationTime) {
  TempDir dir;
  geoinfo_paths paths;
  ASSERT_TRUE(geoinfo_paths_for(dir.path().c_str(), &paths));
  EXPECT_EQ(paths.primary, dir.file("geoinfo.json"));
  geoinfo_paths with_slash;
  ASSERT_TRUE(geoinfo_paths_for((dir.path() + "/").c_str(), &with_slash));
  EXPECT_EQ(with_slash.backup, dir.file("geoinfo-backup.json"));

  vesk::test::write_file(paths.primary, kNewYork);
  age_file(paths.primary, 90);
  struct stat st {};
  ASSERT_EQ(stat(paths.primary.c_str(), &st), 0);
  GeoInfo geo;
  bool from_backup = true;
  ASSERT_EQ(load_geoinfo_from_files(paths, &geo, &from_backup), ERR_OK);
  EXPECT_FALSE(from_backup);
  EXPECT_EQ(geo.timestamp, st.st_mtime);
  // A primary that loaded and had no backup gets one, without the time stamp.
  EXPECT_EQ(nlohmann::json::parse(vesk::test::read_file(paths.backup)),
            nlohmann::json::parse(
                R"({"country": "US", "loc": "40.713,-74.006000", "ip": "198.51.100.7"})"));

  vesk::test::write_file(paths.primary, "{ not json");
  LogCapture log;
  ASSERT_EQ(load_geoinfo_from_files(paths, &geo, &from_backup), ERR_OK);
  EXPECT_TRUE(from_backup);
  EXPECT_TRUE(log.contains("Error JSON parsing the file <" + paths.primary + ">"));
  vesk::test::write_file(paths.backup, R"({"country": "USA"})");
  EXPECT_EQ(load_geoinfo_from_files(paths, &geo, &from_backup), ERR_BAD_GEOINFO_FILE);
}

TEST(GeoInfoFiles, SavesAtomicallyAndKeepsTheFileWhenTheFolderIsGone) {
  TempDir dir;
  geoinfo_paths paths;
  ASSERT_TRUE(geoinfo_paths_for(dir.path().c_str(), &paths));
  GeoInfo geo = geo_of(kBerlin);
  ASSERT_EQ(geoinfo_backup(paths, geo), ERR_OK);
  EXPECT_EQ(vesk::test::read_file(paths.primary), vesk::test::read_file(paths.backup));
  struct stat st {};
  ASSERT_EQ(stat(paths.primary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  geoinfo_paths missing;
  ASSERT_TRUE(geoinfo_paths_for(dir.file("absent").c_str(), &missing));
  EXPECT_EQ(geoinfo_save_file(missing.primary, geo), ERR_OS);
}

TEST(GeoInfoFiles, ProviderServicePerFormation) {
  EXPECT_EQ(get_geoinfo_url_by_formation(formation_from_str("production")),
            get_geoinfo_url_by_formation(formation_from_str("canary")));
  EXPECT_EQ(get_geoinfo_url_by_formation(formation_from_str("sta")),
            get_geoinfo_url_by_formation(formation_from_str("autodev")));
  EXPECT_NE(get_geoinfo_url_by_formation(formation_from_str("dev")),
            get_geoinfo_url_by_formation(formation_from_str("stability")));
  EXPECT_TRUE(
      get_geoinfo_url_by_formation(formation_from_str("dev")).ends_with("/pub/getMyLocation"));
  LogCapture log;
  EXPECT_EQ(get_geoinfo_url_by_formation(formation_from_str("office")), "");
  EXPECT_TRUE(
      log.contains("SDP network segmentation is not supported in current formation (office)"));
}

class GeoInfoRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    steering_test::start_https(server_);
    ASSERT_TRUE(geoinfo_paths_for(dir_.path().c_str(), &paths_));
    args_ = steering_test::args_in(dir_);
    args_.geoinfo_url = server_.url("/pub/getMyLocation");
    args_.external_geoinfo_url = server_.url("/outside");
    args_.client_geoinfo_user_agent = "vesk-sdp-client/1.2.3-linux";
    args_.geoinfo_update_interval_minutes = 60;
    args_.cancellable_sleep = &sleep_;
    args_.interrupted_sleep_aborts = true;
  }
  size_t requests(const std::string& path) const {
    size_t n = 0;
    for (const HttpRequest& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  HttpsServer server_;
  TempDir dir_;
  geoinfo_paths paths_;
  SteeringArgs args_;
  RecordingSleep sleep_;
  TelemetrySink sink_;
};

TEST_F(GeoInfoRefresh, FreshPrimaryAnswersWithoutARequestAndAStaleOneIsRefreshed) {
  server_.route("/pub/getMyLocation", answer(200, kBerlin));
  vesk::test::write_file(paths_.primary, kNewYork);
  age_file(paths_.primary, 30);
  GeoInfo geo;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_STREQ(geo.country_code, "US");
  EXPECT_EQ(server_.requests().size(), 0u);

  age_file(paths_.primary, 90);
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_STREQ(geo.country_code, "DE");
  EXPECT_STREQ(geo.external_ip, "203.0.113.9");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "vesk-sdp-client/1.2.3-linux");
  // Both files now hold the new place.
  for (const std::string& path : {paths_.primary, paths_.backup}) {
    EXPECT_EQ(nlohmann::json::parse(vesk::test::read_file(path))["country"], "DE") << path;
  }
  EXPECT_TRUE(sink_.events().empty());

  // An interval of 0 refreshes even a file written this very minute.
  args_.geoinfo_update_interval_minutes = 0;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(GeoInfoRefresh, BusyServiceWithoutOldDataIsAskedOnceMoreAfterAShortWait) {
  int calls = 0;
  server_.route("/pub/getMyLocation", [&calls](const HttpRequest&) {
    return ++calls == 1 ? answer(503, "busy") : answer(200, kNewYork);
  });
  GeoInfo geo;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_STREQ(geo.country_code, "US");
  EXPECT_GT(geo.timestamp, std::time(nullptr) - 60);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(sleep_.asked.size(), 1u);
  EXPECT_GE(sleep_.asked[0], 1u);
  EXPECT_LE(sleep_.asked[0], 3u);
  // The first failure was reported with the service's status and the first time-out.
  ASSERT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(sink_.events()[0].type, 23);
  const std::string text = sink_.events()[0].text();
  EXPECT_NE(text.find("url: \"" + args_.geoinfo_url + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("server_error_code: 503"), std::string::npos) << text;
  EXPECT_NE(text.find("timeout_sec: 5"), std::string::npos) << text;
}

TEST_F(GeoInfoRefresh, InterruptedRetryWaitEndsTheFlow) {
  server_.route("/pub/getMyLocation", answer(503, "busy"));
  RecordingSleep interrupted(false);
  args_.cancellable_sleep = &interrupted;
  GeoInfo geo;
  LogCapture log;
  EXPECT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_USER_INTERRUPTED);
  EXPECT_TRUE(log.contains("Geo info retry sleep interrupted, aborting steering flow"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(GeoInfoRefresh, OutsideServiceStandsInAndIsReported) {
  server_.route("/pub/getMyLocation", answer(500, "broken"));
  server_.route("/outside", answer(200, kBerlin));
  args_.enable_external_geoinfo_server = true;
  MemoryGeoStorage storage;
  args_.geo_storage = &storage;
  GeoInfo geo;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_STREQ(geo.country_code, "DE");
  EXPECT_EQ(requests("/outside"), 1u);
  // The outside service gets no user agent of ours.
  for (const HttpRequest& r : server_.requests()) {
    if (r.path == "/outside") {
      EXPECT_FALSE(r.has_header("User-Agent"));
    }
  }
  EXPECT_EQ(nlohmann::json::parse(vesk::test::read_file(paths_.primary))["country"], "DE");
  EXPECT_EQ(nlohmann::json::parse(vesk::test::read_file(paths_.backup))["country"], "DE");
  ASSERT_EQ(storage.stored.size(), 1u);
  EXPECT_STREQ(storage.stored[0].country_code, "DE");
  std::vector<std::string> texts = sink_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("server_error_code: 500"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("url: \"" + args_.external_geoinfo_url + "\""), std::string::npos);
  EXPECT_NE(texts[1].find("external_fb: true"), std::string::npos) << texts[1];
}

TEST_F(GeoInfoRefresh, OldDataWinsOverNoData) {
  server_.route("/pub/getMyLocation", answer(500, "broken"));
  vesk::test::write_file(paths_.primary, kNewYork);
  age_file(paths_.primary, 600);
  GeoInfo geo;
  LogCapture log;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_TRUE(log.contains("Using outdated geo info"));
  EXPECT_STREQ(geo.country_code, "US");
  // With data at hand the service is not asked twice.
  EXPECT_EQ(server_.requests().size(), 1u);
  std::vector<std::string> texts = sink_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("timeout_sec: 3"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "geoinfo_report {\n  outdated_fb: true\n}\n");

  // Nothing to fall back on: the failure is the result, reported as the last resort.
  TempDir empty;
  args_.work_folder = empty.path();
  EXPECT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_SERVER_NOT_RESPONDING);
  EXPECT_FALSE(geo.valid);
  EXPECT_EQ(sink_.texts().back(), "geoinfo_report {\n  hardcoded_fb: true\n}\n");
}

TEST_F(GeoInfoRefresh, UnreadableAnswerIsReportedAsAnInvalidFile) {
  server_.route("/pub/getMyLocation", answer(200, R"({"country": "Germany"})"));
  GeoInfo geo;
  EXPECT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_BAD_GEOINFO_FILE);
  std::vector<std::string> texts = sink_.texts();
  ASSERT_GE(texts.size(), 1u);
  EXPECT_NE(texts[0].find("invalid_file: true"), std::string::npos) << texts[0];
  // An answer past the size limit is a failed request, not a location.
  server_.route("/pub/getMyLocation", answer(200, std::string(5000, ' ') + kNewYork));
  LogCapture log;
  EXPECT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_SERVER_NOT_RESPONDING);
  EXPECT_TRUE(log.contains("Geoinfo response too big: 5"));
}

TEST_F(GeoInfoRefresh, NetworkStoreAnswersWhileYoung) {
  server_.route("/pub/getMyLocation", answer(200, kBerlin));
  MemoryGeoStorage storage;
  storage.held = geo_of(kNewYork);
  storage.held.timestamp = std::time(nullptr) - 30 * 60L;
  args_.geo_storage = &storage;
  GeoInfo geo;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_STREQ(geo.country_code, "US");
  EXPECT_EQ(server_.requests().size(), 0u);

  storage.held.timestamp = std::time(nullptr) - 90 * 60L;
  ASSERT_EQ(steering_update_and_load_geoinfo(&args_, &geo), ERR_OK);
  EXPECT_STREQ(geo.country_code, "DE");
  ASSERT_EQ(storage.stored.size(), 1u);
  EXPECT_STREQ(storage.stored[0].country_code, "DE");
}

TEST(GeoInfoUpdate, StoresANewPlaceAndAsksForAReconnectWhenFarAway) {
  struct Case {
    double latitude;
    const char* ip;
    bool updated;
    bool reconnect;
  } cases[] = {
      {40.8478, "198.51.100.7", false, false},  // 15 km, same address
      {40.8478, "", false, false},              // 15 km, the service gave no address
      {40.8478, "198.51.100.99", true, false},  // 15 km, another address
      {43.4128, "198.51.100.7", true, true},    // 300 km
  };
  for (const Case& c : cases) {
    TempDir dir;
    TelemetrySink sink;
    geoinfo_paths paths;
    ASSERT_TRUE(geoinfo_paths_for(dir.path().c_str(), &paths));
    vesk::test::write_file(paths.primary, kNewYork);
    GeoInfo reported("US", c.latitude, -74.006);
    std::strcpy(reported.external_ip, c.ip);
    bool updated = !c.updated;
    bool reconnect = !c.reconnect;
    ASSERT_EQ(steering_update_geoinfo(reported, dir.path().c_str(), 60, 100, &updated, &reconnect),
              ERR_OK);
    EXPECT_EQ(updated, c.updated) << c.latitude << " " << c.ip;
    EXPECT_EQ(reconnect, c.reconnect) << c.latitude << " " << c.ip;
    GeoInfo stored;
    ASSERT_EQ(geoinfo_load_file(paths.primary, &stored), ERR_OK);
    EXPECT_NEAR(stored.latitude, c.updated ? c.latitude : 40.713, 0.001);
    if (!c.updated) {
      EXPECT_TRUE(sink.events().empty());
      continue;
    }
    EXPECT_EQ(vesk::test::read_file(paths.primary), vesk::test::read_file(paths.backup));
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].type, 25);
    const std::string text = sink.events()[0].text();
    EXPECT_NE(text.find("geoinfo_old {\n    country_code: \"US\"\n    latitude: 40.713"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("geoinfo_new {"), std::string::npos) << text;
  }
}

TEST(GeoInfoUpdate, WithoutAFreshPrimaryTheReportedPlaceIsStored) {
  TempDir dir;
  geoinfo_paths paths;
  ASSERT_TRUE(geoinfo_paths_for(dir.path().c_str(), &paths));
  GeoInfo reported = geo_of(kNewYork);
  bool updated = false;
  bool reconnect = true;
  LogCapture log;
  ASSERT_EQ(steering_update_geoinfo(reported, dir.path().c_str(), 60, 100, &updated, &reconnect),
            ERR_OK);
  EXPECT_TRUE(log.contains("Failed to read a valid & updated geoinfo file"));
  EXPECT_TRUE(updated);
  EXPECT_FALSE(reconnect);

  // The same place again, but the file is older than allowed: stored anew.
  age_file(paths.primary, 120);
  updated = false;
  ASSERT_EQ(steering_update_geoinfo(reported, dir.path().c_str(), 60, 100, &updated, nullptr),
            ERR_OK);
  EXPECT_TRUE(log.contains("Failed to read an updated geoinfo file"));
  EXPECT_TRUE(updated);

  EXPECT_EQ(steering_update_geoinfo(reported, nullptr, 60, 100, &updated, nullptr), ERR_INTERNAL);
  EXPECT_EQ(steering_update_geoinfo(reported, dir.path().c_str(), 60, 100, nullptr, nullptr),
            ERR_INTERNAL);
  EXPECT_EQ(steering_save_geoinfo(nullptr, &reported), ERR_INTERNAL);
  EXPECT_EQ(steering_save_geoinfo(dir.path().c_str(), &reported), ERR_OK);
}

}  // namespace
