#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "posture-collect.h"
#include "posture-hooks.h"
#include "posture-run.h"
#include "posture-status.h"
#include "posture_fixture.h"
#include "test_support.h"
#include "vesk-process-hooks.h"

namespace {

using namespace std::chrono_literals;

int device_info_fill(void*, device_info* info) {
  info->os_type = 3;
  std::strcpy(info->os_version, "12");
  std::strcpy(info->client_version_name, "4.2.1");
  return 0;
}

void guid_only(posture_joined_domain* domain) {
  std::strcpy(domain->guid, "0b4e7c1a-3c5d-4e6f-8a9b-0c1d2e3f4a5b");
}

// Custom products: one registry check and one more anti-malware product.
int custom_products(int type, const vesk_dev_posture_config_t*, posture_custom_product** head,
                    uint32_t* count) {
  if (type != proto::registry && type != proto::antimalware) return 0;
  auto* p = static_cast<posture_custom_product*>(std::calloc(1, sizeof(posture_custom_product)));
  p->vendor_id = static_cast<uint32_t>(type);
  p->enabled = 1;
  std::strcpy(p->product_name, type == proto::registry ? "registry check" : "custom av");
  p->results = static_cast<uint8_t*>(std::calloc(2, 1));
  p->results[0] = 1;
  *head = p;
  *count = 1;
  return 0;
}

struct run_result {
  uint32_t status = 99;
  std::unique_ptr<posture_report> report;
};

vesk_dev_posture_config_t config_of(uint64_t bitmask) {
  vesk_dev_posture_config_t c;
  c.posture_config_version = 7;
  c.posture_products_bitmask = bitmask;
  return c;
}

run_result run(const vesk_dev_posture_config_t& config, uint32_t max_wait = 30,
               const char* mock = nullptr, bool production = true) {
  run_result r;
  vesk_dev_posture_run(&r.report, guid_only, device_info_fill, false, production, mock,
                       custom_products, &config, COLLECT_POSTURE_INITIATOR_PERIODIC, max_wait,
                       &r.status);
  return r;
}

class PostureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    posture_test::use_trace(dir.file("trace"));
    posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
    vesk_dev_posture_init_locks();
  }
  void TearDown() override {
    vesk_dev_posture_set_pace(1s);
    vesk_dev_posture_teardown();
    vesk_dev_posture_destroy_locks();
  }
  // A fixture whose firewall list takes `delay_ms` to come.
  void slow_fixture(int delay_ms) {
    posture_test::use_fixture(dir.file("slow.json"),
                              R"({"machine": false, "answers": [
        {"method": 0, "category": 7, "delay_ms": )" +
                                  std::to_string(delay_ms) +
                                  R"(, "answer": {"result": {"detected_products": []}}}]})");
  }
  vesk::test::TempDir dir;
};

TEST_F(PostureRun, DeviceEntriesWithoutProductCategories) {
  ASSERT_EQ(vesk_dev_posture_setup(), 0);
  EXPECT_EQ(vesk_dev_posture_setup(), 1);
  vesk::test::LogCapture log;
  const run_result r = run(config_of(0x20), 0);  // joined_domain: neither framework nor custom
  ASSERT_NE(r.report, nullptr);
  EXPECT_EQ(r.status, POSTURE_RESULT_OK);
  EXPECT_EQ(
      dump_pb_report_to_string(*r.report),
      R"({"oesis_version":"4.3.2-fixture","products":[)"
      R"({"type":"client_os","properties":[{"id":"version","value":"12"}],"vendor_name":"OS","product_name":"linux"},)"
      R"({"type":"client_sdp","product_id":3,"properties":[{"id":"version","value":"4.2.1"}],"vendor_name":"Vesk Networks","product_name":"Vesk Client"}],)"
      R"("capabilities":"17399","device_joined_domain":{"on_prem_AD":{"guid":"0b4e7c1a-3c5d-4e6f-8a9b-0c1d2e3f4a5b"}},"posture_config_version":7})");
  EXPECT_TRUE(log.contains("Invalid max_wait_seconds: 0, using default value: 60 seconds"));
  EXPECT_TRUE(
      log.contains("COLLECT_POSTURE_INITIATOR_PERIODIC initiated device posture collection "
                   "(max_wait: 60 seconds, spawn process? no)"));
  EXPECT_TRUE(log.contains(" On prem AD: GUID {0b4e7c1a-3c5d-4e6f-8a9b-0c1d2e3f4a5b}"));
  EXPECT_TRUE(log.contains("Device posture collection completed: status=0, duration="));
  EXPECT_TRUE(posture_test::trace_lines(dir.file("trace"), "invoke").empty());
}

TEST_F(PostureRun, FrameworkAndCustomProductsMerge) {
  ASSERT_EQ(vesk_dev_posture_setup(), 0);
  vesk::test::LogCapture log;
  const run_result r = run(config_of(POSTURE_FRAMEWORK_PRODUCTS | POSTURE_CUSTOM_PRODUCTS));
  ASSERT_NE(r.report, nullptr);
  EXPECT_EQ(r.status, POSTURE_RESULT_OK);
  // Device entries, the framework's seven, then the custom anti-malware and registry entries.
  ASSERT_EQ(r.report->products_size(), 2 + 7 + 2);
  EXPECT_EQ(r.report->products(2).product_name(), "Example Antivirus");
  EXPECT_EQ(r.report->products(9).product_name(), "custom av");
  EXPECT_EQ(r.report->products(10).product_name(), "registry check");
  EXPECT_EQ(r.report->products(10).attributes_size(), 1);
  EXPECT_EQ(r.report->oesis_version(), "4.3.2-fixture");
  EXPECT_TRUE(log.contains("Merged 7 OPSWAT products: "));
  EXPECT_TRUE(log.contains("Merged 2 custom products: "));
  EXPECT_TRUE(log.contains("collecting PROTO__DEVICE_POSTURE_PRODUCT_TYPE__process"));
}

TEST_F(PostureRun, ConfigurationCallbacksAndMockMode) {
  vesk::test::LogCapture log;
  run_result r;
  vesk_dev_posture_run(&r.report, nullptr, nullptr, false, true, nullptr, nullptr, nullptr,
                       COLLECT_POSTURE_INITIATOR_UT, 5, &r.status);
  EXPECT_EQ(r.status, POSTURE_RESULT_INVALID_CONFIGURATION);
  EXPECT_EQ(r.report, nullptr);
  EXPECT_TRUE(
      log.contains("Critical error: posture_config pointer is NULL in vesk_dev_posture_run"));

  const std::string mock = posture_test::fixture("mock-posture.json");
  r = run(config_of(0x4), 5, mock.c_str(), false);
  ASSERT_NE(r.report, nullptr);
  EXPECT_EQ(r.status, POSTURE_RESULT_OK);
  EXPECT_EQ(r.report->oesis_version(), "OESIS_MOCK_0.1");
  EXPECT_EQ(r.report->products_size(), 4);  // every mock category, whatever the bitmask
  EXPECT_TRUE(log.contains("Running in TEST MODE with mock data from file: " + mock));

  // Production, or a path of one character: a normal run.
  ASSERT_GE(vesk_dev_posture_setup(), 0);
  r = run(config_of(0x4), 5, mock.c_str(), true);
  EXPECT_EQ(r.report->oesis_version(), "4.3.2-fixture");
  r = run(config_of(0x4), 5, "x", false);
  EXPECT_EQ(r.report->oesis_version(), "4.3.2-fixture");

  vesk_dev_posture_config_t c = config_of(0x4);
  vesk_dev_posture_run(&r.report, nullptr, nullptr, false, true, nullptr, nullptr, &c,
                       COLLECT_POSTURE_INITIATOR_UT, 5, &r.status);
  EXPECT_EQ(r.status, POSTURE_RESULT_OK);
  EXPECT_EQ(r.report->products_size(), 1);
  EXPECT_TRUE(log.contains("Failed to get domain data - uninitialized cb"));
  EXPECT_TRUE(log.contains("Failed to get device info data - uninitialized cb"));
}

TEST_F(PostureRun, SecondRunWaitsThenGivesUp) {
  slow_fixture(7500);
  ASSERT_EQ(vesk_dev_posture_setup(), 0);
  vesk::test::LogCapture log;
  run_result first;
  std::thread t([&] { first = run(config_of(0x4), 60); });
  ASSERT_TRUE(vesk::test::eventually(
      [&] { return log.contains("Starting collection for posture products bitmask: 0x4"); }));
  const auto start = std::chrono::steady_clock::now();
  const run_result second = run(config_of(0x4), 6);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.status, POSTURE_RESULT_SLOT_TIMEOUT);
  EXPECT_EQ(second.report, nullptr);
  EXPECT_GE(waited, 5500ms);
  EXPECT_LT(waited, 9000ms);
  const std::string waiting =
      "Another device posture collection is in progress - waiting up to 6 seconds (waited ";
  EXPECT_TRUE(log.contains(waiting + "0 seconds so far)"));
  EXPECT_TRUE(log.contains(waiting + "5 seconds so far)"));
  EXPECT_FALSE(log.contains(waiting + "1 seconds so far)"));
  EXPECT_TRUE(log.contains("Device posture collection timeout after 6 seconds."));
  t.join();
  EXPECT_EQ(first.status, POSTURE_RESULT_OK);
  ASSERT_NE(first.report, nullptr);
}

TEST_F(PostureRun, TeardownDuringALongRunLeavesTheWrapper) {
  vesk_dev_posture_set_pace(25ms);  // the 60 "seconds" of the teardown's wait are 1.5 s
  slow_fixture(5000);
  ASSERT_EQ(vesk_dev_posture_setup(), 0);
  vesk::test::LogCapture log;
  run_result r;
  std::thread t([&] { r = run(config_of(0x4), 60); });
  ASSERT_TRUE(vesk::test::eventually(
      [&] { return log.contains("Starting OPSWAT collection in-process"); }));
  vesk_dev_posture_teardown();
  EXPECT_TRUE(
      log.contains("Teardown: a posture collection is still running - leaving the OPSWAT "
                   "wrapper alive"));
  EXPECT_TRUE(vesk_dev_posture_is_initialized());
  t.join();
  EXPECT_EQ(r.status, POSTURE_RESULT_OK);
  EXPECT_TRUE(vesk_dev_posture_is_initialized());
  vesk_dev_posture_teardown();
  EXPECT_TRUE(log.contains("Teardown completed successfully"));
  EXPECT_FALSE(vesk_dev_posture_is_initialized());
  EXPECT_EQ(posture_test::trace_lines(dir.file("trace"), "teardown").size(), 1u);
}

TEST_F(PostureRun, FailedSetUpIsForcedAgainByTheRun) {
  vesk_dev_posture_set_pace(10ms);
  posture_test::use_fixture(dir.file("fixture.json"), R"({"setup": {"code": -5}})");
  EXPECT_EQ(vesk_dev_posture_setup(), -1);
  vesk::test::LogCapture log;
  run_result r = run(config_of(0x4));
  EXPECT_EQ(r.status, POSTURE_RESULT_INITIALIZATION_FAILED);
  EXPECT_EQ(r.report, nullptr);
  EXPECT_TRUE(log.contains("Device posture not ready, waiting 1 second (attempt 10/10)"));
  EXPECT_TRUE(
      log.contains("Device posture not initialized after 10 retry attempts - attempting "
                   "forced re-initialization"));
  EXPECT_TRUE(log.contains("Re-initializing device posture setup"));

  // The framework comes back: the next run's forced set-up succeeds.
  posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  log.clear();
  r = run(config_of(0x4));
  EXPECT_EQ(r.status, POSTURE_RESULT_OK);
  EXPECT_TRUE(
      log.contains("Forced re-initialization succeeded - continuing with posture collection"));
  EXPECT_EQ(vesk_dev_posture_setup(), 1);
}

TEST_F(PostureRun, OnDemandRunUsesTheStoredConfiguration) {
  vesk_dev_posture_config_t stored = config_of(0);  // no bitmask: every product type
  store_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL, &stored);
  vesk::test::LogCapture log;
  vesk_dev_posture_run_on_demand(guid_only, device_info_fill, nullptr);
  EXPECT_TRUE(
      log.contains("COLLECT_POSTURE_INITIATOR_ON_DEMAND initiated device posture collection"));
  EXPECT_TRUE(log.contains("Starting collection for posture products bitmask: 0xFFFFFFFFFFFFFFFF"));
  EXPECT_TRUE(
      log.contains("vesk_dev_posture_run_on_demand: vesk_dev_posture_run completed "
                   "successfully with status 0"));
  EXPECT_TRUE(log.contains("Device posture protobuf: {\"oesis_version\":\"4.3.2-fixture\""));
  EXPECT_EQ(
      posture_test::trace_lines(dir.file("trace"), "invoke { \"input\" : { \"method\" : 0,").size(),
      5u);
}

TEST_F(PostureRun, SetUpThreadAndStop) {
  vesk::test::LogCapture log;
  vesk_start_device_posture();
  ASSERT_TRUE(vesk::test::eventually([] { return vesk_dev_posture_is_initialized(); }));
  ASSERT_TRUE(vesk::test::eventually([&] { return log.contains("posture_setup_proc - DONE"); }));
  EXPECT_TRUE(log.contains("posture_setup_proc (0)"));
  vesk_stop_device_posture();
  EXPECT_FALSE(vesk_dev_posture_is_initialized());
  EXPECT_TRUE(log.contains("Teardown completed successfully"));

  vesk_process_hooks hooks{};
  vesk_posture_fill_process_hooks(&hooks);
  EXPECT_EQ(hooks.dev_posture_init_locks, vesk_dev_posture_init_locks);
  EXPECT_EQ(hooks.stop_device_posture, vesk_stop_device_posture);
  EXPECT_EQ(hooks.dev_posture_destroy_locks, vesk_dev_posture_destroy_locks);
}

}  // namespace
