#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "HeapRecords.h"
#include "https_server.h"
#include "steering-country-limitations.h"
#include "test_support.h"
#include "vesk-errors.h"

namespace {

using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
using vesk::test::LogCapture;
using vesk::test::TempDir;

// The smallest list that is valid: China may reach China, and everyone else is kept from it.
const char kMinimalList[] = R"([
  {"from": ["CN"], "action": "allow", "to": ["CN"]},
  {"from": ["*"], "action": "block", "to": ["CN"]}
])";

const char kListWithGermany[] = R"([
  {"from": ["cn"], "action": "ALLOW", "to": ["cn"]},
  {"from": ["DE"], "action": "allow", "to": ["DE", "AT"]},
  {"from": ["*"], "action": "block", "to": ["CN", "RU"]}
])";

country_limitation_list parse(const std::string& text) {
  country_limitation_list list;
  EXPECT_EQ(country_limitations_load_from_string(text.data(), text.size(), &list), 0) << text;
  return list;
}

std::vector<std::string> restrictions_for(const country_limitation_list& list, const char* country,
                                          int* action) {
  LocationRestrictions restrictions;
  EXPECT_EQ(country_limitations_to_location_restrictions(country, list, &restrictions), 0);
  *action = restrictions.action();
  return restrictions.countries();
}

// What the report sink was handed, copied out while the record lived.
struct SeenReport {
  int count = 0;
  std::string url;
  bool has_server_error_code = false;
  bool has_invalid_file = false;
  bool has_outdated_fb = false;
  bool outdated_fb = false;
  bool has_hardcoded_fb = false;
  bool hardcoded_fb = false;
};
SeenReport g_seen;

void capture_report(Proto__ClientNotifications__ClientCountryLimitationsReport* report) {
  g_seen.count++;
  g_seen.url = report->url != nullptr ? report->url : "";
  g_seen.has_server_error_code = report->has_server_error_code;
  g_seen.has_invalid_file = report->has_invalid_file && report->invalid_file;
  g_seen.has_outdated_fb = report->has_outdated_fb;
  g_seen.outdated_fb = report->outdated_fb;
  g_seen.has_hardcoded_fb = report->has_hardcoded_fb;
  g_seen.hardcoded_fb = report->hardcoded_fb;
  // A sender takes the url with it, as the telemetry sender does.
  vesk::vesklib::pbs::heapFree(report->url);
  report->url = nullptr;
}

void age_file(const std::string& path, long seconds) {
  utimbuf times{};
  times.actime = times.modtime = std::time(nullptr) - seconds;
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

class CountryLimitationsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = SeenReport{};
    ASSERT_TRUE(server_.start());
    current_ = dir_.file(COUNTRY_LIMITATIONS_FILE_NAME);
    backup_ = dir_.file(COUNTRY_LIMITATIONS_BACKUP_FILE_NAME);
  }

  int get(const char* country, LocationRestrictions* out, bool send_report = true) {
    url_ = server_.url("/country_limitation.json");
    country_limitations_request request;
    request.work_folder = dir_.path().c_str();
    request.url = url_.c_str();
    request.client_country = country;
    request.update_interval_minutes = 60;
    request.ca_path = server_.ca_file().c_str();
    request.send_report = send_report;
    request.report_sink = capture_report;
    return LocationRestrictions::get(request, out);
  }

  size_t downloads() const { return server_.requests().size(); }

  TempDir dir_;
  HttpsServer server_;
  std::string url_;
  std::string current_;
  std::string backup_;
};

TEST_F(CountryLimitationsFiles, FreshCacheIsUsedWithoutDownloadAndGetsABackup) {
  vesk::test::write_file(current_, kListWithGermany);
  LocationRestrictions restrictions;
  ASSERT_EQ(get("de", &restrictions), 0);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(restrictions.action(), COUNTRY_LIMITATION_ALLOW);
  EXPECT_EQ(restrictions.countries(), (std::vector<std::string>{"DE", "AT"}));
  EXPECT_STREQ(restrictions.clientCountry(), "de");
  EXPECT_EQ(vesk::test::read_file(backup_), kListWithGermany);
  EXPECT_EQ(g_seen.count, 0);
}

TEST_F(CountryLimitationsFiles, StaleCacheIsReplacedByTheDownloadAndItsBackup) {
  vesk::test::write_file(current_, kMinimalList);
  vesk::test::write_file(backup_, kMinimalList);
  age_file(current_, 2L * 3600);
  server_.route("/country_limitation.json", HttpResponse{200, {}, kListWithGermany});
  LocationRestrictions restrictions;
  ASSERT_EQ(get("DE", &restrictions), 0);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(restrictions.countries(), (std::vector<std::string>{"DE", "AT"}));
  EXPECT_EQ(vesk::test::read_file(current_), kListWithGermany);
  EXPECT_EQ(vesk::test::read_file(backup_), kListWithGermany);
  EXPECT_EQ(g_seen.count, 0);
}

TEST_F(CountryLimitationsFiles, FailingServerFallsBackToTheOutdatedCopyThenTheBuiltInList) {
  vesk::test::write_file(current_, kListWithGermany);
  age_file(current_, 2L * 3600);
  server_.route("/country_limitation.json", HttpResponse{503, {}, "busy"});
  LocationRestrictions restrictions;
  ASSERT_EQ(get("DE", &restrictions), 0);
  EXPECT_EQ(restrictions.countries(), (std::vector<std::string>{"DE", "AT"}));
  EXPECT_EQ(g_seen.count, 1);
  EXPECT_EQ(g_seen.url, url_);
  EXPECT_TRUE(g_seen.has_server_error_code);
  EXPECT_TRUE(g_seen.has_outdated_fb && g_seen.outdated_fb);
  EXPECT_FALSE(g_seen.has_hardcoded_fb);
  EXPECT_EQ(vesk::test::read_file(current_), kListWithGermany);

  // With neither copy readable, the built-in list: Germany falls under its wildcard rule.
  vesk::test::write_file(current_, "not json");
  vesk::test::write_file(backup_, "[]");
  g_seen = SeenReport{};
  ASSERT_EQ(get("DE", &restrictions), 0);
  EXPECT_EQ(restrictions.action(), COUNTRY_LIMITATION_BLOCK);
  EXPECT_EQ(restrictions.countries(), (std::vector<std::string>{"CN", "VN"}));
  EXPECT_TRUE(g_seen.has_hardcoded_fb && g_seen.hardcoded_fb);
  EXPECT_FALSE(g_seen.has_outdated_fb);

  // The standalone selection does not report its fallbacks.
  g_seen = SeenReport{};
  ASSERT_EQ(get("DE", &restrictions, false), 0);
  EXPECT_EQ(g_seen.count, 0);
}

TEST_F(CountryLimitationsFiles, BadDownloadNeverReplacesTheLiveCopy) {
  vesk::test::write_file(current_, kListWithGermany);
  vesk::test::write_file(backup_, kMinimalList);
  age_file(current_, 2L * 3600);
  // A list without the all-block-china rule is refused even though every rule parses.
  server_.route("/country_limitation.json",
                HttpResponse{200, {}, R"([{"from":["CN"],"action":"allow","to":["CN"]}])"});
  LocationRestrictions restrictions;
  LogCapture log;
  ASSERT_EQ(get("de", &restrictions), 0);
  EXPECT_TRUE(log.contains("all_block_china=MISSING | china_allow_china=exists"));
  EXPECT_TRUE(g_seen.has_invalid_file);
  EXPECT_TRUE(g_seen.outdated_fb);
  EXPECT_EQ(restrictions.countries(), (std::vector<std::string>{"DE", "AT"}));
  EXPECT_EQ(vesk::test::read_file(current_), kListWithGermany);
  EXPECT_EQ(vesk::test::read_file(backup_), kMinimalList);
  // Nothing of the download is left beside the cache.
  std::string listing;
  vesk::test::run_command("ls -A " + dir_.path(), &listing);
  EXPECT_EQ(listing, std::string(COUNTRY_LIMITATIONS_BACKUP_FILE_NAME) + "\n" +
                         COUNTRY_LIMITATIONS_FILE_NAME + "\n");
}

TEST_F(CountryLimitationsFiles, UnknownClientCountryGetsTheWildcardRule) {
  vesk::test::write_file(current_, R"([
    {"from": ["CN"], "action": "allow", "to": ["CN"]},
    {"from": ["*"], "action": "block", "to": ["CN"]}])");
  LocationRestrictions restrictions;
  ASSERT_EQ(get("", &restrictions), 0);  // the wildcard rule applies to an unknown country
  EXPECT_EQ(restrictions.countries(), (std::vector<std::string>{"CN"}));
  EXPECT_EQ(LocationRestrictions::get(country_limitations_request{}, &restrictions), ERR_INTERNAL);
}

TEST(CountryLimitations, BuiltInListAnswers) {
  // The built-in list is what a client without any server or cache works from.
  TempDir dir;
  HttpsServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* country;
    int action;
    size_t count;
    std::vector<std::string> first;
  } cases[] = {
      {"IL", COUNTRY_LIMITATION_BLOCK, 20, {"CN", "BH", "IR"}},
      {"ae", COUNTRY_LIMITATION_BLOCK, 2, {"IL", "CN"}},
      {"CN", COUNTRY_LIMITATION_ALLOW, 1, {"CN"}},
      {"IR", COUNTRY_LIMITATION_ALLOW, 0, {}},
      {"VN", COUNTRY_LIMITATION_ALLOW, 12, {"VN", "TH"}},
      {"US", COUNTRY_LIMITATION_BLOCK, 2, {"CN", "VN"}},
  };
  const std::string url = server.url("/missing.json");
  auto get = [&](const char* country, LocationRestrictions* out) {
    country_limitations_request request;
    request.work_folder = dir.path().c_str();
    request.url = url.c_str();
    request.client_country = country;
    request.ca_path = server.ca_file().c_str();
    return LocationRestrictions::get(request, out);
  };
  for (const Case& c : cases) {
    LocationRestrictions restrictions;
    ASSERT_EQ(get(c.country, &restrictions), 0) << c.country;
    EXPECT_EQ(restrictions.action(), c.action) << c.country;
    ASSERT_EQ(restrictions.countries().size(), c.count) << c.country;
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(restrictions.countries()[i], c.first[i]) << c.country;
    }
  }
  bool allowed = true;
  LocationRestrictions iran;
  ASSERT_EQ(get("IR", &iran), 0);
  EXPECT_EQ(iran.isLocationAllowed("DE", &allowed), 0);
  EXPECT_FALSE(allowed);
}

TEST(CountryLimitations, RulePrecedence) {
  struct Case {
    const char* list;
    const char* country;
    int action;
    std::vector<std::string> to;
  } cases[] = {
      // block then allow for the same country: allow wins
      {R"([{"from":["US"],"action":"block","to":["FR"]},{"from":["US"],"action":"allow","to":["DE"]}])",
       "us",
       COUNTRY_LIMITATION_ALLOW,
       {"DE"}},
      // a wildcard allow and a specific block: the specific rule wins
      {R"([{"from":["*"],"action":"allow","to":["FR"]},{"from":["US"],"action":"block","to":["DE"]}])",
       "US",
       COUNTRY_LIMITATION_BLOCK,
       {"DE"}},
      // two specific rules of one action: the first wins
      {R"([{"from":["US"],"action":"allow","to":["FR"]},{"from":["US"],"action":"allow","to":["DE"]}])",
       "US",
       COUNTRY_LIMITATION_ALLOW,
       {"FR"}},
      // a specific block is not replaced by a later wildcard allow
      {R"([{"from":["US"],"action":"block","to":["FR"]},{"from":["*"],"action":"allow","to":["DE"]}])",
       "US",
       COUNTRY_LIMITATION_BLOCK,
       {"FR"}},
      // a rule naming both the country and "*" counts as a wildcard rule
      {R"([{"from":["US","*"],"action":"block","to":["FR"]},{"from":["US"],"action":"block","to":["DE"]}])",
       "US",
       COUNTRY_LIMITATION_BLOCK,
       {"DE"}},
  };
  const std::string china =
      R"(,{"from":["CN"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])";
  for (const Case& c : cases) {
    std::string text(c.list);
    text.pop_back();  // the closing bracket: the China rules follow
    // The China rules come last and never apply to "US" before a specific rule does.
    country_limitation_list list = parse(text + china);
    int action = 0;
    std::vector<std::string> to = restrictions_for(list, c.country, &action);
    EXPECT_EQ(action, c.action) << c.list;
    EXPECT_EQ(to, c.to) << c.list;
  }
  LocationRestrictions unused;
  country_limitation_list only_china = parse(R"([
    {"from":["CN"],"action":"allow","to":["CN"]},
    {"from":["*"],"action":"block","to":["*"]}])");
  only_china.pop_back();
  EXPECT_EQ(country_limitations_to_location_restrictions("DE", only_china, &unused),
            ERR_BAD_STEERING_FILE);
  EXPECT_EQ(country_limitations_to_location_restrictions("DE", {}, &unused), ERR_INTERNAL);
}

TEST(CountryLimitations, MalformedListsAreRefused) {
  const char* refused[] = {
      "",
      "{}",
      "[]",
      "[1]",
      R"([{"action":"allow","to":["CN"]}])",
      R"([{"from":"CN","action":"allow","to":["CN"]}])",
      R"([{"from":["CN"],"action":"permit","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])",
      R"([{"from":["CN"],"action":1,"to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])",
      R"([{"from":["CHN"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])",
      R"([{"from":["C1"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])",
      R"([{"from":[""],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])",
      R"([{"from":[7],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])",
      // valid rules, but no all-block-china rule ("*" must be in its "from")
      R"([{"from":["CN"],"action":"allow","to":["CN"]},{"from":["DE"],"action":"block","to":["CN"]}])",
      // valid rules, but no china-allow-china rule
      R"([{"from":["*"],"action":"block","to":["CN"]}])",
  };
  for (const char* text : refused) {
    country_limitation_list list{country_limitation{}};
    EXPECT_EQ(country_limitations_load_from_string(text, strlen(text), &list),
              ERR_BAD_STEERING_FILE)
        << text;
    EXPECT_EQ(list.size(), 1u) << "the output changed for " << text;
  }
  // 301 codes in one list are too many; 300 are fine.
  auto with_codes = [](int n) {
    std::string codes;
    for (int i = 0; i < n; ++i) codes += std::string(i ? "," : "") + "\"DE\"";
    return R"([{"from":["CN"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN",)" +
           codes + "]}]";
  };
  country_limitation_list list;
  std::string fine = with_codes(299);
  std::string too_many = with_codes(300);
  EXPECT_EQ(country_limitations_load_from_string(fine.data(), fine.size(), &list), 0);
  EXPECT_EQ(country_limitations_load_from_string(too_many.data(), too_many.size(), &list),
            ERR_BAD_STEERING_FILE);
  // Any case of an action and of a code is accepted, and so is "*".
  std::string mixed =
      R"([{"from":["cN"],"action":"Allow","to":["*"]},{"from":["*"],"action":"BLOCK","to":["de","CN"]}])";
  EXPECT_EQ(country_limitations_load_from_string(mixed.data(), mixed.size(), &list), 0);
}

TEST(CountryLimitations, LocationAllowedByAction) {
  country_limitation_list list = parse(kListWithGermany);
  LocationRestrictions germany;
  ASSERT_EQ(country_limitations_to_location_restrictions("DE", list, &germany), 0);
  LocationRestrictions france;
  ASSERT_EQ(country_limitations_to_location_restrictions("FR", list, &france), 0);
  struct Case {
    const LocationRestrictions* restrictions;
    const char* location;
    bool allowed;
  } cases[] = {
      {&germany, "de", true}, {&germany, "AT", true}, {&germany, "FR", false},
      {&germany, "", false},  {&france, "ru", false}, {&france, "CN", false},
      {&france, "DE", true},  {&france, "", true},
  };
  for (const Case& c : cases) {
    bool allowed = !c.allowed;
    EXPECT_EQ(c.restrictions->isLocationAllowed(c.location, &allowed), 0);
    EXPECT_EQ(allowed, c.allowed) << c.location;
  }
  bool allowed = false;
  EXPECT_EQ(germany.isLocationAllowed(nullptr, &allowed), ERR_INTERNAL);
  EXPECT_EQ(LocationRestrictions().isLocationAllowed("DE", &allowed), ERR_INTERNAL);
  // "*" in the list names every country.
  country_limitation_list everything = parse(
      R"([{"from":["CN"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["*"]}])");
  LocationRestrictions none;
  ASSERT_EQ(country_limitations_to_location_restrictions("DE", everything, &none), 0);
  EXPECT_EQ(none.isLocationAllowed("FR", &allowed), 0);
  EXPECT_FALSE(allowed);
}

TEST(CountryLimitations, ChinaRule) {
  struct Case {
    const char* client;
    const char* candidate;
    bool allowed;
  } cases[] = {
      {"cn", "CN", true},  {"DE", "FR", true}, {"!!", "DE", true},  {"cn", "DE", false},
      {"!!", "CN", false}, {"", "cn", false},  {"DE", "CN", false}, {"CN", "!!", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steering_location_restrictions_hardcoded_is_candidate_allowed(c.client, c.candidate),
              c.allowed)
        << c.client << " -> " << c.candidate;
  }
}

}  // namespace
