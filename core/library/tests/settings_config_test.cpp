/*
 * Checks how configuration values are mapped onto the settings, when the result is saved, and how
 * a segment change is signalled. settings_update_by_config works on a bare record and returns
 * whether it changed, while settings_update_and_save works on the context's own settings and
 * writes the account's file. The fixture gives each test its own folder and a context for account
 * 12, so that file is 12-settings.json. Segment events are counted in a global that SetUp resets.
 * The last test goes through VeskSettings::updateAndSave with a parsed configuration instead of
 * hand-set values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "VeskContext.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-errors.h"
#include "vesk-settings-config.h"

namespace {

int g_segment_events = 0;
// Runs inside the update call. Being called is already a claim that the segment changed, so equal
// IDs fail the test here.
void on_segment(uint32_t old_id, uint32_t new_id, const char*, const char*) {
  ++g_segment_events;
  EXPECT_NE(old_id, new_id);
}

class SettingsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    create_context_args args{};
    args.work_folder_path = dir.path().c_str();
    args.account_id = 12;
    args.use_steering = true;
    args.pcap_tunnel_id = -1;
    // The folder holds no settings file yet, so the context starts with the values of the
    // template.
    ctx = veskCreateContext(&args, nullptr, nullptr);
    g_segment_events = 0;
  }
  void TearDown() override { vesk_delete_context(ctx); }
  vesk::test::TempDir dir;
  VeskContext* ctx = nullptr;
};

TEST_F(SettingsUpdate, UnsetValuesGiveTheTemplate) {
  VeskSettings s = kSettingsTemplate;
  const settings_config_values unset = settings_config_values_unset();
  EXPECT_FALSE(settings_update_by_config(&s, &unset, on_segment));
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): s is a copy, padding and all
  EXPECT_EQ(std::memcmp(&s, &kSettingsTemplate, sizeof(s)), 0);
  EXPECT_EQ(s.steering_n_candidates, 16u);
  EXPECT_EQ(s.steering_probe_retries, 3u);
  EXPECT_FALSE(settings_update_by_config(&s, nullptr, on_segment));
}

TEST_F(SettingsUpdate, ValuesAreMappedAndLogged) {
  // Starting from the unset values matters: a field left at plain zero would count as given.
  settings_config_values c = settings_config_values_unset();
  c.n_candidates = 4;
  c.captive_portal_max_wait_minutes = 20;
  c.distance_weight_0_to_100 = 40;
  c.steering_url = "https://segment.example/s";
  c.enable_connection_cache = 1;
  // A given zero does not reach the setting; it reads 60 below.
  c.early_reauth_before_expiry_sec = 0;
  vesk::test::LogCapture log;
  VeskSettings s = kSettingsTemplate;
  EXPECT_TRUE(settings_update_by_config(&s, &c, on_segment));
  EXPECT_EQ(s.steering_n_candidates, 4u);
  // An invalid wait becomes the largest 32-bit value, which VeskSettings::log prints as "not
  // configured". The update goes on with the other values.
  EXPECT_EQ(s.captive_portal_max_wait_minutes, 4294967295u);  // 20 is not a valid wait
  EXPECT_EQ(s.steering_distance_weight_0_to_100, 40u);
  EXPECT_STREQ(s.steering_segment_url, "https://segment.example/s");
  // The given value lands in a field of its own, next to the local one, so neither overwrites the
  // other.
  EXPECT_EQ(s.enable_connection_cache_gp, 1);
  EXPECT_EQ(s.enable_connection_cache, -1);  // the local value is never taken from the PoP
  EXPECT_EQ(s.early_reauth_before_expiry_sec, 60u);
  EXPECT_TRUE(log.contains("Updating steering_n_candidates: 16 => 4"));
  EXPECT_TRUE(log.contains("Updating steering_distance_weight_0_to_100: 0 => 40"));
  EXPECT_TRUE(log.contains("Updating steering_segment_url: <> => <https://segment.example/s>"));

  c.steering_url = nullptr;  // a missing text clears the stored one
  EXPECT_TRUE(settings_update_by_config(&s, &c, on_segment));
  EXPECT_STREQ(s.steering_segment_url, "");
  const std::string too_long(2048, 'x');
  c.steering_url = too_long.c_str();  // does not fit: ignored, not cut
  // The stored text was cleared just above, so ignoring the new one leaves the record as it was
  // and the result is false.
  EXPECT_FALSE(settings_update_by_config(&s, &c, on_segment));
}

TEST_F(SettingsUpdate, SavedOnlyOnChangeOrWhenTheFileIsMissing) {
  settings_config_values c = settings_config_values_unset();
  c.n_candidates = 5;
  const std::string file = dir.file("12-settings.json");
  vesk::test::LogCapture log;
  EXPECT_EQ(settings_update_and_save(ctx, &c, on_segment), 0);
  // Only fields that differ from the template are written, hence the single key.
  EXPECT_EQ(vesk::test::read_file(file), "{\n    \"steering_n_candidates\": 5\n}");
  // Cleared so that the message checked next can come only from the second call.
  log.clear();
  EXPECT_EQ(settings_update_and_save(ctx, &c, on_segment), 0);
  EXPECT_TRUE(log.contains("No settings change, nothing to save"));
  ::unlink(file.c_str());
  // The values already match the record, so it is the missing file alone that causes this write.
  EXPECT_EQ(settings_update_and_save(ctx, &c, on_segment), 0);
  EXPECT_EQ(vesk::test::read_file(file), "{\n    \"steering_n_candidates\": 5\n}");
  EXPECT_EQ(settings_update_and_save(nullptr, &c, on_segment), ERR_INTERNAL);
}

TEST_F(SettingsUpdate, SegmentChangeRaisesTheUpdateFlagOnce) {
  settings_config_values c = settings_config_values_unset();
  c.segment_id = 42;
  c.segment_uuid = "seg-42";
  EXPECT_EQ(settings_update_and_save(ctx, &c, on_segment), 0);
  // One event for the step to segment 42. The repeat below keeps the count at 1, since the ID
  // stays the same.
  EXPECT_EQ(g_segment_events, 1);
  EXPECT_TRUE(ctx->settings.steering_update_segment);
  EXPECT_EQ(ctx->settings.segment_id, 42u);
  EXPECT_NE(
      vesk::test::read_file(dir.file("12-settings.json")).find("\"steering_update_segment\": true"),
      std::string::npos);
  // The same segment again lowers the flag, which is a change and is saved.
  EXPECT_EQ(settings_update_and_save(ctx, &c, on_segment), 0);
  EXPECT_EQ(g_segment_events, 1);
  EXPECT_FALSE(ctx->settings.steering_update_segment);
  // The lowered flag equals the template again, so its key is left out of the file and not written
  // as false.
  EXPECT_EQ(vesk::test::read_file(dir.file("12-settings.json")).find("steering_update_segment"),
            std::string::npos);
}

}  // namespace

#include "GPValueParser.h"
#include "vesk-config.h"

namespace {

TEST_F(SettingsUpdate, FollowsAParsedConfiguration) {
  // The user properties are texts: "8" has to come out as the number 8, and "20" goes through the
  // same check of valid waits as a number does.
  const VeskConfig config(
      R"({"account_configuration": {"sdp_segment": {"id": 42, "uuid": "seg-42"}},
      "user_properties": {"vpn_client_n_candidates": "8",
                          "vpn_client_captive_portal_max_wait_minutes": "20"}})",
      "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
  EXPECT_EQ(VeskSettings::updateAndSave(ctx, &config), 0);
  EXPECT_EQ(ctx->settings.segment_id, 42u);
  EXPECT_STREQ(ctx->settings.segment_uuid, "seg-42");
  EXPECT_EQ(ctx->settings.steering_n_candidates, 8u);
  EXPECT_EQ(ctx->settings.captive_portal_max_wait_minutes, 4294967295u);
  vesk::test::LogCapture log;
  // Three calls are needed before nothing changes: the first sets the segment and raises its flag,
  // this one lowers the flag, and the third finds everything equal.
  EXPECT_EQ(VeskSettings::updateAndSave(ctx, &config), 0);  // lowers the segment flag: saved
  log.clear();
  EXPECT_EQ(VeskSettings::updateAndSave(ctx, &config), 0);
  EXPECT_TRUE(log.contains("No settings change, nothing to save"));
  EXPECT_EQ(VeskSettings::updateAndSave(nullptr, &config), ERR_INTERNAL);
}

}  // namespace
