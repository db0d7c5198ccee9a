#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionCacheManager.h"
#include "client_notifications.pb-c.h"
#include "test_support.h"
#include "utils/base/vesk_file_utils.h"

namespace {

using namespace vesk::vesklib;
using vesk::test::LogCapture;
using vesk::test::TempDir;

constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 86400;

struct SentReport {
  bool enabled;
  bool known_network;
  bool data_is_up_to_date;
  std::vector<vesk_telemetry_conn_cache_check> checks;
};

// A manager over a temporary work folder with a clock and a report sink of the test's own.
struct CacheFixture {
  TempDir dir;
  std::atomic<int64_t> now{kNow};
  std::mutex lock;
  std::vector<SentReport> reports;  // guarded by lock
  std::optional<connection_cache_office_config> office_config;

  std::shared_ptr<ConnectionCacheManager> make(
      bool enabled = true, uint32_t validity = CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS,
      uint32_t account = 0) {
    ConnectionCacheManager::Services services;
    services.now = [this] { return now.load(); };
    services.fetch_office_config = [this] { return office_config; };
    services.send_report = [this](const vesk_telemetry_conn_cache_report& report) {
      std::lock_guard<std::mutex> guard(lock);
      reports.push_back({report.enabled,
                         report.known_network,
                         report.data_is_up_to_date,
                         {report.checks, report.checks + report.check_count}});
    };
    return std::make_shared<ConnectionCacheManager>(dir.path(), enabled, validity, account,
                                                    std::move(services));
  }
  std::string file() const { return dir.file(CONNECTION_CACHE_FILE_NAME); }
  nlohmann::json stored() const { return nlohmann::json::parse(vesk::test::read_file(file())); }
  void store(const nlohmann::json& json) const { vesk::test::write_file(file(), json.dump()); }
  size_t report_count() { return sent().size(); }
  // The reports so far (the updater thread adds to them).
  std::vector<SentReport> sent() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }
};

const nlohmann::json kOffice = {{"behind_edgebox", true},  {"in_office_mode", true},
                                {"api_ip_private", false}, {"account_id", 77},
                                {"gw_ip", 16843018},       {"gw_alt_ip", 0}};

TEST(ConnectionCache, LoadFindsTheNetworkAndDropsOutdatedEntries) {
  CacheFixture f;
  f.store({{"home", {{"connection_timestamp", kNow - kDay}, {"maybe_in_captive_portal", false}}},
           {"cafe", {{"connection_timestamp", kNow - 8 * kDay}, {"captive_portal_url", "x"}}}});
  auto cache = f.make();

  EXPECT_TRUE(cache->load("home"));
  EXPECT_TRUE(cache->isActive());
  EXPECT_EQ(cache->getFlag(CONN_CACHE_MAYBE_IN_CAPTIVE_PORTAL), false);
  cache->sendCacheReport();

  LogCapture log;
  EXPECT_FALSE(cache->load("cafe"));
  EXPECT_TRUE(log.contains("Cache is not up to date - clear data."));
  EXPECT_FALSE(cache->getText(CONN_CACHE_CAPTIVE_PORTAL_URL));
  EXPECT_FALSE(cache->store().contains("cafe"));
  cache->sendCacheReport();

  EXPECT_FALSE(cache->load("office"));
  cache->sendCacheReport();
  // A second report without a load keeps saying that the cache is on.
  cache->sendCacheReport();

  ASSERT_EQ(f.reports.size(), 4u);
  // known_network tells whether the network had an entry.
  EXPECT_TRUE(f.reports[0].enabled && f.reports[0].known_network &&
              f.reports[0].data_is_up_to_date);
  EXPECT_TRUE(f.reports[1].known_network);
  EXPECT_FALSE(f.reports[1].data_is_up_to_date);
  EXPECT_FALSE(f.reports[2].known_network);
  EXPECT_TRUE(f.reports[3].enabled);
  EXPECT_FALSE(f.reports[3].known_network);

  // A time stamp ahead of the clock counts as up to date.
  f.store({{"home", {{"connection_timestamp", kNow + kDay}}}});
  EXPECT_TRUE(cache->load("home"));
}

TEST(ConnectionCache, UnreadableFilesLeaveTheStoreAsItWas) {
  CacheFixture f;
  auto cache = f.make();
  EXPECT_FALSE(cache->load("home"));  // no file yet
  f.store({{"home", {{"connection_timestamp", kNow}}}});
  ASSERT_TRUE(cache->load("home"));
  for (const char* text : {"", "not json", "[1,2]", "\"text\""}) {
    vesk::test::write_file(f.file(), text);
    EXPECT_FALSE(cache->load("home")) << text;
    EXPECT_TRUE(cache->store().contains("home")) << text;
  }
  // Members of the wrong type read as absent, and a timestamp that is not a number is none.
  f.store({{"home",
            {{"connection_timestamp", "yesterday"},
             {"maybe_in_office_mode", 1},
             {"office_info", {{"behind_edgebox", true}}}}}});
  EXPECT_FALSE(cache->load("home"));
  f.store({{"home",
            {{"connection_timestamp", kNow},
             {"maybe_in_office_mode", 1},
             {"office_info", {{"behind_edgebox", true}}}}}});
  ASSERT_TRUE(cache->load("home"));
  EXPECT_FALSE(cache->getFlag(CONN_CACHE_MAYBE_IN_OFFICE_MODE));
  EXPECT_FALSE(cache->getOfficeInfo());
}

TEST(ConnectionCache, FileLayoutAndTheFailedTunnelRule) {
  CacheFixture f;
  f.store({{"home",
            {{"connection_timestamp", kNow - 100},
             {"maybe_in_captive_portal", true},
             {"captive_portal_url", "http://portal.test/"},
             {"office_info", kOffice}}}});
  auto cache = f.make();
  ASSERT_TRUE(cache->load("home"));
  std::optional<connection_cache_office_info> office = cache->getOfficeInfo();
  ASSERT_TRUE(office);
  EXPECT_TRUE(office->in_office_mode);
  EXPECT_EQ(office->account_id, 77u);
  EXPECT_EQ(office->gw_ip, 16843018u);

  f.now += 10;
  cache->onTunnelCreationFailed();
  EXPECT_TRUE(cache->tunnelCreationFailed());
  EXPECT_EQ(f.stored(), (nlohmann::json{{"home", {{"connection_timestamp", kNow + 10}}}}));

  // Erasing a member of a network without an entry leaves that network as null; members are
  // in name order, indented by four, and texts are not escaped.
  ASSERT_FALSE(cache->load("Caf\u00e9 \u2615"));
  cache->setFlag(CONN_CACHE_MAYBE_IN_CAPTIVE_PORTAL, std::nullopt);
  cache->write();
  std::string text = vesk::test::read_file(f.file());
  EXPECT_EQ(text,
            "{\n"
            "    \"Caf\u00e9 \u2615\": null,\n"
            "    \"home\": {\n"
            "        \"connection_timestamp\": 1800000010\n"
            "    }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A network name that is not UTF-8 is written with a replacement, not a crash.
  ASSERT_FALSE(cache->load(std::string("bad\xff", 4)));
  cache->setText(CONN_CACHE_CAPTIVE_PORTAL_URL, std::string("u\xfe"));
  cache->write();
  EXPECT_NE(vesk::test::read_file(f.file()).find("bad\xef\xbf\xbd"), std::string::npos);
}

TEST(ConnectionCache, WithoutANetworkOrWhenDisabledNothingIsWritten) {
  CacheFixture f;
  auto cache = f.make();
  LogCapture log;
  cache->updateConnectionTimestamp();
  cache->setFlag(CONN_CACHE_MAYBE_IN_CAPTIVE_PORTAL, true);
  EXPECT_FALSE(cache->getFlag(CONN_CACHE_MAYBE_IN_CAPTIVE_PORTAL));
  EXPECT_FALSE(cache->isActive());
  EXPECT_FALSE(cache->setGeoInfoJson({{"country", "DE"}}));
  EXPECT_TRUE(log.contains("Cache is not initialized!"));
  EXPECT_TRUE(log.contains("Connection cache is uninitialized - skip writing to file"));
  EXPECT_FALSE(file_exists(f.file().c_str()));

  auto disabled = f.make(false);
  disabled->load("home");
  disabled->updateConnectionTimestamp();
  EXPECT_FALSE(file_exists(f.file().c_str()));
  EXPECT_FALSE(disabled->setGeoInfoJson({{"country", "DE"}}));
  disabled->sendCacheReport();
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_FALSE(f.reports[0].enabled);

  // Geolocation is kept per network while the cache is on.
  ASSERT_FALSE(cache->load("home"));
  nlohmann::json geo = {{"country", "DE"}, {"loc", "52.520,13.405"}};
  EXPECT_TRUE(cache->setGeoInfoJson(geo));
  EXPECT_EQ(cache->getGeoInfoJson(), geo);
  EXPECT_EQ(f.stored()["home"]["geoinfo"], geo);
}

TEST(ConnectionCache, TunnellessConfigurationMarksAPossibleOffice) {
  connection_cache_office_config office{true, false, 42, 3, false};
  struct Case {
    const char* what;
    connection_cache_office_config config;
    uint32_t expected_account;
    bool cached_in_office;
    bool marked;
  } cases[] = {
      {"an office of the account", office, 42, false, true},
      {"any account expected", office, 0, false, true},
      {"another account", office, 41, false, false},
      {"not internal", {false, false, 42, 3, false}, 42, false, false},
      {"through a VPN", {true, true, 42, 3, false}, 42, false, false},
      {"another formation", {true, false, 42, 4, false}, 42, false, false},
      {"office mode disabled", {true, false, 42, 3, true}, 42, false, false},
      {"already known as an office", office, 42, true, false},
  };
  for (const Case& c : cases) {
    CacheFixture f;
    nlohmann::json entry = {{"connection_timestamp", kNow}};
    if (c.cached_in_office) entry["office_info"] = kOffice;
    f.store({{"home", entry}});
    auto cache = f.make(true, CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS, c.expected_account);
    ASSERT_TRUE(cache->load("home"));
    cache->setFormation(3);
    cache->onTnlsConfigUpdate(c.config);
    EXPECT_EQ(cache->getFlag(CONN_CACHE_MAYBE_IN_OFFICE_MODE).value_or(false), c.marked) << c.what;
    EXPECT_EQ(f.stored()["home"].contains("maybe_in_office_mode"), c.marked) << c.what;
  }
}

TEST(ConnectionCache, OfficeUpdaterReportsTheCachedAndTheActualState) {
  CacheFixture f;
  f.store({{"home", {{"connection_timestamp", kNow}}}});
  f.office_config = connection_cache_office_config{true, false, 42, 3, false};
  auto cache = f.make(true, CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS, 42);
  ASSERT_TRUE(cache->load("home"));
  cache->setFormation(3);
  cache->addReportEntry(PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__CAPTIVE_PORTAL_CHECK,
                        PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__CAPTIVE_PORTAL,
                        PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__CAPTIVE_PORTAL);
  std::weak_ptr<ConnectionCacheManager> watch = cache;
  cache->onTunnelCreationSucceed();
  // The updater keeps the manager alive after its owner lets go.
  cache.reset();
  ASSERT_TRUE(vesk::test::eventually([&] { return f.report_count() == 1; }));
  ASSERT_TRUE(vesk::test::eventually([&] { return watch.expired(); }));
  const SentReport report = f.sent()[0];
  EXPECT_TRUE(report.known_network);
  ASSERT_EQ(report.checks.size(), 2u);
  EXPECT_EQ(report.checks[1].check_type,
            PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__OFFICE_MODE_CHECK);
  EXPECT_EQ(report.checks[1].cached_state,
            PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER);
  EXPECT_EQ(report.checks[1].actual_state,
            PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__IN_OFFICE);
  EXPECT_EQ(f.stored()["home"]["maybe_in_office_mode"], true);

  // Configuration updates published on the topic reach the manager while it lives.
  vesk::rt::NotificationsTopicPublisher<connection_cache_office_config> topic;
  CacheFixture h;
  h.store({{"home", {{"connection_timestamp", kNow}}}});
  auto subscriber = h.make(true, CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS, 42);
  ASSERT_TRUE(subscriber->load("home"));
  subscriber->setFormation(3);
  std::weak_ptr<ConnectionCacheManager> weak = subscriber;
  subscriber->holdSubscription(topic.subscribe([weak](const connection_cache_office_config& c) {
    if (auto alive = weak.lock()) alive->onTnlsConfigUpdate(c);
  }));
  topic.publish({true, false, 42, 3, false});
  EXPECT_EQ(subscriber->getFlag(CONN_CACHE_MAYBE_IN_OFFICE_MODE), true);
  subscriber.reset();
  topic.publish({true, false, 42, 3, false});  // nobody left to call

  // A manager without a shared owner cannot start the updater.
  ConnectionCacheManager unowned(f.dir.path(), true, 1, 0, {});
  EXPECT_THROW(unowned.onTunnelCreationSucceed(), std::bad_weak_ptr);

  // When the fetch fails the report still goes out, without an office entry.
  CacheFixture g;
  auto other = g.make();
  std::weak_ptr<ConnectionCacheManager> other_watch = other;
  other->onTunnelCreationSucceed();
  other.reset();
  ASSERT_TRUE(vesk::test::eventually([&] { return other_watch.expired(); }));
  ASSERT_EQ(g.sent().size(), 1u);
  EXPECT_TRUE(g.sent()[0].checks.empty());
}

// Two managers of one work folder write at the same time, while a reader reads the file: the
// reader only ever sees a whole store, and the last write is what stays.
TEST(ConnectionCache, ConcurrentWritersNeverLeaveATornFile) {
  CacheFixture f;
  auto first = f.make();
  auto second = f.make();
  first->load("first");
  second->load("second");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = vesk::test::read_file(f.file());
      if (text.empty()) continue;
      reads++;
      nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_discarded() || !json.is_object()) torn++;
    }
  });
  auto writer = [](const std::shared_ptr<ConnectionCacheManager>& cache, const std::string& tag) {
    for (int i = 0; i < 150; ++i) {
      cache->setText(CONN_CACHE_CAPTIVE_PORTAL_URL,
                     tag + std::string(2000, 'x') + std::to_string(i));
      cache->write();
    }
  };
  std::thread a(writer, first, "a");
  std::thread b(writer, second, "b");
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  second->write();
  nlohmann::json last = f.stored();
  EXPECT_EQ(last, second->store().toJson());
  // Nothing of the writes is left beside the file.
  std::string listing;
  vesk::test::run_command("ls -A " + f.dir.path(), &listing);
  EXPECT_EQ(listing, std::string(CONNECTION_CACHE_FILE_NAME) + "\n");
}

}  // namespace
