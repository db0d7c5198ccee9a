/*
 * Checks how a steering segment gets from JSON to a usable object: parsing, expansion of address
 * ranges, built-in segments, file names and download URLs, the primary and backup files, the timed
 * refresh and the choice of DNS server addresses. Small builders assemble the JSON from the inside
 * out, targets into a location and locations into a segment, so a test spells out just the part it
 * varies. The refresh tests share a fixture with a local HTTPS server, a temporary folder and a
 * telemetry sink, and age the cached file by hand instead of waiting. Many failures share one
 * error code, so the log text is what tells them apart.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "SteeringSegment.h"
#include "steering_test_util.h"
#include "vesk-errors.h"

namespace {

using steering_test::age_file;
using steering_test::answer;
using steering_test::TelemetrySink;
using vesk::test::HttpRequest;
using vesk::test::HttpsServer;
using vesk::test::LogCapture;
using vesk::test::TempDir;

// A location with the given targets (JSON arrays of address texts) and extra members.
std::string location(const std::string& name, const std::string& targets,
                     const std::string& extra = "") {
  // Both targets and extra are pasted in unquoted, so extra has to begin with its own comma, and
  // either can be malformed on purpose.
  return R"({"name": ")" + name +
         R"(", "coordinates": {"lat": 40.71, "long": -74.01}, "country": "US", "targets": )" +
         targets + extra + "}";
}

std::string segment_of(const std::string& locations) {
  return R"({"version": 3, "locations": [)" + locations + "]}";
}

std::string targets_of(int count, const std::string& target = R"(["192.0.2.1"])") {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + target;
  return out + "]";
}

// The address is in network byte order, as inet_ntop reads its bytes in memory order.
std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof(text));
}

std::vector<std::string> addresses_of(const SteeringTarget& target) {
  std::vector<std::string> out;
  for (uint32_t a : target.addresses) out.push_back(dotted(a));
  return out;
}

TEST(SteeringSegmentParse, AcceptsOnlyWholeValidSegments) {
  const std::string good = location("nyc", R"([["192.0.2.1"]])");
  struct Case {
    std::string json;
    const char* logged;  // null: the segment loads
  } cases[] = {
      {segment_of(good), nullptr},
      {segment_of(location("nyc", targets_of(100))), nullptr},
      {segment_of(location("nyc", targets_of(101))), "Too many targets for location nyc (101)"},
      {segment_of(location("nyc", "[]")), "No targets for location nyc"},
      {segment_of(location("nyc", R"({"a": 1})")), "Invalid targets array in location nyc"},
      {segment_of(location("nyc", R"(["192.0.2.1"])")),
       "Invalid target in index 0 of location nyc"},
      {segment_of(location("nyc", "[[]]")), "No addresses"},
      {segment_of(location("nyc", "[[7]]")), "Invalid address"},
      {segment_of(location("nyc", R"([["10.0.0.6 - 10.0.0.4"]])")),
       "Invalid address: 10.0.0.6 - 10.0.0.4"},
      {segment_of(location("nyc", R"([["pop.example"]])")), "Invalid address: pop.example"},
      {segment_of(location("nyc", R"([["192.0.2.1"]])", R"(, "bonus_rtt": "5")")),
       "Error with JSON parsing the string"},
      {segment_of(location("nyc", R"([["192.0.2.1"]])", R"(, "is_private": 1)")),
       "Error with JSON parsing the string"},
      {segment_of(R"({"name": "nyc", "country": "US", "targets": [["192.0.2.1"]]})"),
       "Invalid coordinates in location nyc"},
      {segment_of(R"({"name": "nyc", "coordinates": {"lat": 1}, "country": "US",
                      "targets": [["192.0.2.1"]]})"),
       "Missing or incomplete coordinates in location nyc"},
      {segment_of(R"({"name": "nyc", "coordinates": {"lat": "1", "long": 2}, "country": "US",
                      "targets": [["192.0.2.1"]]})"),
       "Invalid coordinates in location nyc"},
      {segment_of(R"({"name": "nyc", "coordinates": {"lat": 1, "long": 2},
                      "targets": [["192.0.2.1"]]})"),
       "Invalid country in location nyc"},
      {segment_of(R"({"name": "nyc", "coordinates": {"lat": 1, "long": 2}, "country": "USA",
                      "targets": [["192.0.2.1"]]})"),
       "Country code too long in location nyc"},
      {segment_of(R"({"coordinates": {"lat": 1, "long": 2}, "country": "US",
                      "targets": [["192.0.2.1"]]})"),
       "Invalid name in location"},
      {segment_of(good + R"(, "nyc")"), "Invalid location (index=1)"},
      {segment_of(good + "," + location("bad", "[]")), "Invalid location in index=1"},
      {segment_of(""), "No locations in segment"},
      {R"({"locations": {}})", "No locations element in segment"},
      {R"([1, 2])", "No locations element in segment"},
      {R"({"locations": [)", "Error with JSON parsing the string"},
      {R"({"locations": [/* note */]})", "Error with JSON parsing the string"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Loading starts from an existing segment, not a null pointer, so that a failed load can be
    // seen to leave it in place.
    auto segment = std::make_unique<SteeringSegment>();
    // Kept for comparing addresses only. After a successful load the old object has been replaced,
    // and this pointer must not be dereferenced.
    const SteeringSegment* before = segment.get();
    int rc = SteeringSegment::fromJsonString(c.json.c_str(), &segment);
    if (c.logged == nullptr) {
      EXPECT_EQ(rc, ERR_OK) << c.json;
      EXPECT_NE(segment.get(), before);
    } else {
      EXPECT_EQ(rc, ERR_BAD_STEERING_FILE) << c.json;
      EXPECT_TRUE(log.contains(c.logged)) << c.logged << " in " << c.json;
      // A failed load leaves the caller's segment as it was.
      EXPECT_EQ(segment.get(), before);
    }
  }
}

// A dash range includes both ends, and a /30 yields all four of its addresses, the first and last
// included. Order and duplicates survive expansion, as the second target shows, and an unknown
// member such as "extra" does not stop the load.
TEST(SteeringSegmentParse, ExpandsEveryFormInOrderAndReadsTheOptions) {
  std::unique_ptr<SteeringSegment> segment;
  ASSERT_EQ(SteeringSegment::fromJsonString(
                segment_of(location("nyc", R"([["10.0.0.1", "10.0.0.4 - 10.0.0.6", "10.0.1.0/30"],
                                                 ["10.0.0.1", "10.0.0.1"]])",
                                    R"(, "bonus_rtt": -20, "is_private": true, "extra": [1])") +
                           R"(, {"name": "local", "coordinates": {"lat": 52, "long": 13.4},
                                 "country": "", "localization_cc": true,
                                 "targets": [["203.0.113.9"]]})")
                    .c_str(),
                &segment),
            ERR_OK);
  ASSERT_EQ(segment->locationCount(), 2u);
  const SteeringLocation& nyc = segment->location(0);
  EXPECT_EQ(nyc.name, "nyc");
  ASSERT_EQ(nyc.targets.size(), 2u);
  EXPECT_EQ(addresses_of(nyc.targets[0]),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.1.0",
                                      "10.0.1.1", "10.0.1.2", "10.0.1.3"}));
  EXPECT_EQ(addresses_of(nyc.targets[1]), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  EXPECT_EQ(nyc.bonus_rtt, -20);
  EXPECT_TRUE(nyc.is_private);
  EXPECT_FALSE(nyc.localization_cc);
  EXPECT_TRUE(nyc.geo.valid);
  EXPECT_STREQ(nyc.geo.country_code, "US");
  EXPECT_DOUBLE_EQ(nyc.geo.latitude, 40.71);
  const SteeringLocation& local = segment->location(1);
  // An empty country is accepted here, whereas a missing one is refused in the table of invalid
  // segments.
  EXPECT_STREQ(local.geo.country_code, "");
  EXPECT_DOUBLE_EQ(local.geo.latitude, 52);
  EXPECT_TRUE(local.localization_cc);
  // The second location gives no bonus_rtt, so this checks the default.
  EXPECT_EQ(local.bonus_rtt, 0);
  EXPECT_FALSE(segment->isOutdated());
  EXPECT_EQ(segment->findLocation("local"), &local);
  EXPECT_EQ(segment->findLocation("paris"), nullptr);
}

// There are two limits: 4096 addresses in a target and 65536 in a segment. A /20 is exactly 4096,
// and adding one address makes 4097, which is refused. Sixteen such targets make exactly 65536,
// and a seventeenth brings the sum to 69632. The ranges covering the whole IPv4 space hold 2^32
// addresses, a count that would become 0 in 32 bits and slip under a limit.
TEST(SteeringSegmentParse, RefusesRangesTooLargeToExpand) {
  struct Case {
    std::string targets;
    bool loads;
  } cases[] = {
      {R"([["10.0.0.0/20"]])", true},  // 4096 addresses
      {R"([["10.0.0.0/19"]])", false},
      {R"([["0.0.0.0/0"]])", false},
      {R"([["0.0.0.0 - 255.255.255.255"]])", false},
      {R"([["10.0.0.0/20", "10.1.0.0"]])", false},   // one past the per-target limit
      {targets_of(16, R"(["10.0.0.0/20"])"), true},  // 65536 addresses in the segment
      {targets_of(17, R"(["10.0.0.0/20"])"), false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::unique_ptr<SteeringSegment> segment;
    EXPECT_EQ(SteeringSegment::fromJsonString(segment_of(location("big", c.targets)).c_str(),
                                              &segment) == ERR_OK,
              c.loads)
        << c.targets.substr(0, 60);
    if (!c.loads) {
      // The per-target and the per-segment limit log the same message, so one check serves all the
      // refused rows.
      EXPECT_TRUE(log.contains("Target of location big spans too many addresses"));
    }
  }
}

// A name of up to 127 characters is copied whole; one of 128 gives an empty string instead of a
// cut-off name, even though this buffer has room for it.
TEST(SteeringSegmentParse, LocationNameFitsThePopLocationOrIsLeftOut) {
  SteeringLocation location;
  char out[256] = "stale";
  location.name = "frankfurt";
  location.copyNameTo(out, sizeof(out));
  EXPECT_STREQ(out, "frankfurt");
  location.name = std::string(128, 'x');
  location.copyNameTo(out, sizeof(out));
  // The buffer still held "frankfurt", so the empty result proves that a name that is too long
  // clears the output and does not merely skip the copy.
  EXPECT_STREQ(out, "");
  location.name = std::string(127, 'x');
  location.copyNameTo(out, sizeof(out));
  EXPECT_EQ(std::string(out), location.name);
}

TEST(SteeringSegmentBuiltIn, EveryFormationWithASegmentHasOneThatParses) {
  for (const char* name : {"production", "canary", "dev", "sta", "wvpn", "autodev", "stability"}) {
    std::unique_ptr<SteeringSegment> segment;
    EXPECT_EQ(SteeringSegment::loadHardcodedSegment(formation_from_str(name), &segment), ERR_OK)
        << name;
    // Stops the test on a null segment, because the next line dereferences it.
    ASSERT_TRUE(segment) << name;
    EXPECT_GE(segment->locationCount(), 1u) << name;
  }
  LogCapture log;
  std::unique_ptr<SteeringSegment> segment;
  // "office" is a formation with a name but no built-in segment. It fails with the same code as
  // the unknown formation, and the log gives its name.
  EXPECT_EQ(SteeringSegment::loadHardcodedSegment(formation_from_str("office"), &segment),
            ERR_BAD_STEERING_FILE);
  EXPECT_TRUE(log.contains("Illegal formation (office)"));
  EXPECT_EQ(SteeringSegment::loadHardcodedSegment(FORMATION_UNKNOWN, &segment),
            ERR_BAD_STEERING_FILE);
  // The pointer was null before both failed loads and has to stay so.
  EXPECT_FALSE(segment);
}

// With a segment id the file name carries the account and user. With id 0 both are left out even
// though they are set, so one default file serves every user. The formation is a prefix except for
// production.
TEST(SteeringSegmentFiles, NamesCarryFormationAccountAndUserOnlyWithASegmentId) {
  struct Case {
    uint32_t segment_id;
    const char* formation;
    int32_t user;
    const char* primary;
    const char* backup;
  } cases[] = {
      {7, "dev", 42, "dev-1001-42-segment.json", "dev-1001-42-segment-backup.json"},
      {7, "production", 42, "1001-42-segment.json", "1001-42-segment-backup.json"},
      {7, "production", -1, "1001-4294967295-segment.json", "1001-4294967295-segment-backup.json"},
      {0, "sta", 42, "sta-segment.json", "sta-segment-backup.json"},
      {0, "production", 42, "segment.json", "segment-backup.json"},
  };
  for (const Case& c : cases) {
    // The folder is tried with and without a trailing slash, and both must give the same path with
    // a single separator.
    for (const char* folder : {"/var/lib/vesk", "/var/lib/vesk/"}) {
      SteeringArgs args;
      args.work_folder = folder;
      args.formation = formation_from_str(c.formation);
      args.account_id = 1001;
      // The user id is unsigned, so -1 in the table becomes 4294967295, and that is the number
      // expected in the file name.
      args.user_id = static_cast<uint32_t>(c.user);
      segment_paths paths;
      ASSERT_TRUE(segment_paths_for(args, c.segment_id, &paths));
      EXPECT_EQ(paths.primary, std::string("/var/lib/vesk/") + c.primary);
      EXPECT_EQ(paths.backup, std::string("/var/lib/vesk/") + c.backup);
    }
  }
  SteeringArgs long_folder;
  // The folder alone takes 1021 characters. A path that does not fit is reported as false, so the
  // caller must check the result before using the paths.
  long_folder.work_folder = "/" + std::string(1020, 'a');
  segment_paths paths;
  EXPECT_FALSE(segment_paths_for(long_folder, 0, &paths));
}

TEST(SteeringSegmentFiles, DownloadUrlNamesTheFormationAndTheSegment) {
  SteeringArgs args;
  args.formation = formation_from_str("dev");
  const std::string dev_default = segment_generate_server_url(args);
  EXPECT_TRUE(dev_default.ends_with("/dev/default.json")) << dev_default;
  args.segment_id = 7;
  // The id alone does not change the URL. The uuid selects the file, and without one the default
  // segment is fetched.
  EXPECT_EQ(segment_generate_server_url(args), dev_default);
  args.segment_uuid = "0b7e";
  EXPECT_TRUE(segment_generate_server_url(args).ends_with("/dev/0b7e.json"));
  // The override replaces the whole URL, even with a formation, id and uuid set.
  args.segment_url_override = "https://segments.example.test/mine.json";
  EXPECT_EQ(segment_generate_server_url(args), "https://segments.example.test/mine.json");

  // Cuts the URL just before "/<formation>/", which leaves the part that several formations can
  // share. An empty URL has no such part, so find returns npos and substr gives back the empty
  // string, as the "office" check expects.
  auto base = [](const char* formation) {
    SteeringArgs a;
    a.formation = formation_from_str(formation);
    std::string url = segment_generate_server_url(a);
    return url.substr(0, url.find(std::string("/") + formation + "/"));
  };
  EXPECT_EQ(base("production"), base("canary"));
  EXPECT_EQ(base("sta"), base("wvpn"));
  EXPECT_EQ(base("autodev"), base("stability"));
  EXPECT_NE(base("dev"), base("sta"));
  EXPECT_NE(base("production"), base("autodev"));
  LogCapture log;
  EXPECT_EQ(base("office"), "");
  EXPECT_TRUE(
      log.contains("SDP network segmentation is not supported in current formation (office)"));
}

// The steps build on one another: the first load writes the backup, the second needs that copy
// once the primary is broken, and the third breaks the backup as well.
TEST(SteeringSegmentFiles, PrimaryFirstAndABackupMadeFromIt) {
  TempDir dir;
  const std::string primary = dir.file("segment.json");
  const std::string backup = dir.file("segment-backup.json");
  const std::string one = segment_of(location("one", R"([["192.0.2.1"]])"));
  vesk::test::write_file(primary, one);
  std::unique_ptr<SteeringSegment> segment;
  // Starts out true so that the check for false shows the flag was really written.
  bool from_backup = true;
  ASSERT_EQ(SteeringSegment::fromFiles(primary, backup, &segment, &from_backup), ERR_OK);
  EXPECT_FALSE(from_backup);
  EXPECT_EQ(vesk::test::read_file(backup), one);

  // This is valid JSON without locations, so falling back to the backup depends on a usable
  // segment and not just on readable JSON.
  vesk::test::write_file(primary, "{}");
  LogCapture log;
  ASSERT_EQ(SteeringSegment::fromFiles(primary, backup, &segment, &from_backup), ERR_OK);
  EXPECT_TRUE(from_backup);
  EXPECT_TRUE(log.contains("Failed to load PRIMARY segment info from file <" + primary +
                           ">, trying backup (error=ERR_BAD_STEERING_FILE)"));
  // Getting "one" back also shows that the broken primary was not copied over the good backup.
  EXPECT_EQ(segment->location(0).name, "one");

  vesk::test::write_file(backup, "[");
  EXPECT_EQ(SteeringSegment::fromFiles(primary, backup, &segment, &from_backup),
            ERR_BAD_STEERING_FILE);
  EXPECT_TRUE(log.contains("Error with JSON parsing the file <" + backup + ">"));
  EXPECT_EQ(SteeringSegment::fromFile(dir.file("absent.json"), &segment), ERR_BAD_STEERING_FILE);
  EXPECT_TRUE(log.contains("Error with reading the file <" + dir.file("absent.json") + ">"));
}

// Each test sets up what the server answers and what is cached, calls load, then looks at the
// segment, the files and the telemetry. The names "cached" and "served" tell which source a loaded
// segment came from.
class SegmentRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    steering_test::start_https(server_);
    args_ = steering_test::args_in(dir_);
    // With the URL overridden, each download asks for this one route, whatever segment id a test
    // sets later.
    args_.segment_url_override = server_.url("/segments/mine.json");
    // The tests age files to 30 and 90 minutes, well to either side of this interval, so the time
    // a test takes to run cannot change the outcome.
    args_.segment_update_interval_minutes = 60;
    // These are the paths for segment id 0. A test that changes the id must work them out again.
    ASSERT_TRUE(segment_paths_for(args_, 0, &paths_));
  }
  // The result goes into segment_, which keeps its value between calls, so a second load in a test
  // starts with the segment of the first.
  int load() { return SteeringSegment::updateAndLoad(args_, nullptr, &segment_); }
  std::string first_name() const { return segment_->location(0).name; }

  HttpsServer server_;
  TempDir dir_;
  SteeringArgs args_;
  segment_paths paths_;
  std::unique_ptr<SteeringSegment> segment_;
  TelemetrySink sink_;
  const std::string cached_ = segment_of(location("cached", R"([["192.0.2.1"]])"));
  const std::string served_ = segment_of(location("served", R"([["192.0.2.2"]])"));
};

TEST_F(SegmentRefresh, CurrentPrimaryIsUsedAndAStaleOneIsReplaced) {
  server_.route("/segments/mine.json", answer(200, served_));
  vesk::test::write_file(paths_.primary, cached_);
  age_file(paths_.primary, 30);
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(first_name(), "cached");
  // At 30 of 60 minutes the file is still current, so the server must not be contacted at all.
  EXPECT_EQ(server_.requests().size(), 0u);

  age_file(paths_.primary, 90);
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(first_name(), "served");
  EXPECT_FALSE(segment_->isOutdated());
  EXPECT_EQ(vesk::test::read_file(paths_.primary), served_);
  // A successful download replaces the backup as well as the primary, so a later fallback does not
  // go back to the older segment.
  EXPECT_EQ(vesk::test::read_file(paths_.backup), served_);
  EXPECT_TRUE(sink_.events().empty());

  // A modification time in the future, or a forced update, refreshes a file of any age.
  age_file(paths_.primary, -30);
  // The age is minus 30 minutes, which a plain "older than 60" test would take as fresh. The
  // request count rising from 1 to 2 shows that the file was fetched again.
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(server_.requests().size(), 2u);
  // The primary was written a moment ago by the previous load, so its age gives no reason to
  // refresh and the flag alone must cause the third request.
  args_.force_segment_update = true;
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(SegmentRefresh, FailedDownloadKeepsTheBackupInUseMarkedOutdated) {
  server_.route("/segments/mine.json", answer(404, "gone"));
  // The primary has just been written and is not stale. The refresh is due because it cannot be
  // parsed and the segment came from the backup.
  vesk::test::write_file(paths_.primary, "{ broken");
  vesk::test::write_file(paths_.backup, cached_);
  LogCapture log;
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(first_name(), "cached");
  EXPECT_TRUE(segment_->isOutdated());
  EXPECT_TRUE(log.contains("Using outdated segment group"));
  // The failed download must leave the backup untouched, since it is the last usable copy.
  EXPECT_EQ(vesk::test::read_file(paths_.backup), cached_);
  std::vector<std::string> texts = sink_.texts();
  // Exactly one report is expected, and the checks after this index the first entry.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(sink_.events()[0].type, 23);
  EXPECT_EQ(texts[0], "segment_report {\n  id: 0\n  url: \"" + args_.segment_url_override +
                          "\"\n  server_error_code: 22\n}\n");
}

// Only a segment that came from the backup or was stale is outdated when its refresh fails: a
// fresh primary whose refresh was only forced is still current.
TEST_F(SegmentRefresh, AFailedForcedRefreshLeavesAFreshPrimaryCurrent) {
  server_.route("/segments/mine.json", answer(503, "later"));
  vesk::test::write_file(paths_.primary, cached_);
  age_file(paths_.primary, 30);
  args_.force_segment_update = true;
  LogCapture log;
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(first_name(), "cached");
  EXPECT_FALSE(segment_->isOutdated());
  EXPECT_FALSE(log.contains("Using outdated segment group"));

  // The same failure on a primary past its interval marks it.
  vesk::test::write_file(paths_.primary, cached_);
  age_file(paths_.primary, 90);
  args_.force_segment_update = false;
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(first_name(), "cached");
  EXPECT_TRUE(segment_->isOutdated());
}

TEST_F(SegmentRefresh, UnreadableDownloadIsReportedAndTheStaleSegmentStays) {
  // The download itself succeeds, but a segment without locations does not load. This case reaches
  // the parser, unlike those with an HTTP error status.
  server_.route("/segments/mine.json", answer(200, R"({"locations": []})"));
  vesk::test::write_file(paths_.primary, cached_);
  age_file(paths_.primary, 90);
  args_.segment_id = 7;
  args_.segment_uuid = "0b7e";
  args_.account_id = 1001;
  args_.user_id = 42;
  // The fixture's paths are for id 0, so they are worked out again here, after the account and
  // user that go into the file name are set.
  ASSERT_TRUE(segment_paths_for(args_, 7, &paths_));
  vesk::test::write_file(paths_.primary, cached_);
  age_file(paths_.primary, 90);
  ASSERT_EQ(load(), ERR_OK);
  EXPECT_EQ(first_name(), "cached");
  EXPECT_TRUE(segment_->isOutdated());
  std::vector<std::string> texts = sink_.texts();
  ASSERT_EQ(texts.size(), 1u);
  // Besides the id and uuid, the report carries invalid_file, which the report for the 404 answer
  // lacks. That line separates a file that arrived but was unusable from a download that failed.
  EXPECT_EQ(texts[0], "segment_report {\n  id: 7\n  uuid: \"0b7e\"\n  url: \"" +
                          args_.segment_url_override +
                          "\"\n  server_error_code: 74\n  invalid_file: true\n}\n");
}

TEST_F(SegmentRefresh, NothingCachedAndNothingServedIsNoSegment) {
  server_.route("/segments/mine.json", answer(503, "later"));
  segment_ = nullptr;
  EXPECT_EQ(load(), ERR_BAD_STEERING_FILE);
  EXPECT_FALSE(segment_);
  // The body of the error answer must not end up in the primary file, where the next load would
  // find it.
  EXPECT_FALSE(vesk::test::read_file(paths_.primary).size() > 0);
}

// Twelve locations are written but ten addresses are expected. Each location has two targets, and
// the answer must be the first address of one of them. Which target is chosen is left open, so the
// test accepts either.
TEST(SteeringDnsServers, OneAddressPerLocationFromTheFirstTen) {
  TempDir dir;
  SteeringArgs args = steering_test::args_in(dir);
  std::string locations;
  std::set<std::string> allowed;
  for (int i = 0; i < 12; ++i) {
    std::string a = "192.0.2." + std::to_string(i * 2 + 1);
    std::string b = "198.51.100." + std::to_string(i * 2 + 1);
    if (i < 10) allowed.insert({a, b});
    std::string targets = "[[\"";
    targets.append(a).append("\", \"10.9.9.9\"], [\"").append(b).append("\"]]");
    locations += (i > 0 ? "," : "") + location("l" + std::to_string(i), targets);
  }
  vesk::test::write_file(dir.file("segment.json"), segment_of(locations));
  // The segment of an id falls back to the default segment's files.
  args.segment_id = 7;
  // The array has two entries more than the limit, and count says how many of them were filled.
  uint32_t addresses[STEERING_MAX_DNS_SERVERS + 2] = {};
  int count = 0;
  ASSERT_EQ(steering_load_dns_servers(args, addresses, &count), ERR_OK);
  ASSERT_EQ(count, 10);
  for (int i = 0; i < count; ++i) {
    std::string text = dotted(addresses[i]);
    EXPECT_TRUE(allowed.count(text)) << text;
    // In location order: the i-th one comes from location i.
    EXPECT_TRUE(text.ends_with("." + std::to_string(i * 2 + 1))) << text;
  }

  // Without any file the built-in segment of the formation answers.
  TempDir empty;
  args.work_folder = empty.path();
  ASSERT_EQ(steering_load_dns_servers(args, addresses, &count), ERR_OK);
  EXPECT_GE(count, 1);
  // The folder is still empty and "office" has no built-in segment, so both sources fail and the
  // error reaches the caller.
  args.formation = formation_from_str("office");
  LogCapture log;
  EXPECT_EQ(steering_load_dns_servers(args, addresses, &count), ERR_BAD_STEERING_FILE);
  EXPECT_TRUE(log.contains("Loading DNS servers from segment failed - cannot get segment"));
}

}  // namespace
