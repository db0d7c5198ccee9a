#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "regional-config.h"
#include "sandbox.h"
#include "store-build-config.h"
#include "test_support.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;

const std::string kDomain = vesk::store_config::kRegionalServiceDomains[0];
const std::string kStaging = vesk::store_config::kRegionalServiceDomains[1];

TEST(RegionalConfig, StoreWritesNonEmptyUrlsAndDropsTheOverride) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    regional_config cfg{};
    std::strcpy(cfg.multi_region_client_upgrade_url, "https://client-upgrade.eu1.example");
    std::strcpy(cfg.multi_region_client_telemetry_url, "https://client-telemetry.eu1.example");
    cfg.multi_region_is_enabled_override = 0;
    ASSERT_TRUE(vesk_regional_config_store_to_file(&cfg));
    std::string text = vesk::test::read_file("/opt/vesk/vesk_regional.cfg");
    EXPECT_EQ(
        text,
        "{\n\t\"multi_region_client_upgrade_url\":\t\"https://client-upgrade.eu1.example\",\n"
        "\t\"multi_region_client_telemetry_url\":\t\"https://client-telemetry.eu1.example\"\n}");
    EXPECT_EQ(file_info("/opt/vesk/vesk_regional.cfg").mode, 0660);

    regional_config back{};
    ASSERT_TRUE(vesk_regional_config_load_from_file_default(&back));
    EXPECT_STREQ(back.multi_region_client_upgrade_url, cfg.multi_region_client_upgrade_url);
    EXPECT_STREQ(back.multi_region_client_telemetry_url, cfg.multi_region_client_telemetry_url);
    EXPECT_STREQ(back.multi_region_client_logs_upload_url, "");
    EXPECT_EQ(back.multi_region_is_enabled_override, 1);  // not written, so the default

    // A file that forbids the fallback says so until the next store.
    vesk::test::write_file("/opt/vesk/vesk_regional.cfg",
                           R"({"MULTI_REGION_IS_ENABLED_OVERRIDE": "0",
                               "multi_region_client_logs_upload_url": "https://l.eu1.example"})");
    vesk::test::LogCapture log;
    ASSERT_TRUE(vesk_regional_config_load_from_file_default(&back));
    EXPECT_EQ(back.multi_region_is_enabled_override, 0);
    EXPECT_STREQ(back.multi_region_client_logs_upload_url, "https://l.eu1.example");
    EXPECT_STREQ(back.multi_region_client_upgrade_url, "");
    EXPECT_TRUE(
        log.contains("Fallback to legacy service Urls (multi_region_is_enabled_override), "
                     "set to False"));
    ASSERT_TRUE(vesk_regional_config_store_to_file(&back));
    ASSERT_TRUE(vesk_regional_config_load_from_file_default(&back));
    EXPECT_EQ(back.multi_region_is_enabled_override, 1);
  });
}

TEST(RegionalConfig, LoadRefusesWhatIsNotAConfiguration) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    regional_config cfg{};
    std::memset(&cfg, 'x', sizeof(cfg));
    EXPECT_FALSE(vesk_regional_config_load_from_file_default(&cfg));  // no file
    EXPECT_STREQ(cfg.multi_region_client_upgrade_url, "");
    EXPECT_EQ(cfg.multi_region_is_enabled_override, 1);

    vesk::test::write_file("/opt/vesk/vesk_regional.cfg", "not json");
    EXPECT_FALSE(vesk_regional_config_load_from_file_default(&cfg));
    EXPECT_EQ(cfg.multi_region_is_enabled_override, 1);

    // A URL of 256 characters does not fit; the override as a word is invalid.
    std::string long_url = "https://" + std::string(248, 'a');
    vesk::test::write_file("/opt/vesk/vesk_regional.cfg",
                           "{\"multi_region_client_upgrade_url\": \"" + long_url +
                               "\", \"multi_region_is_enabled_override\": \"no\"}");
    EXPECT_TRUE(vesk_regional_config_load_from_file_default(&cfg));
    EXPECT_STREQ(cfg.multi_region_client_upgrade_url, "");
    EXPECT_EQ(cfg.multi_region_is_enabled_override, 1);
  });
}

TEST(RegionalConfig, ServiceUrlShapes) {
  struct Case {
    std::string url;
    int result;
  };
  const Case cases[] = {
      {"https://client-upgrade.eu1." + kDomain, REGIONAL_URL_OK},
      {"https://client-upgrade.us12." + kStaging, REGIONAL_URL_OK},
      {"https://client-upgrade.acme-eu1-prod." + kDomain, REGIONAL_URL_OK},
      {"https://client-upgrade.a1-US2-b2." + kDomain, REGIONAL_URL_OK},
      {"https://client-upgrade.eu1." + kDomain + "/", REGIONAL_URL_BAD_DOMAIN},
      {"https://client-upgrade.eu1." + kDomain + ":443", REGIONAL_URL_BAD_DOMAIN},
      {"https://client-upgrade.eu1.other.test", REGIONAL_URL_BAD_DOMAIN},
      {"https://client-upgrade.eu1", REGIONAL_URL_BAD_DOMAIN},
      {"https://client-upgrade.eu123." + kDomain, REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-upgrade.e1." + kDomain, REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-upgrade.acme--eu1-prod." + kDomain, REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-upgrade.acme-eu1." + kDomain, REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-upgrade.acme-eu1-prod-x." + kDomain, REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-upgrade.acme-prod-eu1." + kDomain, REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-upgrade." + std::string(20, 'a') + "-eu1-" + std::string(10, 'b') + "." +
           kDomain,
       REGIONAL_URL_BAD_REGION_LABEL},  // longer than 30 characters
      {"https://client-upgrade", REGIONAL_URL_BAD_REGION_LABEL},
      {"https://client-logs.eu1." + kDomain, REGIONAL_URL_BAD_FIRST_LABEL},
      {"https://x.client-upgrade.eu1." + kDomain, REGIONAL_URL_BAD_FIRST_LABEL},
      {"http://client-upgrade.eu1." + kDomain, REGIONAL_URL_BAD_SCHEME},
      {"client-upgrade.eu1." + kDomain, REGIONAL_URL_BAD_SCHEME},
      {"", REGIONAL_URL_BAD_SCHEME},
      {"https://" + std::string(248, 'a'), REGIONAL_URL_BAD_SCHEME},        // 256 characters
      {"http://client-upgrade..eu1." + kDomain, REGIONAL_URL_EMPTY_LABEL},  // before the scheme
      {"https://client-upgrade.eu1." + kDomain + "..", REGIONAL_URL_EMPTY_LABEL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_regional_service_url(c.url.c_str(), "client-upgrade"), c.result) << c.url;
  }
  EXPECT_EQ(check_regional_service_url(nullptr, "client-upgrade"), REGIONAL_URL_BAD_SCHEME);
}

}  // namespace
