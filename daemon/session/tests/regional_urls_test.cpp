// Regional service URLs: which URLs count as the provider's, how a stored record takes a new
// one, and which telemetry URL a run starts with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client-cfg.h"
#include "regional-urls.h"
#include "session-build-config.h"
#include "test_support.h"

namespace {

const std::string kDomain = "vesk-service.test";
const std::string kStaging = "vesk-service-staging.test";
const char* label(int index) { return regional_service_label(index); }

TEST(RegionalUrls, ServiceUrlCodes) {
  struct Case {
    std::string url;
    int service;
    int result;
  };
  const Case cases[] = {
      {"https://client-telemetry.eu1." + kDomain, REGIONAL_CLIENT_TELEMETRY_SERVICE, 0},
      {"https://client-telemetry.eu1." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 2},
      {"https://client-logs.us12." + kStaging, REGIONAL_CLIENT_LOGS_UPLOAD_SERVICE, 0},
      {"https://client-upgrade.acme-us12-prod." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 0},
      {"https://client-upgrade.acme--us12-prod." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 3},
      {"https://client-upgrade.acme-us12-prod-x." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 3},
      {"https://client-upgrade.acme-u1-prod." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 3},
      {"https://client-upgrade.eu1.other.test", REGIONAL_CLIENT_UPGRADE_SERVICE, 4},
      {"http://client-upgrade.eu1." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 1},
      {"http://client-upgrade..eu1." + kDomain, REGIONAL_CLIENT_UPGRADE_SERVICE, 5},
      {"https://client-upgrade.eu1." + kDomain + "/..", REGIONAL_CLIENT_UPGRADE_SERVICE, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_service_url(c.url.c_str(), c.url.size(), label(c.service)), c.result)
        << c.url;
  }
  EXPECT_EQ(validate_service_url(nullptr, 256, label(0)), 5);
  // ".." only counts within the limit; past it the rest of the check still refuses the URL.
  const std::string late = "https://client-upgrade.eu1." + kDomain + "..";
  EXPECT_EQ(validate_service_url(late.c_str(), 10, label(0)), 5);

  EXPECT_TRUE(is_region_code("eu1"));
  EXPECT_TRUE(is_region_code("US12"));
  for (const char* bad : {"e1", "eu123", "1u1", "eux", "", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(is_region_code(bad)) << (bad != nullptr ? bad : "(null)");
  }
  EXPECT_STREQ(regional_service_name(7), "Unknown Service Url");
}

TEST(RegionalUrls, ASlotTakesOnlyANewValidUrlAndKeepsItsTerminator) {
  char slot[kRegionalUrlSize] = {};
  const std::string url = "https://client-upgrade.eu1." + kDomain;
  vesk::test::LogCapture log;
  EXPECT_TRUE(update_regional_url_helper(slot, url.c_str(), REGIONAL_CLIENT_UPGRADE_SERVICE));
  EXPECT_EQ(std::string(slot), url);
  EXPECT_TRUE(
      log.contains("REGIONAL_CLIENT_UPGRADE_SERVICE was updated to <" + url + "> (was <>)"));

  log.clear();
  EXPECT_FALSE(update_regional_url_helper(slot, url.c_str(), REGIONAL_CLIENT_UPGRADE_SERVICE));
  EXPECT_FALSE(update_regional_url_helper(slot, nullptr, REGIONAL_CLIENT_UPGRADE_SERVICE));
  EXPECT_TRUE(log.lines().empty()) << "the same URL changes nothing and logs nothing";

  const std::string other = "https://client-telemetry.eu1." + kDomain;
  EXPECT_FALSE(update_regional_url_helper(slot, other.c_str(), REGIONAL_CLIENT_UPGRADE_SERVICE));
  EXPECT_FALSE(update_regional_url_helper(slot, other.c_str(), 9));
  EXPECT_EQ(std::string(slot), url);
  EXPECT_TRUE(log.contains("Internal error, invalid regional service url: " + other +
                           " for service: REGIONAL_CLIENT_UPGRADE_SERVICE ,err: 2"));
  EXPECT_TRUE(log.contains("for service: Unknown Service Url ,err: 2"));

  regional_config record{};
  EXPECT_TRUE(update_regional_urls(&record, {url.c_str(), other.c_str(), nullptr}));
  EXPECT_STREQ(record.multi_region_client_telemetry_url, other.c_str());
  EXPECT_FALSE(update_regional_urls(&record, {url.c_str(), other.c_str(), nullptr}));
}

TEST(RegionalUrls, TheRunsTelemetryUrl) {
  const std::string regional = "https://client-telemetry.eu1." + kDomain;
  struct Case {
    const char* name;
    const char* own;
    std::string regional;
    int32_t override_value;
    uint32_t formation;
    const char* already;
    std::string expected;
  };
  const Case cases[] = {
      {"the configuration's own", "https://own.test/t", regional, 1, 0, "", "https://own.test/t"},
      {"a valid regional one", "", regional, 0, 0, "", regional},
      {"an invalid regional one falls back", "", "https://client-upgrade.eu1." + kDomain, 1, 0, "",
       vesk::session_config::kTelemetryUrlProduction},
      {"another formation's built-in URL", "", "", 1, 3, "",
       vesk::session_config::kTelemetryUrlOther},
      {"no fallback allowed", "", "", 0, 0, "", ""},
      {"what the buffer holds stays", "", "", 0, 0, "https://kept.test", "https://kept.test"},
  };
  for (const Case& c : cases) {
    client_cfg cfg{};
    std::strcpy(cfg.telemetry_url, c.own);
    std::strcpy(cfg.regional.multi_region_client_telemetry_url, c.regional.c_str());
    cfg.regional.multi_region_is_enabled_override = c.override_value;
    cfg.cred.pop_formation = c.formation;
    char buffer[kRegionalUrlSize] = {};
    std::strcpy(buffer, c.already);
    get_telemetry_url_for_context(&cfg, buffer);
    EXPECT_EQ(std::string(buffer), c.expected) << c.name;
  }
}

}  // namespace
