/*
 * Checks how settings are built up from the template, the account's file and the manual file, and
 * how they are saved, logged and served as a page. Creating a context does the loading, so a test
 * writes its files first and then calls context(). Saving writes only what differs from
 * kSettingsTemplate, which keeps the expected file texts short. VeskSettings::fromJson is also
 * called directly, to show that a value its field cannot take leaves the previous one in place.
 * Each test has a folder of its own.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VeskContext.h"
#include "http_bridge.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-errors.h"
#include "vesk-settings.h"

namespace {

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  }
  // Loads whatever settings files are in the folder at this moment. Only the latest context is
  // kept for TearDown, so a test that asks for a second one has to delete the first itself.
  VeskContext* context(uint32_t account_id, bool steering = true) {
    create_context_args args{};
    args.work_folder_path = dir.path().c_str();
    args.account_id = account_id;
    args.use_steering = steering;
    args.pcap_tunnel_id = -1;
    ctx_ = veskCreateContext(&args, nullptr, nullptr);
    return ctx_;
  }
  // A test that makes no context gets here with a null pointer, so vesk_delete_context has to
  // accept null.
  void TearDown() override { vesk_delete_context(ctx_); }
  // Leaves out names that begin with a dot, which covers "." and ".." and also hidden files. The
  // order is that of the directory, so sort before comparing more than one name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.path().c_str());
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
  }
  vesk::test::TempDir dir;
  VeskContext* ctx_ = nullptr;
};

TEST_F(SettingsFolder, AccountFileOverlaysTheTemplateAndSavesOnlyWhatDiffers) {
  vesk::test::write_file(dir.file("123456-settings.json"), R"({"steering_n_candidates": 8})");
  VeskContext* ctx = context(123456);
  EXPECT_EQ(ctx->settings.steering_n_candidates, 8u);
  // Comparing the whole record with a template changed in one place shows that the file touched no
  // other field.
  VeskSettings want = kSettingsTemplate;
  want.steering_n_candidates = 8;
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): copies of one zero-filled record
  EXPECT_EQ(std::memcmp(&ctx->settings, &want, sizeof(want)), 0);

  ASSERT_EQ(VeskSettings::save(&ctx->settings, ctx), 0);
  EXPECT_EQ(vesk::test::read_file(dir.file("123456-settings.json")),
            "{\n    \"steering_n_candidates\": 8\n}");

  // Several kinds at once: keys come out sorted, texts as strings, booleans as booleans.
  ctx->settings.keepalive_total_tries = 9;
  // These join the 8 candidates already loaded, so the file is written anew with five keys, not
  // extended by the latest change.
  ctx->settings.steering_test_only = true;
  ctx->settings.enable_connection_cache = 1;
  std::strcpy(ctx->settings.segment_uuid, "u-1");
  ASSERT_EQ(VeskSettings::save(&ctx->settings, ctx), 0);
  EXPECT_EQ(vesk::test::read_file(dir.file("123456-settings.json")),
            "{\n    \"enable_connection_cache\": 1,\n    \"keepalive_total_tries\": 9,\n"
            "    \"segment_uuid\": \"u-1\",\n    \"steering_n_candidates\": 8,\n"
            "    \"steering_test_only\": true\n}");
  // Written through a temporary file that does not stay behind.
  EXPECT_EQ(files(), std::vector<std::string>{"123456-settings.json"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("123456-settings.json").c_str(), &st), 0);
  // The mask drops the file type bits. The mode has to be right on the finished file, whatever the
  // temporary one was created with.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SettingsFolder, ManualFileWinsAndAccountZeroNeverSaves) {
  vesk::test::write_file(dir.file("5-settings.json"),
                         R"({"steering_n_candidates": 8, "keepalive_total_tries": 4})");
  vesk::test::write_file(dir.file("settings.json"), R"({"steering_n_candidates": 3})");
  vesk::test::LogCapture log;
  VeskContext* ctx = context(5);
  // The files are laid over each other field by field: 8 from the account's file gives way to the
  // manual 3, while the 4 tries, which the manual file does not name, stay.
  EXPECT_EQ(ctx->settings.steering_n_candidates, 3u);
  EXPECT_EQ(ctx->settings.keepalive_total_tries, 4u);
  EXPECT_TRUE(log.contains("Overriding with manual settings"));
  // The next call to context() overwrites the pointer TearDown would use, so this one is deleted
  // here.
  vesk_delete_context(ctx);

  ctx = context(0);
  // The manual file belongs to no account and applies to account 0 too. The 6 tries below are the
  // template's value.
  EXPECT_EQ(ctx->settings.steering_n_candidates, 3u);
  EXPECT_EQ(ctx->settings.keepalive_total_tries, 6u);  // the account file is not read
  EXPECT_EQ(VeskSettings::save(&ctx->settings, ctx), ERR_INTERNAL);
  EXPECT_TRUE(log.contains("Requested to update settings, but no account ID given, aborting"));
}

TEST_F(SettingsFolder, BadValuesKeepThePreviousOne) {
  VeskContext* ctx = context(1);
  VeskSettings s = kSettingsTemplate;
  // Set to 5 beforehand, so that both a reset field and a taken "12" would show.
  s.segment_id = 5;
  vesk::test::LogCapture log;
  // One text with a mix of cases: a number given as a string is refused, null and a number for a
  // text field are passed over, an unknown key is ignored, and the good values among them still
  // apply.
  VeskSettings::fromJson(&s,
                         R"({"segment_id": "12", "steering_probe_retries": null,
      "segment_uuid": 17, "steering_test_only": true, "unknown_key": 1,
      "steering_report_path": ")" +
                             std::string(5000, 'p') + "\"}",
                         "mem");
  EXPECT_EQ(s.segment_id, 5u);
  EXPECT_TRUE(log.contains("Exception during JSON deserialization of field segment_id"));
  EXPECT_FALSE(log.contains("field steering_probe_retries"));  // null is silent
  EXPECT_FALSE(log.contains("field segment_uuid"));            // texts only from strings
  EXPECT_EQ(s.steering_probe_retries, 3u);
  EXPECT_TRUE(s.steering_test_only);
  // 5000 characters are cut to 4095, which leaves room for the terminating zero.
  EXPECT_EQ(std::strlen(s.steering_report_path), 4095u);  // cut to the field

  // A text that does not parse changes nothing at all, not even the segment_id that stands
  // complete before the break.
  const VeskSettings before = s;
  VeskSettings::fromJson(&s, "{\"segment_id\": 1,", "broken.json");
  EXPECT_TRUE(log.contains("Error JSON parsing: <broken.json>"));
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): copies of one zero-filled record
  EXPECT_EQ(std::memcmp(&s, &before, sizeof(s)), 0);
  VeskSettings::fromJson(&s, "{/* no comments */ \"segment_id\": 1}", "c.json");
  EXPECT_EQ(s.segment_id, 5u);
  (void)ctx;
}

// A text cut to its field keeps whole characters, so the settings still save.
// Numbers the field cannot hold keep the previous value; fractions inside the range are cut.
TEST_F(SettingsFolder, NumbersOutsideTheirFieldKeepThePreviousOne) {
  // The cases sit on both sides of each limit: 4294967295 fits the unsigned 32-bit field and
  // 4294967296 does not, 255 fits the 8-bit one and 256 does not, and -2147483648 is the lowest
  // the signed 32-bit one takes.
  const struct {
    const char* json;
    bool taken;
  } cases[] = {
      {R"({"steering_n_candidates": -443.85})", false},
      {R"({"steering_n_candidates": 4294967296})", false},
      {R"({"steering_n_candidates": -1})", false},
      {R"({"steering_n_candidates": 1e300})", false},
      {R"({"keepalive_total_tries": 256})", false},
      {R"({"enable_preflight_connectivity_test": 2147483648})", false},
      {R"({"enable_preflight_connectivity_test": -2147483649.5})", false},
      {R"({"steering_n_candidates": 4294967295})", true},
      {R"({"steering_n_candidates": 8.75})", true},
      {R"({"keepalive_total_tries": 255})", true},
      {R"({"enable_preflight_connectivity_test": -2147483648})", true},
  };
  for (const auto& c : cases) {
    // A fresh record and log for each case, so that an earlier one cannot decide the outcome. A
    // value meant to be taken has to differ from the template, or it would look like a refused
    // one.
    VeskSettings s = kSettingsTemplate;
    vesk::test::LogCapture log;
    VeskSettings::fromJson(&s, c.json, "mem");
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): copies of one zero-filled record
    const bool changed = std::memcmp(&s, &kSettingsTemplate, sizeof(s)) != 0;
    EXPECT_EQ(changed, c.taken) << c.json;
    EXPECT_EQ(log.contains("Exception during JSON deserialization of field"), !c.taken) << c.json;
  }
  // The table shows only that 8.75 was taken; this shows that it became 8 and was not rounded up
  // to 9.
  VeskSettings s = kSettingsTemplate;
  VeskSettings::fromJson(&s, R"({"steering_n_candidates": 8.75})", "mem");
  EXPECT_EQ(s.steering_n_candidates, 8u);
}

TEST_F(SettingsFolder, TextCutToItsFieldKeepsWholeCharacters) {
  VeskContext* ctx = context(78);
  // The é takes two bytes, 199 and 200, and the field has room for 199. A plain cut would keep its
  // first byte alone, so the whole character goes and 198 bytes remain.
  const std::string uuid = std::string(198, 'a') + "\xc3\xa9" + "tail";  // é over the cut
  VeskSettings::fromJson(&ctx->settings, R"({"segment_uuid": ")" + uuid + "\"}", "mem");
  EXPECT_EQ(std::string(ctx->settings.segment_uuid), std::string(198, 'a'));
  ASSERT_EQ(VeskSettings::save(&ctx->settings, ctx), 0);
  // JSON text has to be valid UTF-8, which half a character would break. The closing quote in the
  // search shows that nothing follows the 198 letters.
  EXPECT_NE(vesk::test::read_file(settings_file_path(dir.path().c_str(), 78)).find(
                "\"" + std::string(198, 'a') + "\""),
            std::string::npos);
}

TEST_F(SettingsFolder, FailedSaveLeavesTheOldFile) {
  VeskContext* ctx = context(77);
  // The first save puts 10 in the file; this is the content that has to survive the failed save of
  // 20.
  ctx->settings.steering_fixed_rtt = 10;
  ASSERT_EQ(VeskSettings::save(&ctx->settings, ctx), 0);
  // No owner write on the folder: the atomic write refuses it, for root too.
  ::chmod(dir.path().c_str(), 0500);
  ctx->settings.steering_fixed_rtt = 20;
  vesk::test::LogCapture log;
  // The result is kept and checked later, so that the folder is writable again before anything
  // else runs.
  const int rc = VeskSettings::save(&ctx->settings, ctx);
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(rc, ERR_OS);
  EXPECT_TRUE(log.contains("Failed writing settings file to path="));
  EXPECT_EQ(vesk::test::read_file(dir.file("77-settings.json")),
            "{\n    \"steering_fixed_rtt\": 10\n}");
}

TEST_F(SettingsFolder, FailedSaveIntoAMissingFolderIsReported) {
  create_context_args args{};
  const std::string missing = dir.path() + "/nope";
  args.work_folder_path = missing.c_str();
  args.account_id = 3;
  args.pcap_tunnel_id = -1;
  // Made by hand because context() always uses the fixture's folder; stored in ctx_ so that
  // TearDown still deletes it. A missing folder does not stop the context from being created, and
  // saving does not create the folder.
  ctx_ = veskCreateContext(&args, nullptr, nullptr);
  vesk::test::LogCapture log;
  EXPECT_EQ(VeskSettings::save(&ctx_->settings, ctx_), ERR_OS);
  EXPECT_TRUE(
      log.contains("Failed writing settings file to path= \"" + missing + "/3-settings.json\""));
}

TEST_F(SettingsFolder, StoreHelpersWriteOnlyTheirValue) {
  VeskContext* ctx = context(9);
  ctx->settings.steering_n_candidates = 2;  // an in-memory change that must not be written
  EXPECT_EQ(settings_store_captive_portal_max_wait_minutes(ctx, 7), 0);
  EXPECT_EQ(ctx->settings.captive_portal_max_wait_minutes, 7u);
  // The helper changes its one value in the file as well as in memory. Had it saved the whole
  // record, the 2 candidates set above would be here too.
  EXPECT_EQ(vesk::test::read_file(dir.file("9-settings.json")),
            "{\n    \"captive_portal_max_wait_minutes\": 7\n}");
  EXPECT_EQ(settings_store_captive_portal_max_wait_minutes(ctx, 20), 0);
  EXPECT_EQ(ctx->settings.captive_portal_max_wait_minutes, 4294967295u);
  // 20 is not a valid wait and is stored as the largest 32-bit value. That is the template's
  // value, so the key leaves the file and an empty object remains.
  EXPECT_EQ(vesk::test::read_file(dir.file("9-settings.json")), "{}");
  vesk::test::LogCapture log;
  VeskSettings::log(&ctx->settings, LOG_LEVEL_INFO);
  EXPECT_TRUE(log.contains("captive_portal_max_wait_minutes: not configured"));
  EXPECT_TRUE(log.contains("enable_connection_cache for CP: -1"));
  EXPECT_TRUE(log.contains("steering_check_pop_geo_response: TRUE"));
  EXPECT_TRUE(log.contains("segment_uuid: <>"));
  EXPECT_TRUE(log.contains("=======================================\n") ||
              log.contains("======================================="));

  EXPECT_EQ(settings_store_enable_tdt_login(ctx, true), 0);
  // The file held "{}", so the single key again shows that the changed number of candidates was
  // not written along.
  EXPECT_EQ(vesk::test::read_file(dir.file("9-settings.json")),
            "{\n    \"enable_tdt_login\": true\n}");
  EXPECT_EQ(settings_store_enable_tdt_login(nullptr, true), ERR_INTERNAL);
}

TEST_F(SettingsFolder, ServedAsTheSettingsPage) {
  vesk::test::write_file(dir.file("4-settings.json"),
                         R"({"steering_n_candidates": 8, "sa_pop_selection_enabled": true})");
  VeskContext* ctx = context(4);
  vesk::test::LoopbackBridge bridge(ctx);
  std::string out;
  // With -i, curl puts the status line and headers in front of the body, so one request serves
  // both checks.
  ASSERT_EQ(vesk::test::run_command(
                "curl -sS -i --max-time 5 " + bridge.url("/vesklib/settings.json"), &out),
            0);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u) << out;
  // The first empty line ends the headers; the 4 steps over its "\r\n\r\n".
  const std::string body = out.substr(out.find("\r\n\r\n") + 4);
  // ordered_json keeps the keys in the order of the text. The plain json type would sort them, and
  // the order checked below would be lost.
  const auto doc = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"preflight_connectivity_test", "steering", "keepalive",
                                            "connection_cache", "posture_spawn_process",
                                            "sa_pop_selection"}));
  // The page groups the settings under shorter names: steering_n_candidates in the file is
  // candidates inside steering here.
  EXPECT_EQ(doc["steering"]["candidates"], 8);
  EXPECT_EQ(doc["steering"].begin().key(), "segment_id");
  EXPECT_EQ(doc["connection_cache"]["validity_period_gp"], 604800);
  EXPECT_EQ(doc["sa_pop_selection"]["enabled"], true);
  // Seven characters: the brace, the newline, four spaces and the opening quote of the first key.
  EXPECT_EQ(body.substr(0, 7), "{\n    \"");  // printed with an indent of 4
  // The index of "vesklib" lists the page.
  ASSERT_EQ(vesk::test::run_command("curl -sS --max-time 5 " + bridge.url("/vesklib/"), &out), 0);
  EXPECT_NE(out.find("<a href=\"settings.json\">settings.json</a>"), std::string::npos);
}

}  // namespace
