// The tunnel API's configuration answer as the collector reads it: defaults, the reset rules
// of an answer from outside a site, the value forms, the three sections and the callbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"
#include "tunnelless-collector.h"
#include "vesk-errors.h"

namespace {

using vesk::test::LogCapture;

// A site answer with every required member; extra text is spliced in before the closing brace.
std::string site(const std::string& extra = "", const std::string& acc = "1234") {
  // The acc text goes in without quotes of its own, so the caller picks its JSON type: 1234 is a
  // number, "\"5\"" would be a string and -1 a negative number. Extra text follows the base
  // members, so a test can repeat a key such as enable_ua_agent or is_vpn and count on the later
  // value being the one that is read.
  return R"({"is_internal":true,"is_vpn":false,"enable_ua_agent":true,"gw_ip":"10.1.2.3",)"
         R"("acc":)" +
         acc + R"(,"account_name":"Example","pop_group":"canary")" +
         (extra.empty() ? "" : "," + extra) + "}";
}
// An answer from outside parses with ERR_OK although it has no is_vpn, acc or account_name, so
// those members are required of site answers only.
const std::string kOutside = R"({"is_internal":false,"show_self_service_portal":true})";

// Feeds answers as plain text to a fresh collector for each test, with no network involved. Tests
// push a body in with parse() and look at the outcome through config() or the collector's own
// getters, so state carries over between the answers of one test but never into the next test.
class TunnellessAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnelless_args_t args{};
    // The test of the VDI list needs this switch, and the other tests run with it on as well.
    args.parse_vdi_split = true;
    ASSERT_EQ(tunnelless_create(&args, &collector_), ERR_OK);
  }
  void TearDown() override { tunnelless_release(collector_); }

  int parse(const std::string& body) {
    // Passing the size separately lets a body with a NUL byte inside reach the parser at its full
    // length, which the end of the required-members test relies on.
    return tunnelless_parse_configuration(collector_, body.c_str(), body.size());
  }
  tunnelless_config_t config() {
    tunnelless_config_t out{};
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value. If the call fails, the test is marked as failed but still goes on with this
    // struct, which started out zeroed.
    EXPECT_EQ(tunnelless_get_configuration(collector_, &out), ERR_OK);
    return out;
  }

  tunnelless_collector_instance* collector_ = nullptr;
};

// Sends only the required members plus gw_ip and pop_group, so every other value checked here has
// to come from the parser's defaults.
TEST_F(TunnellessAnswer, ASiteAnswerWithItsDefaults) {
  LogCapture log;
  ASSERT_EQ(parse(site()), ERR_OK);
  tunnelless_config_t c = config();
  EXPECT_TRUE(c.is_internal);
  EXPECT_EQ(c.account_id, 1234u);
  EXPECT_STREQ(c.account_name, "Example");
  // The bytes 10, 1, 2, 3 lie in memory as 0A 01 02 03. Read as a little-endian 32-bit number that
  // is 0x0302010A, so the constant holds on little-endian hosts.
  EXPECT_EQ(c.gw_ip, 0x0302010Au);  // network order
  EXPECT_EQ(c.pop_group, 1u);       // canary
  EXPECT_FALSE(c.enable_device_posture_check);
  EXPECT_FALSE(c.enable_certificate_check);
  EXPECT_EQ(c.device_posture_collect_period, 600u);
  EXPECT_TRUE(c.valid_report_ids);
  EXPECT_FALSE(c.global_disable_office_mode);
  EXPECT_TRUE(c.gprops.ua_prt_hybrid_enabled);
  EXPECT_EQ(c.gprops.anti_malware_rtp_policy, 1u);
  EXPECT_TRUE(c.gprops.collect_event_logs);
  EXPECT_EQ(c.gprops.tunnelless_posture_login_delay_sec, TUNNELLESS_LOGIN_DELAY_NOT_SET);
  // Leaving out optional members is worth a log line but is no error: the same parse returned
  // ERR_OK above.
  EXPECT_TRUE(log.contains("Tunnelless config had missing parameters"));
  // No list of allowed accounts has been set on this collector, so account 1234 is accepted.
  EXPECT_TRUE(tunnelless_get_is_in_allowed_edgebox_tunnel(collector_));
  EXPECT_EQ(tunnelless_get_account_id(collector_), 1234u);
}

TEST_F(TunnellessAnswer, AnAnswerFromOutsideKeepsGatewaysGroupAndReportVerdict) {
  // Each value here differs from its default, for example valid_report_ids false against true.
  // That way the second answer shows which members go back to their default and which survive.
  ASSERT_EQ(parse(site(R"("gw_alt_ip":"10.1.2.4","valid_report_ids":false,)"
                       R"("enable_device_posture_check":true,"regional_config":)"
                       R"({"client_upgrade_service_url":"https://up.example/"},)"
                       R"("account_configuration":{"vpn_client_posture_spawn_process":true})")),
            ERR_OK);
  ASSERT_EQ(parse(kOutside), ERR_OK);
  tunnelless_config_t c = config();
  EXPECT_FALSE(c.is_internal);
  EXPECT_TRUE(c.show_self_service_portal);
  // From here to the regional URL are the members that an outside answer resets, including those
  // inside the account and regional sections.
  EXPECT_EQ(c.account_id, 0u);
  EXPECT_STREQ(c.account_name, "");
  EXPECT_FALSE(c.enable_device_posture_check);
  EXPECT_FALSE(c.gprops.posture_spawn_process);
  EXPECT_STREQ(c.regional.upgrade_service_url, "");
  // The gateways, the group and the report verdict stay as the site answer left them.
  // valid_report_ids is the telling one: a reset would have made it true again.
  EXPECT_EQ(c.gw_ip, 0x0302010Au);
  EXPECT_EQ(c.gw_alt_ip, 0x0402010Au);
  EXPECT_EQ(c.pop_group, 1u);
  EXPECT_FALSE(c.valid_report_ids);
  EXPECT_FALSE(tunnelless_get_is_in_allowed_edgebox_tunnel(collector_));
  EXPECT_EQ(tunnelless_get_account_id(collector_), 0u);
}

TEST_F(TunnellessAnswer, RequiredMembersAndJsonErrorsFailKeepingWhatWasRead) {
  // The first body lacks everything and the log names is_internal, so that member is checked
  // first. The next four each spoil a single member; in the third, enable_ua_agent is the number
  // 1, which counts as missing because it is no boolean. The last body breaks off in the middle of
  // the object and ends in the JSON error instead.
  const struct {
    std::string body;
    const char* line;
  } cases[] = {
      {"{}", "cannot get 'is_internal' property from configuration."},
      {R"({"is_internal":true,"enable_ua_agent":true,"acc":1,"account_name":"a"})",
       "cannot get 'is_vpn' property from configuration."},
      {R"({"is_internal":true,"is_vpn":false,"enable_ua_agent":1,"acc":1,"account_name":"a"})",
       "cannot get 'enable_ua_agent' property from configuration."},
      {R"({"is_internal":true,"is_vpn":false,"enable_ua_agent":true,"account_name":"a"})",
       "cannot get 'acc' property from configuration."},
      {R"({"is_internal":true,"is_vpn":false,"enable_ua_agent":true,"acc":1})",
       "cannot get 'account name' property from configuration."},
      {R"({"is_internal":true,)", "Exception parsing JSON"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(parse(c.body), ERR_INTERNAL) << c.body;
    EXPECT_TRUE(log.contains(c.line)) << c.body;
    tunnelless_config_t out{};
    // After a failed parse the getter hands out no configuration and answers ERR_NO_MORE_DATA, a
    // code that callers can tell from ERR_INTERNAL.
    EXPECT_EQ(tunnelless_get_configuration(collector_, &out), ERR_NO_MORE_DATA);
  }
  // The text ends at its first NUL byte.
  std::string body = site() + std::string(1, '\0') + "garbage";
  // The size passed on covers the NUL and the word after it. Read to that length the text would be
  // no valid JSON, so ERR_OK shows that parsing stopped at the NUL.
  EXPECT_EQ(parse(body), ERR_OK);
}

TEST_F(TunnellessAnswer, ValueForms) {
  // Each row splices one piece of text into a site answer and lists all five values expected
  // afterwards, so a side effect on a neighbouring member shows up too. An unusable value falls
  // back to its default without failing the answer: a period of -5 gives 600, and upgrade mode 5
  // gives 0 with its valid flag off.
  const struct {
    std::string extra;
    bool posture;
    bool certificate;
    uint32_t upgrade_mode;
    bool upgrade_valid;
    uint64_t period;
  } cases[] = {
      // A missing certificate switch takes the posture switch's value.
      {R"("enable_device_posture_check":"True")", true, true, 0, false, 600},
      {R"("enable_device_posture_check":"1","enable_certificate_check":"False")", true, false, 0,
       false, 600},
      // Outside the GPs the number 1 is no boolean.
      {R"("enable_device_posture_check":1)", false, false, 0, false, 600},
      {R"("vpn_upgrade_mode":5)", false, false, 0, false, 600},
      {R"("vpn_upgrade_mode":"1")", false, false, 1, true, 600},
      {R"("vpn_upgrade_mode":-1)", false, false, 0, false, 600},
      {R"("device_posture_collect_period":"3600")", false, false, 0, false, 3600},
      {R"("device_posture_collect_period":-5)", false, false, 0, false, 600},
  };
  // All rows go through the same collector. The period of 3600 in the row before the last must not
  // leak into the last one, which expects 600 again.
  for (const auto& c : cases) {
    ASSERT_EQ(parse(site(c.extra)), ERR_OK) << c.extra;
    tunnelless_config_t out = config();
    EXPECT_EQ(out.enable_device_posture_check, c.posture) << c.extra;
    EXPECT_EQ(out.enable_certificate_check, c.certificate) << c.extra;
    EXPECT_EQ(out.vpn_upgrade_mode, c.upgrade_mode) << c.extra;
    EXPECT_EQ(out.vpn_upgrade_mode_valid, c.upgrade_valid) << c.extra;
    EXPECT_EQ(out.device_posture_collect_period, c.period) << c.extra;
  }
  // Addresses as dotted text or as the number as stored; accounts as text.
  ASSERT_EQ(parse(site(R"("gw_alt_ip":167772161)", R"("18446744073709551615")")), ERR_OK);
  EXPECT_EQ(config().gw_alt_ip, 167772161u);
  // 18446744073709551615 is 2^64 - 1, which fits neither a signed 64-bit integer nor a double
  // exactly. Reading it back unchanged shows that account text keeps the full unsigned range.
  EXPECT_EQ(config().account_id, UINT64_MAX);
  // A negative account fails the whole answer instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(parse(site("", "-1")), ERR_INTERNAL);
}

TEST_F(TunnellessAnswer, AccountSwitches) {
  LogCapture log;
  // Each row is the inside of an account_configuration object with the values expected from it
  // and, where there is one, a piece of the log line. The policy rows cover its range: 2 is taken
  // as it is, while 3 and 0 both end as 1 but with different log lines. For the login delay,
  // 4294967295 is the largest 32-bit value and 4294967296 no longer fits; both leave the delay
  // unset, while the text "45" is read as 45.
  const struct {
    std::string gps;
    bool hybrid;
    bool spawn;
    uint32_t rtp;
    uint32_t delay;
    const char* line;
  } cases[] = {
      {R"("vpn_client_ua_prt_hybrid_enabled":0,"vpn_client_posture_spawn_process":1)", false, true,
       1, TUNNELLESS_LOGIN_DELAY_NOT_SET, "Found \"vpn_client_posture_spawn_process\" GP: true"},
      // 2 is neither boolean form: the default stays.
      {R"("vpn_client_ua_prt_hybrid_enabled":2)", true, false, 1, TUNNELLESS_LOGIN_DELAY_NOT_SET,
       "Not found \"vpn_client_ua_prt_hybrid_enabled\" GP, using default value: true"},
      {R"("vpn_client_device_posture_anti_malware_rtp_policy":2)", true, false, 2,
       TUNNELLESS_LOGIN_DELAY_NOT_SET, "GP: 2"},
      {R"("vpn_client_device_posture_anti_malware_rtp_policy":3)", true, false, 1,
       TUNNELLESS_LOGIN_DELAY_NOT_SET, "with undefined value: 3, using default value"},
      {R"("vpn_client_device_posture_anti_malware_rtp_policy":0)", true, false, 1,
       TUNNELLESS_LOGIN_DELAY_NOT_SET, "GP, using legacy value"},
      {R"("vpn_client_tunnelless_posture_login_delay_sec":4294967295)", true, false, 1,
       TUNNELLESS_LOGIN_DELAY_NOT_SET, ""},
      {R"("vpn_client_tunnelless_posture_login_delay_sec":4294967296)", true, false, 1,
       TUNNELLESS_LOGIN_DELAY_NOT_SET, ""},
      {R"("vpn_client_tunnelless_posture_login_delay_sec":"45")", true, false, 1, 45, ""},
  };
  for (const auto& c : cases) {
    // Without this, a line logged for an earlier row could satisfy the check of a later one.
    log.clear();
    ASSERT_EQ(parse(site(R"("account_configuration":{)" + c.gps + "}")), ERR_OK) << c.gps;
    tunnelless_config_t out = config();
    EXPECT_EQ(out.gprops.ua_prt_hybrid_enabled, c.hybrid) << c.gps;
    EXPECT_EQ(out.gprops.posture_spawn_process, c.spawn) << c.gps;
    EXPECT_EQ(out.gprops.anti_malware_rtp_policy, c.rtp) << c.gps;
    EXPECT_EQ(out.gprops.tunnelless_posture_login_delay_sec, c.delay) << c.gps;
    // An empty line means that the row makes no claim about the log.
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line)) << c.gps;
    }
  }
  // The switches reset with every answer.
  ASSERT_EQ(parse(site()), ERR_OK);
  EXPECT_EQ(config().gprops.anti_malware_rtp_policy, 1u);
  // The hybrid flag is written even when identity reporting is off.
  ASSERT_EQ(parse(site(R"("enable_ua_agent":false,"account_configuration":)"
                       R"({"vpn_client_ua_prt_hybrid_enabled":"false"})")),
            ERR_OK);
  // Starts as true so that the false expected below can only come from the getter writing it. The
  // getter's own result is false because the spliced enable_ua_agent overrides the true in the
  // base answer.
  bool hybrid = true;
  EXPECT_FALSE(tunnelless_get_ua_enabled(collector_, &hybrid));
  EXPECT_FALSE(hybrid);
}

TEST_F(TunnellessAnswer, RegionalUrlsAreCutTo255) {
  LogCapture log;
  // 8 characters of scheme plus 292 make 300, so 45 of them have to go.
  std::string long_url = "https://" + std::string(292, 'u');
  ASSERT_EQ(parse(site(R"("regional_config":{"client_telemetry_service_url":")" + long_url +
                       R"(","client_feedback_service_url":7})")),
            ERR_OK);
  tunnelless_config_t c = config();
  // Building the string stops at the first NUL, so equality with the first 255 characters also
  // proves that the cut text is terminated right there.
  EXPECT_EQ(std::string(c.regional.telemetry_service_url), long_url.substr(0, 255));
  // A URL of the wrong type, here the number 7, leaves its field empty and doesn't fail the
  // answer.
  EXPECT_STREQ(c.regional.feedback_service_url, "");
  EXPECT_TRUE(log.contains("regional config URL is too long and has been truncated to"));
}

TEST_F(TunnellessAnswer, TheVdiListKeepsValidRangesUpTo500) {
  // One usable range among four that must be dropped: an all-zero address, a prefix of 0, text
  // that is no subnet and a value that is no string.
  std::string ranges = R"("0.0.0.0/8","10.0.0.0/0","bad","192.168.1.0/24",7)";
  for (int i = 0; i < 501; ++i)
    ranges += ",\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\"";
  LogCapture log;
  // The second host_conf element has no excluded_ranges, and must not spoil what the first one
  // delivered.
  ASSERT_EQ(parse(site(R"("vdi_split_conf":{"host_conf":[{"excluded_ranges":[)" + ranges +
                       R"(]},{"nothing":1}]})")),
            ERR_OK);
  tunnelless_split_tunnel_config_t split{};
  ASSERT_EQ(tunnelless_get_split_tunnel_configuration(collector_, &split), ERR_OK);
  ASSERT_EQ(split.count, 500);
  EXPECT_STREQ(split.excludes[0].address, "192.168.1.0");
  // The answer carries only the prefix; the dotted mask is worked out from it, 24 bits giving
  // 255.255.255.0.
  EXPECT_STREQ(split.excludes[0].netmask, "255.255.255.0");
  EXPECT_EQ(split.excludes[0].prefix, 24);
  // The generated ranges start at index 1, so index 499 holds i = 498, and 498 is 1 * 256 + 242.
  EXPECT_STREQ(split.excludes[499].address, "10.1.242.0");  // the 499th of the 501
  EXPECT_TRUE(log.contains("ignoring bad subnet entry '0.0.0.0/8'"));
  EXPECT_TRUE(log.contains("ignoring subnet entry with invalid prefix '10.0.0.0/0'"));
  // 505 is the four quoted entries at the front plus the 501 generated ones; the bare 7 isn't in
  // that count.
  EXPECT_TRUE(log.contains("subnet array is too large (505), using only 500 elements"));

  // The copy is the caller's: equal to a second copy, released on its own.
  tunnelless_split_tunnel_config_t again{};
  ASSERT_EQ(tunnelless_get_split_tunnel_configuration(collector_, &again), ERR_OK);
  EXPECT_TRUE(tunnelless_split_tunnel_config_equal(split, again));
  free(again.excludes[3].netmask);
  // The new mask comes from the C heap like the one just freed, so that clearing the copy can
  // release it. The prefix stays at 24, which means that equality must look at the mask text as
  // well.
  again.excludes[3].netmask = strdup("255.0.0.0");
  EXPECT_FALSE(tunnelless_split_tunnel_config_equal(split, again));
  // Both copies own their strings and need a clear each. split also has to be cleared before it is
  // filled again below.
  tunnelless_split_tunnel_config_clear(&split);
  tunnelless_split_tunnel_config_clear(&again);
  // A later answer without the section empties the list.
  ASSERT_EQ(parse(site()), ERR_OK);
  ASSERT_EQ(tunnelless_get_split_tunnel_configuration(collector_, &split), ERR_OK);
  EXPECT_EQ(split.count, 0);
}

TEST_F(TunnellessAnswer, EqualityLeavesOutTheReportVerdictAndThePrivateAddressFlag) {
  ASSERT_EQ(parse(site()), ERR_OK);
  tunnelless_config_t a = config();
  tunnelless_config_t b = a;
  // Both flags are flipped at the same time, and the configurations must still count as equal.
  // Code that looks for changes with this function won't notice either flag.
  b.valid_report_ids = !a.valid_report_ids;
  b.api_address_private = !a.api_address_private;
  EXPECT_TRUE(tunnelless_config_equal(a, b));
  b.gprops.dem_linux_enable = !a.gprops.dem_linux_enable;
  EXPECT_FALSE(tunnelless_config_equal(a, b));
  // Back to an exact copy, so that the URL is the only difference the last check can find.
  b = a;
  b.regional.logs_upload_service_url[0] = 'x';
  EXPECT_FALSE(tunnelless_config_equal(a, b));
}

// Indexed by the state passed to the callback: [1] counts arrivals behind an edgebox, [0]
// departures. The callbacks are plain functions registered with a null user pointer, so their
// results go into globals, which the callback test resets before it registers anything.
int g_edgebox[2];
int g_rejected = 0;
tunnelless_collector_instance* g_reentrant = nullptr;
void on_edgebox(void*, int state) {
  ++g_edgebox[state];
  // A callback may ask the instance about itself: nothing of it is locked now.
  tunnelless_config_t config{};
  // The new configuration must be readable from inside the callback, also after an answer from
  // outside.
  EXPECT_EQ(tunnelless_get_configuration(g_reentrant, &config), ERR_OK);
  // The instance's state is updated before its callbacks run, so the getter agrees with the state
  // just reported.
  EXPECT_EQ(tunnelless_get_is_in_allowed_edgebox_tunnel(g_reentrant), state == 1);
}
void on_rejected(void*) { ++g_rejected; }

TEST_F(TunnellessAnswer, CallbacksFireOncePerChangeAndMayCallBack) {
  // Must be set before the first answer is parsed, because on_edgebox queries this instance.
  g_reentrant = collector_;
  g_edgebox[0] = g_edgebox[1] = 0;
  g_rejected = 0;
  ASSERT_EQ(tunnelless_register_on_edgebox_changed_callback(collector_, on_edgebox, nullptr),
            ERR_OK);
  ASSERT_EQ(tunnelless_register_on_rejected_report_ids_callback(collector_, on_rejected, nullptr),
            ERR_OK);
  // Two inside, two outside, one inside: the changes are into the tunnel, out of it and in again.
  // Hence two calls with state 1 and one with state 0, while the repeated answers cause none.
  for (const std::string& body : {site(), site(), kOutside, kOutside, site()}) {
    ASSERT_EQ(parse(body), ERR_OK);
  }
  EXPECT_EQ(g_edgebox[1], 2);
  EXPECT_EQ(g_edgebox[0], 1);
  EXPECT_EQ(g_rejected, 0);

  // Refused report ids from a site call the rejected-ids callbacks every time; from a VPN never.
  ASSERT_EQ(parse(site(R"("valid_report_ids":false)")), ERR_OK);
  ASSERT_EQ(parse(site(R"("valid_report_ids":"false")")), ERR_OK);
  // Both answers count although the verdict didn't change between them, and the text "false" is
  // read like the boolean.
  EXPECT_EQ(g_rejected, 2);
  ASSERT_EQ(parse(site(R"("valid_report_ids":false,"is_vpn":true)")), ERR_OK);
  EXPECT_EQ(g_rejected, 2);
  // Waking from sleep calls them once, with the next site answer.
  tunnelless_set_in_sleep_mode(collector_, true);
  tunnelless_set_in_sleep_mode(collector_, false);
  // An outside answer neither calls the rejected-ids callbacks nor uses up the call that waking
  // has made due.
  ASSERT_EQ(parse(kOutside), ERR_OK);
  EXPECT_EQ(g_rejected, 2);
  ASSERT_EQ(parse(site()), ERR_OK);
  ASSERT_EQ(parse(site()), ERR_OK);
  // Two earlier calls plus one for the first site answer after waking; the second site answer adds
  // nothing, as its report ids are fine.
  EXPECT_EQ(g_rejected, 3);

  EXPECT_EQ(g_edgebox[0], 2);  // the outside answer in between
  EXPECT_EQ(tunnelless_unregister_on_edgebox_changed_callback(collector_, on_edgebox), ERR_OK);
  // The callback was registered once, so a second removal finds nothing and reports an error.
  EXPECT_EQ(tunnelless_unregister_on_edgebox_changed_callback(collector_, on_edgebox),
            ERR_INTERNAL);
  ASSERT_EQ(parse(kOutside), ERR_OK);
  // This was a change from inside to outside, yet the count stays at 2 because nobody is
  // registered any more.
  EXPECT_EQ(g_edgebox[0], 2);
}

TEST_F(TunnellessAnswer, CallbackSlotsAreBounded) {
  LogCapture log;
  // The same function with the same user pointer takes a new slot every time; duplicates are not
  // merged, so registering again and again fills the list.
  for (size_t i = 0; i < TUNNELLESS_REJECTED_CALLBACKS; ++i) {
    EXPECT_EQ(tunnelless_register_on_rejected_report_ids_callback(collector_, on_rejected, nullptr),
              ERR_OK);
  }
  EXPECT_EQ(tunnelless_register_on_rejected_report_ids_callback(collector_, on_rejected, nullptr),
            ERR_INTERNAL);
  EXPECT_TRUE(log.contains("Failed to store on-rejected-report-id callback, the list is full"));
  // The edgebox callbacks have a list and a limit of their own, unaffected by the full list above.
  for (size_t i = 0; i < TUNNELLESS_EDGEBOX_CALLBACKS; ++i) {
    EXPECT_EQ(tunnelless_register_on_edgebox_changed_callback(collector_, on_edgebox, nullptr),
              ERR_OK);
  }
  EXPECT_EQ(tunnelless_register_on_edgebox_changed_callback(collector_, on_edgebox, nullptr),
            ERR_INTERNAL);
  EXPECT_EQ(tunnelless_register_on_edgebox_changed_callback(nullptr, on_edgebox, nullptr),
            ERR_INTERNAL);
  EXPECT_TRUE(log.contains("Bad parameters for registering edgebox state change"));
}

// Works without the fixture because it creates and releases the instance itself, starting from
// null arguments, which tunnelless_create accepts.
TEST(TunnellessCollector, ReferencesAndTheAllowedAccounts) {
  LogCapture log;
  tunnelless_collector_instance* collector = nullptr;
  ASSERT_EQ(tunnelless_create(nullptr, &collector), ERR_OK);
  EXPECT_EQ(tunnelless_add_ref(collector), ERR_OK);
  tunnelless_release(collector);  // back to one reference
  std::string body = site();
  ASSERT_EQ(tunnelless_parse_configuration(collector, body.c_str(), body.size()), ERR_OK);
  const uint64_t others[] = {1, 2};
  // The list applies at once to the configuration already held, with no new answer needed. Account
  // 1234 isn't in it, so the tunnel counts as not allowed and the account id reads as 0.
  tunnelless_set_allowed_account_ids(collector, others, 2);
  EXPECT_FALSE(tunnelless_get_is_in_allowed_edgebox_tunnel(collector));
  EXPECT_EQ(tunnelless_get_account_id(collector), 0u);
  const uint64_t ours[] = {7, 1234};
  tunnelless_set_allowed_account_ids(collector, ours, 2);
  EXPECT_TRUE(tunnelless_get_is_in_allowed_edgebox_tunnel(collector));
  // An empty list lifts the restriction rather than refusing every account.
  tunnelless_set_allowed_account_ids(collector, nullptr, 0);
  EXPECT_TRUE(tunnelless_get_is_in_allowed_edgebox_tunnel(collector));
  EXPECT_EQ(tunnelless_get_pop_group(collector), 1u);
  // Ends the tunnel state without an answer being parsed, and the getter below reports it right
  // away.
  EXPECT_EQ(tunnelless_set_not_behind_edgebox(collector), ERR_OK);
  EXPECT_FALSE(tunnelless_get_is_in_allowed_edgebox_tunnel(collector));
  EXPECT_EQ(tunnelless_get_pop_group(collector), 1u);  // whatever the configuration's state
  tunnelless_release(collector);

  // A null instance answers the getters' defaults.
  EXPECT_EQ(tunnelless_get_pop_group(nullptr), 24u);
  EXPECT_EQ(tunnelless_get_dev_posture_rtp_policy(nullptr), 1u);
  EXPECT_EQ(tunnelless_get_dp_max_wait_on_running_collection_sec(nullptr), 60u);
  EXPECT_FALSE(tunnelless_get_posture_spawn_process(nullptr));
  EXPECT_EQ(tunnelless_add_ref(nullptr), ERR_INTERNAL);
  EXPECT_EQ(tunnelless_fetch_configuration(nullptr), ERR_INTERNAL);
  EXPECT_TRUE(log.contains("Bad parameter"));
}

}  // namespace
