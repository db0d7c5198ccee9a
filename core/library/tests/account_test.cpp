// Account and user properties: direct and selected keys, their forms, defaults and ranges.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "vesk-config.h"

namespace account_test {

VeskConfig parse(const std::string& account, const std::string& user) {
  std::string doc = "{";
  if (!account.empty()) doc += "\"account_properties\": {" + account + "}";
  if (!account.empty() && !user.empty()) doc += ",";
  if (!user.empty()) doc += "\"user_properties\": {" + user + "}";
  doc += "}";
  return VeskConfig(doc, "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
}

TEST(AccountProperties, DirectKeysTakeTheUserValueOfTheRightForm) {
  EXPECT_EQ(parse(R"("vpn_client_steering_probe_retries": 5)",
                  R"("vpn_client_steering_probe_retries": "7")")
                .vpn_client_steering_probe_retries,
            7);
  EXPECT_EQ(parse(R"("vpn_client_steering_probe_retries": "7")",
                  R"("vpn_client_steering_probe_retries": [1])")
                .vpn_client_steering_probe_retries,
            7);
  EXPECT_EQ(parse(R"("vpn_client_capport_enabled": "true")", "").vpn_client_capport_enabled, true);
  EXPECT_EQ(parse(R"("vpn_client_n_candidates": "-1")", "").vpn_client_n_candidates, 0xFFFFFFFFu);
  EXPECT_EQ(parse(R"("vpn_client_n_candidates": 4)", "").vpn_client_n_candidates, 4u);
}

TEST(AccountProperties, SomeKeysTakeTheUserObjectWheneverItHasThem) {
  VeskConfig config = parse(
      R"("vpn_client_steering_url": "https://a.example", "vpn_client_enable_steering_linux": 1,
         "vpn_client_device_posture_anti_malware_rtp_policy": 2, "vpn_client_geoinfo_url": "g")",
      R"("vpn_client_steering_url": 5, "vpn_client_enable_steering_linux": "on",
         "vpn_client_device_posture_anti_malware_rtp_policy": [])");
  EXPECT_FALSE(config.vpn_client_steering_url);
  EXPECT_EQ(config.vpn_client_enable_steering_linux, -1);
  EXPECT_EQ(config.vpn_client_device_posture_anti_malware_rtp_policy, 1u);
  EXPECT_STREQ(config.vpn_client_geoinfo_url.get(), "g");
}

TEST(AccountProperties, SelectedKeysComeFromTextsWithUserOverAccount) {
  VeskConfig config = parse(
      R"("vpn_client_sa_pop_selection_enabled": "false", "vpn_client_sa_pop_selection_interval_mins": 5,
         "vpn_client_anti_tamper_enable.linux": "1", "vpn_client_anti_tamper_enable": "0",
         "vpn_client_upgrade_max_snooze_count.mac": "9", "crash_upload_interval": "60x")",
      R"("vpn_client_sa_pop_selection_enabled": "true")");
  EXPECT_TRUE(config.vpn_client_sa_pop_selection_enabled);
  // A selected key given only as a JSON number is not seen.
  EXPECT_EQ(config.vpn_client_sa_pop_selection_interval_mins, 0u);
  EXPECT_TRUE(config.vpn_client_anti_tamper_enable);
  EXPECT_EQ(config.vpn_client_upgrade_max_snooze_count, -1);
  EXPECT_EQ(config.crash_upload_interval, 86400u);
}

TEST(AccountProperties, WifiTextsAndSampleCountsAreChecked) {
  const struct {
    const char* threshold;
    bool kept;
  } thresholds[] = {{"-70 ", true}, {"-70dB", false}, {"0", false},
                    {"nan", false}, {"-inf", false},  {"-3.5", true}};
  for (const auto& t : thresholds) {
    VeskConfig config = parse(
        std::string(R"("vpn_client_network_info_wifi_threshold_dbm": ")") + t.threshold + "\"", "");
    EXPECT_EQ(config.vpn_client_network_info_wifi_threshold_dbm != nullptr, t.kept) << t.threshold;
  }
  EXPECT_STREQ(parse(R"("vpn_client_network_info_wifi_hysteresis": "0")", "")
                   .vpn_client_network_info_wifi_hysteresis.get(),
               "0");
  EXPECT_FALSE(parse(R"("vpn_client_network_info_wifi_hysteresis": "-1")", "")
                   .vpn_client_network_info_wifi_hysteresis);
  VeskConfig samples = parse(R"("vpn_client_network_info_wifi_sample_seconds": "0",
                                "vpn_client_network_info_wifi_min_samples": "4")",
                             "");
  EXPECT_EQ(samples.vpn_client_network_info_wifi_sample_seconds, -1);
  EXPECT_EQ(samples.vpn_client_network_info_wifi_min_samples, 4);
}

TEST(AccountProperties, OutOfRangeValuesFallBackToDefaults) {
  const struct {
    const char* weight;
    uint8_t expected;
  } weights[] = {{"300", 255}, {"200", 255}, {"-1", 255},   {"101", 255},
                 {"100", 100}, {"0", 0},     {"\"55\"", 55}};
  for (const auto& w : weights) {
    vesk::test::LogCapture log;
    VeskConfig config =
        parse(std::string(R"("vpn_client_steering_distance_weight_0_to_100": )") + w.weight, "");
    EXPECT_EQ(config.vpn_client_steering_distance_weight_0_to_100, w.expected) << w.weight;
    if (w.expected == 255) {
      EXPECT_TRUE(log.contains("is outside 0-100, ignored")) << w.weight;
    }
  }
  vesk::test::LogCapture log;
  VeskConfig rtp = parse(R"("vpn_client_device_posture_anti_malware_rtp_policy": 3)", "");
  EXPECT_EQ(rtp.vpn_client_device_posture_anti_malware_rtp_policy, 1u);
  EXPECT_TRUE(log.contains(
      "device posture anti malware rtp policy has undefined value: 3, will use default value"));
  EXPECT_EQ(parse(R"("vpn_client_device_posture_anti_malware_rtp_policy": 0)", "")
                .vpn_client_device_posture_anti_malware_rtp_policy,
            0u);
  EXPECT_FALSE(parse(R"("vpn_client_enable_dummy_dns_for_pop_ip": 2)", "")
                   .vpn_client_enable_dummy_dns_for_pop_ip);
  EXPECT_TRUE(parse(R"("vpn_client_enable_dummy_dns_for_pop_ip": "1")", "")
                  .vpn_client_enable_dummy_dns_for_pop_ip);
}

TEST(AccountProperties, OptionalFlags) {
  VeskConfig config = parse(R"("vpn_client_block_ipv6_permit_localhost": 2,
                               "vpn_client_early_reauth_browser.linux": "True")",
                            "");
  ASSERT_TRUE(config.vpn_client_block_ipv6_permit_localhost.has_value());
  EXPECT_FALSE(*config.vpn_client_block_ipv6_permit_localhost);
  ASSERT_TRUE(config.vpn_client_early_reauth_browser.has_value());
  EXPECT_TRUE(*config.vpn_client_early_reauth_browser);
  EXPECT_TRUE(config.early_reauth_browser);
  VeskConfig absent = parse(R"("vpn_client_capport_enabled": true)", "");
  EXPECT_FALSE(absent.vpn_client_block_ipv6_permit_localhost.has_value());
  EXPECT_FALSE(absent.vpn_client_early_reauth_browser.has_value());
  EXPECT_FALSE(absent.early_reauth_browser);
  EXPECT_TRUE(parse(R"("vpn_client_block_ipv6_permit_localhost": "1")", "")
                  .vpn_client_block_ipv6_permit_localhost.value_or(false));
}

TEST(AccountProperties, EarlyReauthMarginDefaultsToTheAccountConfiguration) {
  GPValueParser parser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr);
  VeskConfig from_account(R"({"account_configuration": {"early_reauth_before_expiry_sec": 300},
                             "account_properties": {}})",
                          "", GPValueParser(GPValueParser::OS_LINUX, nullptr, 1u, nullptr));
  EXPECT_EQ(from_account.early_reauth_before_expiry_sec, 300);
  VeskConfig overridden(R"({"account_configuration": {"early_reauth_before_expiry_sec": 300},
      "user_properties": {"vpn_client_early_reauth_before_expiry_sec": "120"}})",
                        "", std::move(parser));
  EXPECT_EQ(overridden.early_reauth_before_expiry_sec, 120);
}

TEST(AccountProperties, NeitherObjectGivesDefaultsAndOneError) {
  vesk::test::LogCapture log;
  VeskConfig config(R"({"account_properties": [1], "user_properties": "x"})", "",
                    GPValueParser(std::nullopt, nullptr));
  EXPECT_EQ(config.vpn_client_steering_reconnect_distance_km, 200);
  EXPECT_EQ(config.vpn_client_dp_max_wait_on_running_collection_sec, 60u);
  EXPECT_TRUE(config.vpn_client_site_blacklist_enabled);
  EXPECT_EQ(config.vpn_client_captive_portal_max_wait_minutes, 0xFFFFFFFFu);
  size_t errors = 0;
  for (const std::string& line : log.lines()) {
    errors += line.find("received NULL configuration") != std::string::npos;
  }
  EXPECT_EQ(errors, 1u);
}

}  // namespace account_test
