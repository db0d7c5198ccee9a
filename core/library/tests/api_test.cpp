// Library lifecycle: features, log modules, neighbour steps in their order, and the
// precondition every public function checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "vesk-api.h"
#include "vesk-crypto.h"
#include "vesk-log-modules.h"
#include "vesk-process-hooks.h"

namespace lifecycle_test {

std::vector<std::string> g_calls;
// Set while a test runs: lets a recording hook see whether curl was set up before it.
vesk::test::LogCapture* g_log = nullptr;

void record_with_curl_state(const char* name) {
  const bool curl_ready = g_log != nullptr && g_log->contains("curl_global_init done");
  g_calls.push_back(std::string(name) + (curl_ready ? " after curl" : ""));
}

#define RECORD(name) [] { g_calls.push_back(name); }

vesk_process_hooks recording_process_hooks() {
  vesk_process_hooks hooks{};
  hooks.dns_init = RECORD("dns_init");
  hooks.reset_stop_captive_portal_request = RECORD("captive_reset");
  hooks.network_verify_total_return_value_strings = [] {
    g_calls.push_back("network_check");
    return true;
  };
  hooks.dev_posture_init_locks = RECORD("posture_locks");
  hooks.posture_report_mutex_init = RECORD("posture_report_lock");
  hooks.stop_device_posture = RECORD("posture_stop");
  hooks.dev_posture_destroy_locks = RECORD("posture_locks_destroy");
  hooks.posture_report_mutex_destroy = RECORD("posture_report_lock_destroy");
  hooks.bypass_report_sync_init = RECORD("bypass_init");
  hooks.bypass_report_sync_destroy = RECORD("bypass_destroy");
  hooks.init_pop_black_list_mgr = RECORD("black_list");
  return hooks;
}

vesk_telemetry_hooks recording_legacy_telemetry() {
  vesk_telemetry_hooks hooks{};
  hooks.init = [] { record_with_curl_state("telemetry_init"); };
  hooks.on_process_init = RECORD("telemetry_process_init");
  hooks.before_context_destroyed = [](VeskContext*) {
    g_calls.push_back("telemetry_before_destroyed");
  };
  hooks.close_thread = RECORD("telemetry_close");
  return hooks;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_log = &log_;
    vesk_process_hooks process = recording_process_hooks();
    vesk_set_process_hooks(&process);
    vesk_telemetry_hooks telemetry = recording_legacy_telemetry();
    vesk_set_telemetry_hooks(&telemetry);
  }
  void TearDown() override {
    if (vesk_is_initialized()) vesk_cleanup();
    vesk_set_process_hooks(nullptr);
    vesk_set_telemetry_hooks(nullptr);
    g_log = nullptr;
  }
  vesk::test::LogCapture log_;
};

bool registered(const char* name, int32_t* level) {
  list_head* head = get_log_desc_list();
  for (list_head* entry = head->next; entry != head; entry = entry->next) {
    const log_desc* ld = log_desc_from_list(entry);
    if (std::strcmp(ld->name, name) == 0) {
      *level = ld->level;
      return true;
    }
  }
  return false;
}

struct Module {
  const char* name;
  int32_t level;
};
const Module kModules[] = {
    {"veskapi", 1},  {"tuncmd", 2},   {"gcfg", 1},     {"ssl", 2},         {"ssl_data", 1},
    {"veskos", 2},   {"dns", 0},      {"dns_clnt", 0}, {"connect", 1},     {"resolver", 1},
    {"register", 1}, {"veskcurl", 0}, {"vesktdt", 2},  {"posture", 1},     {"telemetry", 1},
    {"tunnel", 1},   {"steering", 1}, {"network", 1},  {"capport", 1},     {"settings", 1},
    {"ua", 2},       {"tnlss", 1},    {"tnls_dp", 2},  {"network_dns", 1}, {"network_ping", 1},
    {"trstnw", 2},   {"iperf", 2},    {"tdtserv", 2},  {"veskcert", 0},    {"veskloop", 1},
};

TEST_F(Lifecycle, AllFeaturesRegisterModulesRunStepsInOrderAndCleanupUndoesThem) {
  vesk_init(VESK_FEATURES_ALL);
  EXPECT_EQ(vesk_is_initialized(), 1);
  EXPECT_EQ(vesk_get_features(), VESK_FEATURES_ALL);
  for (const Module& module : kModules) {
    int32_t level = -1;
    EXPECT_TRUE(registered(module.name, &level)) << module.name;
    EXPECT_EQ(level, module.level) << module.name;
  }
  // Modules that lower layers log on are registered as those layers' own objects, so a level
  // set by name reaches their lines.
  const std::pair<const char*, const log_desc*> shared[] = {
      {"veskos", &g_veskos_log},   {"veskcurl", &g_veskcurl_ld},    {"veskapi", &g_veskapi_log},
      {"tuncmd", &g_log_tuncmd},   {"register", &g_log_register},   {"posture", &g_log_posture},
      {"tdtserv", &g_log_tdtserv}, {"veskcert", &veskcert_log_desc}};
  for (const auto& [name, object] : shared) {
    ASSERT_EQ(set_ld_level(name, LOG_LEVEL_WARNING), 0) << name;
    EXPECT_EQ(object->level, LOG_LEVEL_WARNING) << name;
  }
  const std::vector<std::string> init_order = {"captive_reset",
                                               "network_check",
                                               "dns_init",
                                               "telemetry_init after curl",
                                               "bypass_init",
                                               "posture_locks",
                                               "posture_report_lock",
                                               "black_list",
                                               "telemetry_process_init"};
  EXPECT_EQ(g_calls, init_order);
  uint8_t digest[VESK_SHA256_LEN];
  crypto_sha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  EXPECT_EQ(digest[0], 0xba);

  g_calls.clear();
  vesk_cleanup();
  const std::vector<std::string> cleanup_order = {
      "posture_stop",   "telemetry_before_destroyed", "telemetry_close",
      "bypass_destroy", "posture_locks_destroy",      "posture_report_lock_destroy"};
  EXPECT_EQ(g_calls, cleanup_order);
  EXPECT_EQ(vesk_is_initialized(), 0);
  EXPECT_EQ(vesk_get_features(), 0);
  for (const Module& module : kModules) {
    int32_t level = -1;
    EXPECT_FALSE(registered(module.name, &level)) << module.name;
  }
}

TEST_F(Lifecycle, TelemetryImpliesHttpClientWhichStartsFirst) {
  vesk_init(VESK_FEATURE_TELEMETRY);
  EXPECT_EQ(vesk_get_features(), 0x0A);
  const std::vector<std::string> expected = {"captive_reset", "network_check",
                                             "telemetry_init after curl", "telemetry_process_init"};
  EXPECT_EQ(g_calls, expected);
}

TEST_F(Lifecycle, TelemetryManagerIsPreferredWhenEnabled) {
  vesk_telemetry_hooks telemetry = recording_legacy_telemetry();
  telemetry.mgr_is_enabled = [] { return true; };
  telemetry.mgr_init = [] { record_with_curl_state("mgr_init"); };
  telemetry.mgr_on_process_init = RECORD("mgr_process_init");
  telemetry.mgr_before_context_destroyed = RECORD("mgr_before_destroyed");
  telemetry.mgr_cleanup = RECORD("mgr_cleanup");
  vesk_set_telemetry_hooks(&telemetry);
  vesk_init(VESK_FEATURE_TELEMETRY);
  vesk_cleanup();
  const std::vector<std::string> expected = {"captive_reset",        "network_check",
                                             "mgr_init after curl",  "mgr_process_init",
                                             "mgr_before_destroyed", "mgr_cleanup"};
  EXPECT_EQ(g_calls, expected);
}

TEST_F(Lifecycle, SecondInitKeepsTheFirstFeatureSet) {
  vesk_init(VESK_FEATURE_DNS);
  g_calls.clear();
  vesk::test::LogCapture log;
  vesk_init(VESK_FEATURE_DNS);
  EXPECT_TRUE(log.contains("[W]") && log.contains("vesk_init called while already initialized — "
                                                  "ignoring re-init"));
  vesk_init(VESK_FEATURE_HTTP);
  EXPECT_TRUE(log.contains("with different set of features — ignoring re-init"));
  EXPECT_EQ(vesk_get_features(), VESK_FEATURE_DNS);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Lifecycle, CleanupThenInitWithOtherFeaturesRegistersModulesAgain) {
  vesk_init(VESK_FEATURE_DNS);
  vesk_cleanup();
  vesk_init(VESK_FEATURE_HTTP);
  EXPECT_EQ(vesk_get_features(), VESK_FEATURE_HTTP);
  int32_t level = -1;
  EXPECT_TRUE(registered("veskloop", &level));
  EXPECT_TRUE(registered("veskapi", &level));
}

TEST_F(Lifecycle, MissingNeighbourStepIsSkippedWithALogLine) {
  vesk_set_process_hooks(nullptr);
  vesk::test::LogCapture log;
  vesk_init(VESK_FEATURE_DNS);
  EXPECT_TRUE(log.contains("dns_init is not installed, skipped"));
  EXPECT_TRUE(log.contains("network_verify_total_return_value_strings is not installed"));
}

TEST(LifecycleDeath, ApiCallBeforeInitStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(vesk_cleanup(),
               "ASSERT FAILED: 'initialized' \\(vesk_cleanup:[0-9]+\\): API call but vesklib "
               "isn't initialized");
}

TEST(LifecycleDeath, FailingSelfCheckStopsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vesk_process_hooks hooks{};
  hooks.network_verify_total_return_value_strings = [] { return false; };
  vesk_set_process_hooks(&hooks);
  EXPECT_DEATH(vesk_init(0), "ASSERT FAILED: 'network_verify_total_return_value_strings\\(\\)'");
  vesk_set_process_hooks(nullptr);
}

TEST(LifecycleDeath, HashingWithoutTheCryptoFeatureStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vesk_init(VESK_FEATURE_DNS);
        uint8_t digest[VESK_SHA256_LEN];
        crypto_sha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
      },
      "ASSERT FAILED: 'g_cryptoServices != nullptr' \\(crypto:[0-9]+\\): Crypto services not "
      "initialized !!!");
}

TEST(GlobalConfig, TrafficHistoryShape) {
  EXPECT_EQ(gconfig.traffic_history_buckets_n, 64);
  EXPECT_EQ(gconfig.traffic_history_bucket_period, 8);
}

}  // namespace lifecycle_test
