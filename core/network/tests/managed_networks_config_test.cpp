// The detected-networks configuration as updates see it: both forms, the unchanged-revision
// rule, equality and every refused shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managed-networks.h"
#include "test_support.h"
#include "vesk-errors.h"

namespace {

struct Step {
  const char* text;
  int rc;
  bool changed;
};

// Feeds the steps to one manager in order.
void run_steps(const std::vector<Step>& steps, DetectedNetworksManager& manager) {
  for (const Step& s : steps) {
    bool changed = true;
    EXPECT_EQ(managed_networks_update_configuration(&manager, s.text, &changed), s.rc) << s.text;
    EXPECT_EQ(changed, s.changed) << s.text;
  }
}

const char* kNewForm =
    R"({"revision":7,"use_for_always_on":true,"detected_network_check":[)"
    R"({"id":"11","dns":{"host_name":"corp.test","expected_ip":167772161},"https_url":"x"},)"
    R"({"id":12,"https_url":"corp.test/health"},)"
    R"({"id":13,"ping":{"by_ip":"167772162","by_host":"gw.test"}},)"
    R"({"id":14,"ping":{"by_host":"gw.test"}}]})";

TEST(ManagedNetworksConfig, NewFormChecksInOrderWithTheFirstKindThatIsPresent) {
  DetectedNetworksManager manager;
  run_steps({{kNewForm, ERR_OK, true}}, manager);
  auto config = manager.configuration();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->isLegacyConfig());
  EXPECT_EQ(config->revision, 7u);
  EXPECT_TRUE(config->use_for_always_on);
  const std::vector<DetectNetworksCheck> expected = {
      {11, DETECT_NETWORKS_CHECK_DNS, "corp.test", 167772161},
      {12, DETECT_NETWORKS_CHECK_HTTPS, "corp.test/health", 0},
      {13, DETECT_NETWORKS_CHECK_PING, "", 167772162},
      {14, DETECT_NETWORKS_CHECK_PING, "gw.test", 0},
  };
  EXPECT_EQ(config->checks, expected);
}

TEST(ManagedNetworksConfig, UpdatesReplaceOnlyWhatChanged) {
  const std::string one = R"({"revision":5,"use_for_always_on":false,"detected_network_check":[)"
                          R"({"id":1,"https_url":"a.test"}]})";
  const std::string same_revision_other_checks =
      R"({"revision":"5","use_for_always_on":true,"detected_network_check":[)"
      R"({"id":1,"https_url":"b.test"},{"id":2,"https_url":"c.test"}]})";
  const std::string next_revision = R"({"revision":6,"use_for_always_on":false,)"
                                    R"("detected_network_check":[{"id":1,"https_url":"a.test"}]})";
  const std::string legacy =
      R"({"https_url":["a.test"],"dns":[{"host_name":"d.test","expected_ip":1}]})";
  const std::string legacy_changed =
      R"({"https_url":["b.test"],"dns":[{"host_name":"d.test","expected_ip":1}]})";
  DetectedNetworksManager manager;
  run_steps({{one.c_str(), ERR_OK, true},
             // An unchanged revision is all that is read, even as a string of digits.
             {same_revision_other_checks.c_str(), ERR_OK, false},
             {next_revision.c_str(), ERR_OK, true},
             {next_revision.c_str(), ERR_OK, false},
             {legacy.c_str(), ERR_OK, true},
             {legacy.c_str(), ERR_OK, false},
             {legacy_changed.c_str(), ERR_OK, true},
             // Back to the new form with a revision seen before: the forms differ.
             {next_revision.c_str(), ERR_OK, true},
             // A refused text keeps the current configuration.
             {R"({"revision":9,"use_for_always_on":"true","detected_network_check":[]})", ERR_ARG,
              false}},
            manager);
  ASSERT_TRUE(manager.configuration());
  EXPECT_EQ(manager.configuration()->revision, 6u);
}

TEST(ManagedNetworksConfig, LegacyFormReadsKeysInAnyCase) {
  DetectedNetworksManager manager;
  run_steps({{R"({"dns":[{"HOST_NAME":"d.test","Expected_IP":16909060.9}],"HTTPS_URL":["u.test"],)"
              R"("Ping":{"By_Host":["p.test"],"by_ip":[3]}})",
              ERR_OK, true}},
            manager);
  auto config = manager.configuration();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->isLegacyConfig());
  EXPECT_TRUE(config->use_for_always_on);
  EXPECT_EQ(config->revision, 0u);
  const std::vector<DetectNetworksCheck> expected = {
      {0, DETECT_NETWORKS_CHECK_HTTPS, "u.test", 0},
      {0, DETECT_NETWORKS_CHECK_DNS, "d.test", 16909060},
      {0, DETECT_NETWORKS_CHECK_PING, "p.test", 0},
      {0, DETECT_NETWORKS_CHECK_PING, "", 3},
  };
  EXPECT_EQ(config->checks, expected);
}

TEST(ManagedNetworksConfig, EmptyAndNullTexts) {
  const struct {
    const char* text;
    bool legacy;
  } cases[] = {{"", false}, {nullptr, false}, {"null", true}, {"[]", true}, {"{}", true}};
  for (const auto& c : cases) {
    DetectedNetworksManager manager;
    bool changed = false;
    ASSERT_EQ(managed_networks_update_configuration(&manager, c.text, &changed), ERR_OK);
    EXPECT_TRUE(changed);
    auto config = manager.configuration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->isLegacyConfig(), c.legacy) << (c.text ? c.text : "(null)");
    EXPECT_TRUE(config->checks.empty());
    EXPECT_EQ(config->revision, 0u);
  }
}

TEST(ManagedNetworksConfig, RefusedTexts) {
  const char* cases[] = {
      "{not json",
      "{\"revision\":1, /* comment */ \"use_for_always_on\":true,\"detected_network_check\":[]}",
      R"({"detected_network_check":[{"id":1,"https_url":"a"}]})",  // no revision
      R"({"HTTPS_URL":["a"]})",                                    // keys select exactly
      R"([1])",
      R"("text")",
      R"({"revision":1,"detected_network_check":[]})",
      R"({"revision":1,"use_for_always_on":true,"detected_network_check":{}})",
      R"({"revision":"x1","use_for_always_on":true,"detected_network_check":[]})",
      R"({"revision":"99999999999999999999","use_for_always_on":true,"detected_network_check":[]})",
      R"({"revision":-1,"use_for_always_on":true,"detected_network_check":[]})",
      R"({"revision":1,"use_for_always_on":true,"detected_network_check":[{"https_url":"a"}]})",
      R"({"revision":1,"use_for_always_on":true,"detected_network_check":[{"id":1}]})",
      R"({"revision":1,"use_for_always_on":true,"detected_network_check":[5]})",
      R"({"revision":1,"use_for_always_on":true,"detected_network_check":[{"id":1,"ping":{}}]})",
      R"({"revision":1,"use_for_always_on":true,"detected_network_check":[{"id":1,"ping":[1]}]})",
      // One text over two lines.
      (R"({"revision":1,"use_for_always_on":true,"detected_network_check":[)"
       R"({"id":1,"dns":{"host_name":"a"}}]})"),
      R"({"https_url":"a"})",
      R"({"dns":{}})",
      R"({"ping":[]})",
      R"({"ping":{"by_host":"a"}})",
      R"({"ping":{"by_ip":{}}})",
      R"({"https_url":[1]})",
      R"({"dns":[{"host_name":"a","expected_ip":"1"}]})",
      R"({"dns":[5]})",
      R"({"ping":{"by_host":[1]}})",
      R"({"ping":{"by_ip":["1"]}})",
  };
  for (const char* text : cases) {
    DetectedNetworksManager manager;
    bool changed = true;
    EXPECT_EQ(managed_networks_update_configuration(&manager, text, &changed), ERR_ARG) << text;
    EXPECT_FALSE(changed) << text;
    EXPECT_FALSE(manager.configuration()) << text;
  }
}

TEST(ManagedNetworksConfig, Equality) {
  DetectNetworksConfig a{3, {{1, 1, "a", 0}}, true, false};
  DetectNetworksConfig b{3, {{2, 2, "b", 9}}, false, false};  // same revision and count
  DetectNetworksConfig c{4, {{1, 1, "a", 0}}, true, false};
  DetectNetworksConfig la{0, {{0, 1, "a", 0}}, true, true};
  DetectNetworksConfig lb{0, {{0, 1, "ab", 0}}, true, true};
  DetectNetworksConfig lc{0, {{0, 1, "a", 0}}, false, true};
  EXPECT_TRUE(detect_networks_config_equal(&a, &b));
  EXPECT_FALSE(detect_networks_config_equal(&a, &c));
  EXPECT_FALSE(detect_networks_config_equal(&a, nullptr));
  EXPECT_FALSE(detect_networks_config_equal(nullptr, nullptr));
  EXPECT_FALSE(detect_networks_config_equal(&a, &la));
  EXPECT_FALSE(detect_networks_config_equal(&la, &lb));
  EXPECT_TRUE(detect_networks_config_equal(&la, &lc));
}

TEST(ManagedNetworksConfig, FlatEntriesRefuseNullArguments) {
  bool changed = false;
  bool trusted = false;
  bool report = false;
  size_t size = 0;
  EXPECT_EQ(managed_networks_create(nullptr), ERR_ARG);
  EXPECT_EQ(managed_networks_update_configuration(nullptr, "{}", &changed), ERR_ARG);
  DetectedNetworksManager* manager = nullptr;
  ASSERT_EQ(managed_networks_create(&manager), ERR_OK);
  EXPECT_EQ(managed_networks_update_configuration(manager, "{}", nullptr), ERR_ARG);
  EXPECT_EQ(managed_networks_detect(manager, nullptr, nullptr, nullptr, &report), ERR_ARG);
  EXPECT_EQ(managed_networks_get_result_pb(manager, nullptr, 0, nullptr), ERR_ARG);
  // Detection before any configuration.
  vesk::test::LogCapture log;
  EXPECT_EQ(managed_networks_detect(manager, nullptr, nullptr, &trusted, &report), ERR_INTERNAL);
  EXPECT_TRUE(log.contains("no valid configuration was provided"));
  EXPECT_EQ(managed_networks_get_result_pb(manager, nullptr, 0, &size), ERR_OK);
  EXPECT_EQ(size, 0u);
  managed_networks_set_options(manager, nullptr);
  managed_networks_options_init(nullptr);
  managed_networks_free(manager);
  managed_networks_free(nullptr);
}

}  // namespace
