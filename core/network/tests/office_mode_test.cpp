// Office-mode detection: the result's rules on configurations in hand, and detection against
// the tunnel API played by the HTTPS stand-in in the network fixture.
#include <gtest/gtest.h>

#include <string>

#include "network_test_util.h"
#include "office-mode.h"
#include "tunnelless-collector.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-network-api.h"

namespace {

using namespace network_test;
using vesk::test::LogCapture;

// The baseline meets every condition for office mode with account 7 and formation 3, so a row of
// the table that changes one thing shows that this one thing decides.
tunnelless_config_t site_config() {
  tunnelless_config_t config{};
  config.is_internal = true;
  // This is 2^32 + 7. Cut to 32 bits it becomes 7, which is why the table matches it against
  // account 7 and expects 7 back.
  config.account_id = 0x100000007;  // the result keeps its low 32 bits
  config.pop_group = 3;
  config.gw_ip = 0x0302010A;
  config.gw_alt_ip = 0x0402010A;
  config.enable_tunnelless_office_mode = true;
  config.api_address_private = true;
  return config;
}

TEST(OfficeModeResult, TruthTable) {
  const struct {
    const char* what;
    // A lambda without captures converts to a plain function pointer, so each row can carry its
    // own edit of the configuration.
    void (*change)(tunnelless_config_t*);
    // Zero stands for no particular account and matches the site's 7, while 8 does not match and
    // turns office mode off.
    uint32_t expected_account;
    int32_t formation;
    bool behind;
    bool in_office;
  } cases[] = {
      {"a site of the account and formation", [](tunnelless_config_t*) {}, 7, 3, true, true},
      {"any account", [](tunnelless_config_t*) {}, 0, 3, true, true},
      {"another account", [](tunnelless_config_t*) {}, 8, 3, true, false},
      {"another PoP group", [](tunnelless_config_t*) {}, 7, 4, true, false},
      {"unknown formation", [](tunnelless_config_t*) {}, 7, 24, true, false},
      {"office mode off for the account",
       [](tunnelless_config_t* c) { c->global_disable_office_mode = true; }, 7, 3, true, false},
      {"through a VPN", [](tunnelless_config_t* c) { c->is_vpn = true; }, 7, 3, false, false},
      {"not at a site", [](tunnelless_config_t* c) { c->is_internal = false; }, 7, 3, false, false},
  };
  for (const auto& c : cases) {
    // Each row edits a new copy, so a switch set by one row can't leak into the next.
    tunnelless_config_t config = site_config();
    c.change(&config);
    office_mode_result result{};
    office_mode_fill_result(c.expected_account, c.formation, config, &result);
    // Being behind the edgebox depends on the site and VPN flags alone. A wrong account, formation
    // or account switch takes away office mode but leaves this true.
    EXPECT_EQ(result.behind_edgebox, c.behind) << c.what;
    EXPECT_EQ(result.in_office_mode, c.in_office) << c.what;
    // From here on the fields are copied whatever the verdict, so the rows that are not at a site
    // expect the same values as the row in the office.
    EXPECT_EQ(result.account_id, 7u) << c.what;
    EXPECT_EQ(result.gw_ip, 0x0302010Au) << c.what;
    EXPECT_EQ(result.gw_alt_ip, 0x0402010Au) << c.what;
    EXPECT_TRUE(result.api_ip_private) << c.what;
    EXPECT_TRUE(result.tunnelless_office_mode) << c.what;
  }
}

class OfficeMode : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_NETWORK(net_);
    tunnelless_set_api_host("api.test");
  }
  // The API host is a setting outside the fixture object and would carry over into later tests.
  // GoogleTest calls TearDown even when SetUp failed or skipped.
  void TearDown() override { tunnelless_set_api_host(nullptr); }

  // Builds the API's answer by joining strings, with the account fixed at 42. The group goes in
  // unescaped, so it must not hold a quote or a backslash.
  static std::string answer_of(const std::string& group, bool vpn, bool enabled) {
    // The flag text is wrapped in std::string because two character pointers can't be added; one
    // side of the first + has to be a string object.
    return R"({"is_internal":true,"is_vpn":)" + std::string(vpn ? "true" : "false") +
           R"(,"enable_ua_agent":false,"gw_ip":"10.9.8.7","acc":42,"account_name":"Office",)"
           R"("enable_office_mode":)" +
           std::string(enabled ? "true" : "false") + R"(,"pop_group":")" + group + R"("})";
  }

  NetworkFixture net_;
};

TEST_F(OfficeMode, DetectionAsksTheApiOnTheDefaultNetwork) {
  // The rows vary the answer and the account asked for. Asking for 41 when the answer says 42
  // still gives behind but not in office, and "canary" fails against formation 0, which is
  // production.
  const struct {
    std::string answer;
    uint32_t account;
    bool behind;
    bool in_office;
    const char* line;
  } cases[] = {
      {answer_of("production", false, true), 42, true, true, "Office Mode    : YES"},
      {answer_of("production", false, true), 41, true, false, "Office Mode    : no"},
      {answer_of("canary", false, true), 0, true, false, ">>>>>>>>>> BEHIND EDGEBOX"},
      {answer_of("production", false, false), 0, true, false, "Account ID     : 42"},
      {answer_of("production", true, true), 0, false, false, "NOT behind edgebox"},
  };
  for (const auto& c : cases) {
    net_.office_info.set(json_answer(c.answer));
    LogCapture log;
    office_mode_result result{};
    // Starts at a value the check below refuses, so a lambda that did not run can't pass for a
    // success.
    int rc = -1;
    net_.run([&] { rc = office_mode_detect(nullptr, c.account, 0, false, &result); });
    EXPECT_EQ(rc, ERR_OK) << c.answer;
    EXPECT_EQ(result.behind_edgebox, c.behind) << c.answer;
    EXPECT_EQ(result.in_office_mode, c.in_office) << c.answer;
    EXPECT_TRUE(log.contains(c.line)) << c.answer;
    EXPECT_TRUE(log.contains("Using system default adapter and DNS servers"));
  }
  // A failed fetch leaves the caller's result as it was.
  net_.office_info.set(json_answer("{}", 503));
  office_mode_result kept{};
  // A zeroed result would hold false here, so presetting true lets the last check tell an
  // untouched result from a cleared one.
  kept.in_office_mode = true;
  int rc = -1;
  net_.run([&] { rc = office_mode_detect(nullptr, 0, 0, false, &kept); });
  EXPECT_EQ(rc, ERR_INTERNAL);
  EXPECT_TRUE(kept.in_office_mode);
}

TEST_F(OfficeMode, AProvidedCollectorIsUsedOrClonedForThePrivateAddressCheck) {
  tunnelless_collector_instance* provided = nullptr;
  ASSERT_EQ(tunnelless_create(nullptr, &provided), ERR_OK);
  net_.office_info.set(json_answer(answer_of("production", false, true)));
  const int32_t level = log_level_load(&ld_network.level);
  // The level is raised so that the line about the added reference gets logged, and it is put back
  // right after the run because the module's level is shared with other tests.
  log_level_store(&ld_network.level, LOG_LEVEL_VERBOSE);
  LogCapture log;
  office_mode_result result{};
  net_.run([&] { EXPECT_EQ(office_mode_detect(provided, 0, 0, false, &result), ERR_OK); });
  log_level_store(&ld_network.level, level);
  EXPECT_TRUE(log.contains("Using provided tunnelless office mode instance, ref-added"));
  EXPECT_TRUE(tunnelless_get_is_in_allowed_edgebox_tunnel(provided));  // its own fetch
  EXPECT_FALSE(result.api_ip_private);

  // In private-address mode a clone asks; a private answer is handed to the provided one.
  tunnelless_set_api_host("api-private.test");
  // Empties the provided collector of the first fetch's configuration. What it holds afterwards
  // can then only have been handed over by the detection.
  tunnelless_set_configuration(provided, nullptr);
  net_.run([&] { EXPECT_EQ(office_mode_detect(provided, 0, 0, true, &result), ERR_OK); });
  EXPECT_TRUE(log.contains("Clone provided tunnelless office mode instance"));
  EXPECT_TRUE(result.api_ip_private);
  tunnelless_config_t handed{};
  ASSERT_EQ(tunnelless_get_configuration(provided, &handed), ERR_OK);
  EXPECT_TRUE(handed.api_address_private);

  // A public answer stays with the clone.
  tunnelless_set_api_host("api.test");
  tunnelless_set_configuration(provided, nullptr);
  // The result still holds true from the private answer, so the false expected next has to come
  // from this detection.
  net_.run([&] { EXPECT_EQ(office_mode_detect(provided, 0, 0, true, &result), ERR_OK); });
  EXPECT_FALSE(result.api_ip_private);
  // The collector was emptied just before, and this code is what an empty one returns: the clone's
  // public answer was not handed over.
  EXPECT_EQ(tunnelless_get_configuration(provided, &handed), ERR_NO_MORE_DATA);
  tunnelless_release(provided);  // the last reference: the detections released theirs
}

TEST_F(OfficeMode, TheCacheGetsTheResultOrLosesItsOldOne) {
  ContextPtr ctx = make_context();
  // Formation 0 fits the "production" answer and account 42 fits its "acc", so the first detection
  // ends in office mode.
  ctx->formation = 0;
  RecordingCache cache;
  connect_arg args = connect_args();
  args.account_id = 42;
  net_.office_info.set(json_answer(answer_of("production", false, true)));
  net_.run([&] { EXPECT_EQ(office_mode_detect_and_cache(ctx.get(), &args, &cache), ERR_OK); });
  EXPECT_TRUE(ctx->network.office_mode.in_office_mode);
  ASSERT_TRUE(cache.office.has_value());
  EXPECT_TRUE(cache.office->in_office_mode);

  net_.office_info.set(json_answer("{}", 404));
  net_.run(
      [&] { EXPECT_EQ(office_mode_detect_and_cache(ctx.get(), &args, &cache), ERR_INTERNAL); });
  EXPECT_FALSE(cache.office.has_value());  // a failure is never cached as an answer
  // One entry per write to the cache: true for the stored result, false for the write that removed
  // it after the 404.
  EXPECT_EQ(cache.office_writes, (std::vector<bool>{true, false}));

  cache.enabled = false;
  net_.run([&] { office_mode_detect_and_cache(ctx.get(), &args, &cache); });
  // The fetch fails again here, but a disabled cache is not even told to drop its entry, so the
  // count stays at two.
  EXPECT_EQ(cache.office_writes.size(), 2u);
}

// The library's entry: the office flags reach the caller's record only from a detection that
// worked.
TEST_F(OfficeMode, TheLibraryEntryFillsTheRecordOnlyOnSuccess) {
  ContextPtr ctx = make_context();
  ctx->formation = 0;
  tunnel_info info{};
  // Set beforehand so that the success has to clear it. The failure further down sets it again and
  // expects it to stay.
  info.office_detection_failed = true;
  net_.office_info.set(json_answer(answer_of("production", false, true)));
  int rc = -1;
  net_.run([&] { rc = vesk_office_mode_detect(ctx.get(), nullptr, 42, false, &info); });
  EXPECT_EQ(rc, ERR_OK);
  EXPECT_TRUE(ctx->network.office_mode.in_office_mode);
  EXPECT_TRUE(info.in_office_mode);
  EXPECT_FALSE(info.office_detection_failed);

  net_.office_info.set(json_answer("{}", 503));
  info.office_detection_failed = true;
  net_.run([&] { rc = vesk_office_mode_detect(ctx.get(), nullptr, 42, false, &info); });
  // The same 503 gives ERR_INTERNAL from office_mode_detect; the library's entry reports it as the
  // general error.
  EXPECT_EQ(rc, ERR_UNKNOWN);
  EXPECT_TRUE(info.in_office_mode);  // left as it was
  EXPECT_TRUE(info.office_detection_failed);

  // A null context and a null record are both refused with the general error, and neither call
  // needs the fixture's network.
  EXPECT_EQ(vesk_office_mode_detect(nullptr, nullptr, 0, false, &info), ERR_UNKNOWN);
  EXPECT_EQ(vesk_office_mode_detect(ctx.get(), nullptr, 0, false, nullptr), ERR_UNKNOWN);
}

}  // namespace
