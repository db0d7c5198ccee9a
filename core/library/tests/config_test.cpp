// The configuration record: fixture documents against the fields and defaults they give.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_support.h"
#include "vesk-config.h"
#include "vesk-unique.h"

namespace config_test {

GPValueParser linux_parser() {
  return GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr);
}

uint32_t ipv4(const char* text) {
  uint32_t address = 0;
  inet_pton(AF_INET, text, &address);
  return address;
}

size_t count_lines(const vesk::test::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(VeskConfigParse, InvalidJsonThrows) {
  try {
    VeskConfig config("{not json", "", linux_parser());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "received invalid configuration from server");
  }
}

TEST(VeskConfigParse, NonObjectDocumentGivesAllDefaults) {
  vesk::test::LogCapture log;
  VeskConfig config("[1, 2]", "", linux_parser());
  EXPECT_FALSE(config.always_on);
  EXPECT_FALSE(config.split_tunnel);
  EXPECT_FALSE(config.dns);
  EXPECT_FALSE(config.domain_joined_hosts);
  EXPECT_FALSE(config.support_config);
  EXPECT_FALSE(config.co_branding);
  EXPECT_FALSE(config.anti_tamper);
  EXPECT_FALSE(config.anti_tamper_exclusion);
  EXPECT_EQ(config.worker_thread_id, -1);
  EXPECT_EQ(config.enable_pqc, -1);
  EXPECT_EQ(config.disable_tcp_connection, -1);
  EXPECT_EQ(config.force_tcp_connection, -1);
  EXPECT_EQ(config.vpn_upgrade_mode, 1);
  EXPECT_TRUE(config.vpn_client_show_connection_timer);
  EXPECT_TRUE(config.vpn_client_userFeedbackFromClientEnabled);
  EXPECT_EQ(config.vpn_client_steering_probe_retries, 3);
  EXPECT_EQ(config.vpn_client_steering_distance_weight_0_to_100, 255);
  EXPECT_EQ(config.vpn_client_connection_cache_validity_period, 604800u);
  EXPECT_EQ(config.vpn_client_n_candidates, 0xFFFFFFFFu);
  EXPECT_TRUE(config.vpn_client_network_info_office_mode);
  EXPECT_EQ(count_lines(log, "received NULL configuration"), 1u);
}

const char* kFullDocument = R"({
  "revision_account": "18446744073709551615",
  "Revision_Site": 42,
  "revision_site": 43,
  "always_on": {
    "enabled": true, "enabled_linux": "1", "start_minimized": "False", "allow_bypass": true,
    "bypass_seed": "seed-1",
    "policy": {"allow_user_bypass": true, "bypass_duration_sec": "600", "allow_fail_open": true,
               "anti_tamper_action": {"mode": "block"}}
  },
  "proto.SplitTunnelConfig": {
    "force_remote_conf": true,
    "include": [{"ip": "10.0.0.0", "mask": "255.255.0.0"}, {"ip": "10.1.0.0", "mask": "255.0.255.0"},
                {"ip": "10.2.0.300", "mask": "255.0.0.0"}, {"ip": "10.3.0.0", "mask": "nope"},
                {"ip": "10.4.0.0"}, 7],
    "exclude": [{"ip": "192.168.1.0", "mask": "255.255.255.0"}],
    "dnsRelayConfig": {"suffix": ["corp.example", "", 5, "lab.example"],
                       "mode": "SPLIT_TUNNEL_MODE_DEFAULT_OUT"},
    "exclude_fqdn": ["a.example"],
    "include_rx_list": ["^x$"],
    "coverage": "full",
    "mode": 7
  },
  "pac_file_url": "http://pac.example/p.pac",
  "bypass_seed_uid": "",
  "worker_thread_id": 12,
  "dns": {"servers": ["10.0.0.53", "bad", 9, "10.0.0.54"], "domains": ["corp", "", "lab"]},
  "domain_joined_hosts": {"domains": ["dc1.corp"]},
  "support_config": {"support_type": 2, "contact_support_mgs": "call us"},
  "enable_pqc": 1,
  "block_ipv6_set_by_user": true, "block_ipv6": "true",
  "pending_packets_queue_size": "-5000000000",
  "telemetry_state": 2,
  "telemetry_url": "https://telemetry.example",
  "vpn_lan_blocking_enabled": "True",
  "account_configuration": {
    "client_branding": {"images": [{"element_type": "ICON", "file_name": "icon.png"},
                                   {"element_type": "LOGO", "file_name": "logo.png",
                                    "modification_time": "1700000000000"}]},
    "sdp_segment": {"id": 77, "uuid": "5f0c"},
    "trustedNetworksPredicates": [{"ssid": "office"}, {"ssid": "other"}],
    "connectOnBootLinux": true,
    "vpn_client_show_connection_timer": false,
    "dns_reserved_address": ["100.64.0.1"],
    "early_reauth_before_expiry_sec": 300,
    "fail_open_watchdog_timeout_sec": "30"
  },
  "detected_networks": [{"name": "home"}],
  "revision_tunnel": 9,
  "regional_config": {"client_upgrade_service_url": "https://up.example",
                      "client_logs_upload_service_url": "https://logs.example"},
  "anti_tamper": {"bypass_upgrade_seed": "up-seed", "bypass_uninstall_seed": "un-seed"},
  "anti_tamper_exclusion": [{"path": "/opt/x"}],
  "alt_dtls_enabled": true,
  "alt_dtls_enabled_countries": ["US", "DEU", "FR", "GB", "IT", "ES", "NL", "BE", "PL", "SE",
                                 "NO", "FI"],
  "vpn_upgrade_config_snooze_enabled": true
})";

TEST(VeskConfigParse, FullDocumentFillsEverySection) {
  vesk::test::LogCapture log;
  VeskConfig config(kFullDocument, "", linux_parser());
  EXPECT_EQ(config.text, kFullDocument);
  EXPECT_EQ(config.revision_account, 18446744073709551615ull);
  EXPECT_EQ(config.revision_site, 42u);  // names ignore case; the first match wins

  ASSERT_TRUE(config.always_on);
  const vesk_always_on_config_t& always_on = *config.always_on;
  EXPECT_EQ(always_on.enabled, 1);
  EXPECT_EQ(always_on.enabled_linux, 1);
  EXPECT_EQ(always_on.enabled_ios, 0);
  EXPECT_EQ(always_on.start_minimized, 0);
  EXPECT_EQ(always_on.allow_bypass, 1);
  EXPECT_STREQ(always_on.bypass_seed.get(), "seed-1");
  EXPECT_EQ(always_on.has_policy, 1);
  EXPECT_EQ(always_on.user_bypass_blocked, 0);
  EXPECT_EQ(always_on.bypass_duration_sec, 600);
  EXPECT_EQ(always_on.allow_fail_open, 1);
  ASSERT_TRUE(always_on.anti_tamper_action);
  EXPECT_STREQ(always_on.anti_tamper_action->mode.get(), "block");
  EXPECT_EQ(always_on.connect_on_boot, 1);

  ASSERT_TRUE(config.split_tunnel);
  const VeskSplitTunnelConfig& split = *config.split_tunnel;
  EXPECT_TRUE(split.force_remote_conf);
  ASSERT_EQ(split.include.size(), 2u);
  EXPECT_STREQ(split.include[0].ip_text.get(), "10.0.0.0");
  EXPECT_EQ(split.include[0].ip, ipv4("10.0.0.0"));
  EXPECT_EQ(split.include[0].mask, ipv4("255.255.0.0"));
  EXPECT_EQ(split.include[0].prefix_len, 16u);
  EXPECT_EQ(split.include[1].prefix_len, 16u);  // one bits are counted, contiguity not checked
  EXPECT_TRUE(log.contains("ignoring bad IP 10.2.0.300"));
  EXPECT_TRUE(log.contains("ignoring bad mask nope for IP 10.3.0.0"));
  ASSERT_EQ(split.exclude.size(), 1u);
  EXPECT_EQ(split.exclude[0].prefix_len, 24u);
  EXPECT_EQ(split.dns_relay_suffixes, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(count_lines(log, "ignoring bad string item in suffix"), 2u);
  EXPECT_EQ(split.dns_relay_mode, SPLIT_TUNNEL_MODE_DEFAULT_OUT);
  EXPECT_EQ(split.mode, SPLIT_TUNNEL_MODE_UNSPECIFIED);
  EXPECT_TRUE(log.contains("unrecognized SplitTunnelConfig.mode value 7, treating as unspecified"));
  EXPECT_EQ(split.exclude_fqdn, (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(split.include_rx_list, (std::vector<std::string>{"^x$"}));
  EXPECT_TRUE(log.contains("missing or invalid include_fqdn array"));
  EXPECT_STREQ(split.coverage(), "full");

  EXPECT_STREQ(config.pac_file_url.get(), "http://pac.example/p.pac");
  EXPECT_FALSE(config.bypass_seed_uid);  // an empty text counts as absent
  EXPECT_EQ(config.worker_thread_id, 12);
  ASSERT_TRUE(config.dns);
  ASSERT_EQ(config.dns->servers.size(), 2u);
  EXPECT_EQ(config.dns->servers[0].address_text, "10.0.0.53");
  EXPECT_EQ(config.dns->servers[1].ip, ipv4("10.0.0.54"));
  EXPECT_TRUE(log.contains("ignoring bad IP bad"));
  EXPECT_EQ(config.dns->domains, (std::vector<std::string>{"corp", "lab"}));
  ASSERT_TRUE(config.domain_joined_hosts);
  EXPECT_EQ(config.domain_joined_hosts->domains, (std::vector<std::string>{"dc1.corp"}));
  ASSERT_TRUE(config.support_config);
  EXPECT_EQ(config.support_config->support_type, 2);
  EXPECT_STREQ(config.support_config->contact_support_mgs.get(), "call us");
  EXPECT_EQ(config.enable_pqc, 1);
  EXPECT_EQ(config.block_ipv6, 2);
  EXPECT_EQ(config.pending_packets_queue_size, -5000000000ll);
  EXPECT_EQ(config.telemetry_state, 2);
  EXPECT_STREQ(config.telemetry_url.get(), "https://telemetry.example");
  EXPECT_TRUE(config.vpn_lan_blocking_enabled);

  ASSERT_TRUE(config.co_branding);
  EXPECT_STREQ(config.co_branding->file_name.get(), "logo.png");
  EXPECT_EQ(config.co_branding->modification_time, 1700000000000ull);
  EXPECT_EQ(config.sdp_segment_id, 77u);
  EXPECT_STREQ(config.sdp_segment_uuid, "5f0c");
  vesk::cjson_ptr detected(cJSON_Parse(config.detected_network_config_json.c_str()));
  ASSERT_NE(detected, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(detected.get(), "ssid")->valuestring, "office");
  EXPECT_FALSE(config.vpn_client_show_connection_timer);
  EXPECT_EQ(config.dns_reserved_address, (std::vector<std::string>{"100.64.0.1"}));
  EXPECT_EQ(config.early_reauth_before_expiry_sec, 300);
  EXPECT_EQ(config.fail_open_watchdog_timeout_sec, 30);
  EXPECT_TRUE(config.has_detected_networks);
  EXPECT_EQ(config.revision_tunnel, 9u);
  EXPECT_STREQ(config.client_upgrade_service_url.get(), "https://up.example");
  EXPECT_FALSE(config.client_telemetry_service_url);
  EXPECT_STREQ(config.client_logs_upload_service_url.get(), "https://logs.example");
  ASSERT_TRUE(config.anti_tamper);
  EXPECT_STREQ(config.anti_tamper->bypass_upgrade_seed.get(), "up-seed");
  EXPECT_STREQ(config.anti_tamper->bypass_uninstall_seed.get(), "un-seed");
  ASSERT_TRUE(config.anti_tamper_exclusion);
  ASSERT_TRUE(config.anti_tamper_exclusion->text);
  EXPECT_NE(std::string(config.anti_tamper_exclusion->text.get()).find("\"/opt/x\""),
            std::string::npos);
  EXPECT_TRUE(config.alt_dtls_enabled);
  EXPECT_STREQ(config.alt_dtls_enabled_countries[0], "US");
  EXPECT_STREQ(config.alt_dtls_enabled_countries[1], "");  // "DEU" leaves its slot empty
  EXPECT_STREQ(config.alt_dtls_enabled_countries[2], "FR");
  EXPECT_STREQ(config.alt_dtls_enabled_countries[9], "SE");  // the 11th and 12th are not kept
  EXPECT_EQ(count_lines(log, "Country array format error"), 1u);
  EXPECT_TRUE(config.vpn_upgrade_config_snooze_enabled);
}

TEST(VeskConfigParse, SplitTunnelWithoutRemoteConfIsEmpty) {
  VeskConfig off(R"({"proto.SplitTunnelConfig": {"force_remote_conf": false,
                    "include": [{"ip": "10.0.0.0", "mask": "255.0.0.0"}], "mode": 1}})",
                 "", linux_parser());
  ASSERT_TRUE(off.split_tunnel);
  EXPECT_FALSE(off.split_tunnel->force_remote_conf);
  EXPECT_TRUE(off.split_tunnel->include.empty());
  EXPECT_EQ(off.split_tunnel->mode, 0);
  EXPECT_EQ(off.split_tunnel->coverage(), nullptr);

  vesk::test::LogCapture log;
  VeskConfig missing(R"({"proto.SplitTunnelConfig": {"mode": "SPLIT_TUNNEL_MODE_DEFAULT_OUT"}})",
                     "", linux_parser());
  ASSERT_TRUE(missing.split_tunnel);
  EXPECT_FALSE(missing.split_tunnel->force_remote_conf);
  EXPECT_TRUE(log.contains("missing or invalid force_remote_conf"));
}

TEST(VeskConfigParse, ModesByNumberNameOrUnknown) {
  const struct {
    const char* mode;
    int32_t expected;
    const char* warning;
  } cases[] = {
      {"1", 1, nullptr},
      {"\"2\"", 2, nullptr},
      {"\"SPLIT_TUNNEL_MODE_DEFAULT_TO_VESK\"", 1, nullptr},
      {"\"SPLIT_TUNNEL_MODE_SIDEWAYS\"", 0,
       "unrecognized SplitTunnelConfig.mode 'SPLIT_TUNNEL_MODE_SIDEWAYS', treating as unspecified"},
      {"-1", 0, "unrecognized SplitTunnelConfig.mode value -1, treating as unspecified"},
  };
  for (const auto& c : cases) {
    vesk::test::LogCapture log;
    const std::string doc = std::string(R"({"proto.SplitTunnelConfig": {"force_remote_conf": true,
        "mode": )") + c.mode +
                            "}}";
    VeskConfig config(doc, "", linux_parser());
    ASSERT_TRUE(config.split_tunnel) << c.mode;
    EXPECT_EQ(config.split_tunnel->mode, c.expected) << c.mode;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning)) << c.mode;
    }
  }
}

TEST(VeskConfigParse, LongListsKeepTheirFirst500) {
  std::string suffixes;
  for (int i = 0; i < 600; ++i) suffixes += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  const std::string doc = R"({"proto.SplitTunnelConfig": {"force_remote_conf": true,
      "dnsRelayConfig": {"suffix": [)" +
                          suffixes + "]}}}";
  vesk::test::LogCapture log;
  VeskConfig config(doc, "", linux_parser());
  ASSERT_TRUE(config.split_tunnel);
  ASSERT_EQ(config.split_tunnel->dns_relay_suffixes.size(), 500u);
  EXPECT_EQ(config.split_tunnel->dns_relay_suffixes[499], "s499");
  EXPECT_EQ(count_lines(log, "suffix array is too large (600), using only 500 elements"), 1u);
}

TEST(VeskConfigParse, AlwaysOnWithoutPolicyBlocksUserBypass) {
  VeskConfig config(R"({"always_on": {"enabled": true}})", "", linux_parser());
  ASSERT_TRUE(config.always_on);
  EXPECT_EQ(config.always_on->has_policy, 0);
  EXPECT_EQ(config.always_on->user_bypass_blocked, 1);
  EXPECT_EQ(config.always_on->bypass_duration_sec, 900);
  EXPECT_EQ(config.always_on->allow_fail_open, 0);
  EXPECT_FALSE(config.always_on->anti_tamper_action);
  EXPECT_EQ(config.always_on->connect_on_boot, 0);
}

TEST(VeskConfigParse, SmallFieldsRefuseWhatDoesNotFit) {
  const std::string uuid(200, 'u');
  VeskConfig config(R"({"account_configuration": {"sdp_segment": {"id": -1, "uuid": ")" + uuid +
                        R"("}, "detected_network_configuration": {"k": 1}}, "worker_thread_id":
                        2147483648, "revision_tunnel": "-1"})",
                    "", linux_parser());
  EXPECT_STREQ(config.sdp_segment_uuid, "");
  EXPECT_EQ(config.sdp_segment_id, 0u);
  EXPECT_EQ(config.worker_thread_id, -1);
  EXPECT_EQ(config.revision_tunnel, 0u);
  EXPECT_NE(config.detected_network_config_json.find("\"k\""), std::string::npos);
}

TEST(VeskConfigParse, MergeTextIsLaidOverTheDocument) {
  VeskConfig merged(R"({"telemetry_state": 1, "worker_thread_id": 3})",
                    R"({"telemetry_state": 4, "worker_thread_id": "__DELETE__"})", linux_parser());
  EXPECT_EQ(merged.telemetry_state, 4);
  EXPECT_EQ(merged.worker_thread_id, -1);
  EXPECT_EQ(merged.text.find("worker_thread_id"), std::string::npos);
  EXPECT_NE(merged.text.find("\"telemetry_state\":\t4"), std::string::npos);

  vesk::test::LogCapture log;
  const std::string original = R"({"telemetry_state": 1})";
  VeskConfig unmerged(original, "{oops", linux_parser());
  EXPECT_EQ(unmerged.telemetry_state, 1);
  EXPECT_EQ(unmerged.text, original);
  EXPECT_TRUE(log.contains("received invalid merge configuration JSON, ignoring"));
}

bool fake_posture_parse(const cJSON* object, vesk_dev_posture_config_t* config) {
  const cJSON* version = cJSON_GetObjectItem(object, "posture_config_version");
  if (cJSON_IsNumber(version))
    config->posture_config_version = static_cast<uint32_t>(version->valueint);
  config->posture_products_bitmask = 5;
  return true;
}

TEST(VeskConfigParse, PostureKeysGoThroughThePostureParser) {
  vesk_set_parse_dev_posture_config(fake_posture_parse);
  VeskConfig config(R"({"account_configuration": {"posture_config_version": 3},
                        "posture_products_bitmask": "12",
                        "user_properties": {"vpn_client_posture_spawn_process": "true"}})",
                    "", linux_parser());
  vesk_set_parse_dev_posture_config(nullptr);
  EXPECT_EQ(config.dev_posture_config.posture_config_version, 3u);
  EXPECT_EQ(config.dev_posture_config.posture_products_bitmask, 12u);
  EXPECT_TRUE(config.dev_posture_config.spawn_process);

  VeskConfig without(R"({"account_configuration": {"posture_config_version": 3}})", "",
                     linux_parser());
  EXPECT_EQ(without.dev_posture_config.posture_config_version, 0u);
  EXPECT_FALSE(without.dev_posture_config.spawn_process);
}

}  // namespace config_test
