// The user-awareness reporter against the HTTPS stand-in of the tunnel API, in the network
// fixture: the signed report as openssl and protoc read it, the answer's user and token, the
// report id that the next configuration fetch returns, and what the log may show.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device-info.h"
#include "network_test_util.h"
#include "test_support.h"
#include "tunnelless-collector.h"
#include "ua-reporter.h"
#include "ua-signing.h"
#include "vesk-log-modules.h"

namespace {

using namespace network_test;
using vesk::test::LogCapture;

const uint8_t kProgramPart[UA_SIGNING_KEY_LEN] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                                  0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// The key both parts make: 0xa0..0xaf XOR 0x01..0x10.
std::string expected_key_hex() {
  std::string hex;
  for (size_t i = 0; i < UA_SIGNING_KEY_LEN; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", kProgramPart[i] ^ static_cast<uint8_t>(i + 1));
    hex += b;
  }
  return hex;
}

// The daemon's side as the tests play it; the callbacks record what reaches them.
struct TestHost {
  ua_host_callbacks cb{};
  int sessions = 1;
  std::mutex mutex;
  std::vector<std::string> tokens;  // "token account site"
  int terminated = 0;
  std::vector<std::string> configurations;  // account names
  ua_internal_collector_arg internal{};
};

TestHost* host_of(ua_host_callbacks* cb) { return reinterpret_cast<TestHost*>(cb); }
TestHost* g_host = nullptr;

void get_info(ua_host_callbacks* cb, ua_info_t* info, char* store, size_t size) {
  TestHost* host = host_of(cb);
  info->os_type = 3;
  std::strcpy(info->device_fqdn, "laptop.corp.test");
  std::strcpy(info->device_nb_name, "laptop");
  info->device_id = 4711;
  std::strcpy(info->device_uuid, "6f1c0d2e-8a4b-4c3d-9e2f-1a2b3c4d5e6f");
  std::strcpy(info->main_mac, "02:00:00:00:00:01");
  info->extra_mac_count = 1;
  std::strcpy(info->extra_macs[0], "02:00:00:00:00:02");
  // The texts live in the store, as the daemon places them.
  char* pos = store;
  auto put = [&](const char* text) {
    const size_t n = std::strlen(text) + 1;
    EXPECT_LE(static_cast<size_t>(pos - store) + n, size);
    std::memcpy(pos, text, n);
    char* at = pos;
    pos += n;
    return at;
  };
  info->session_count = host->sessions;
  for (int i = 0; i < host->sessions && i < UA_MAX_SESSIONS; ++i) {
    ua_logon_entry& e = info->sessions[i];
    e.domain = put("CORP");
    e.user = put(("user" + std::to_string(i)).c_str());
    e.auth_package = put("local_unix");
    e.upn = put("user@corp.test");
    e.sid = put("S-1-5-21");
    e.local = true;
    e.user_key = 1000 + static_cast<uint32_t>(i);
    e.sdp_token = put("sdp-secret-token-123");
  }
}

void terminated(ua_host_callbacks* cb) {
  std::lock_guard<std::mutex> lock(host_of(cb)->mutex);
  ++host_of(cb)->terminated;
}

void hmac_part(ua_host_callbacks*, uint8_t* out) {
  for (size_t i = 0; i < UA_SIGNING_KEY_LEN; ++i) out[i] = static_cast<uint8_t>(i + 1);
}

void ep_token(ua_host_callbacks* cb, const char* token, uint64_t account, uint64_t site) {
  std::lock_guard<std::mutex> lock(host_of(cb)->mutex);
  host_of(cb)->tokens.push_back(std::string(token) + " " + std::to_string(account) + " " +
                                std::to_string(site));
}

void configuration_changed(ua_internal_collector_arg*, const tunnelless_config_t* config) {
  std::lock_guard<std::mutex> lock(g_host->mutex);
  g_host->configurations.emplace_back(config->account_name);
}

class UserAwareness : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_NETWORK(net_);
    tunnelless_set_api_host("api.test");
    net_.office_info.set(json_answer(site_answer()));
    net_.api().route("/ua", ua.handler());
    ua_set_signing_key_part(kProgramPart);
    std::memcpy(host_.cb.kind, "HOST", 4);
    host_.cb.get_ua_info = get_info;
    host_.cb.ua_proc_terminated = terminated;
    host_.cb.get_hmac_part = hmac_part;
    host_.cb.set_ua_ep_token_fn = ep_token;
    host_.internal.configuration_changed = configuration_changed;
    g_host = &host_;
    log_level_store(&ld_ua.level, LOG_LEVEL_VERBOSE);
  }
  void TearDown() override {
    if (processor_ != nullptr) {
      ua_stop_sync(processor_);
      EXPECT_EQ(ua_release(processor_), 0u);
    }
    log_level_store(&ld_ua.level, level_);
    tunnelless_set_api_host(nullptr);
    g_host = nullptr;
  }

  // Creates the processor with the internal collector and starts it inside the network.
  void start() {
    processor_ = ua_create_processor(&host_.cb, &host_.internal, nullptr);
    ASSERT_NE(processor_, nullptr);
    net_.run([&] { ASSERT_EQ(ua_start(processor_), 0); });
  }

  std::vector<vesk::test::HttpRequest> ua_requests() {
    std::vector<vesk::test::HttpRequest> out;
    for (auto& r : net_.api().requests()) {
      if (r.path == "/ua" || r.path == "/vdi_ua") out.push_back(r);
    }
    return out;
  }
  std::vector<vesk::test::HttpRequest> office_requests() {
    std::vector<vesk::test::HttpRequest> out;
    for (auto& r : net_.api().requests()) {
      if (r.path == "/office_info") out.push_back(r);
    }
    return out;
  }
  bool wait_reports(size_t n) {
    return vesk::test::eventually([&] { return ua_requests().size() >= n; });
  }
  static std::string decode(const std::string& body) {
    return vesk::test::protoc_decode("proto.ua_v1.UaMessage", "ua.proto", body);
  }

  NetworkFixture net_;
  TestHost host_;
  Script ua{answer(200,
                   R"({"login_name":"alice","account_id":"99","site_id":7,)"
                   R"("ep_token":"ep-secret-token-xyz"})",
                   {{"X-Vesk-report_id", "4242"}, {"Set-Cookie", "session=cookie-secret-42"}})};
  ua_processor* processor_ = nullptr;
  int32_t level_ = log_level_load(&ld_ua.level);
};

TEST_F(UserAwareness, SignedReportUserTokenAndReportId) {
  LogCapture log;
  start();
  ASSERT_TRUE(wait_reports(1));
  ASSERT_TRUE(vesk::test::eventually([&] {
    std::lock_guard<std::mutex> lock(host_.mutex);
    return !host_.tokens.empty();
  }));
  auto requests = ua_requests();
  const auto& report = requests[0];
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.header("Content-Type"), "application/protobuf");

  // The signature is openssl's HMAC-SHA256 of the body under the two parts' key.
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("body"), report.body);
  std::string digest;
  ASSERT_EQ(vesk::test::run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                                        expected_key_hex() + " -r " + dir.file("body"),
                                    &digest),
            0);
  EXPECT_EQ(digest.substr(0, 64), report.header("X-Vesk-UA-HMAC"));

  const std::string message = decode(report.body);
  for (const char* field :
       {R"(message_version: "0.6.0")", "os_type: OS_LINUX", R"(device_fqdn: "laptop.corp.test")",
        R"(device_nb_name: "laptop")", "device_id: 4711",
        R"(device_mac_address: "02:00:00:00:00:01")",
        R"(device_all_mac_addresses: "02:00:00:00:00:02")", R"(auth_package: "local_unix")",
        R"(user: "user0")", "user_key: 1000", R"(sdp_token: "sdp-secret-token-123")"}) {
    EXPECT_NE(message.find(field), std::string::npos) << field << "\n" << message;
  }
  {
    std::lock_guard<std::mutex> lock(host_.mutex);
    EXPECT_EQ(host_.tokens[0], "ep-secret-token-xyz 99 7");
    ASSERT_FALSE(host_.configurations.empty());
    EXPECT_EQ(host_.configurations[0], "Example");
  }
  ua_stats stats{};
  ASSERT_EQ(ua_get_stats(processor_, &stats), 0);
  EXPECT_STREQ(stats.status, "alice");
  EXPECT_TRUE(stats.identity_on);
  EXPECT_NE(stats.last_report, 0);

  // The next configuration fetch tells the API which report it took.
  net_.run([&] { EXPECT_EQ(ua_collect_configuration(processor_), ERR_OK); });
  auto fetches = office_requests();
  ASSERT_GE(fetches.size(), 2u);
  EXPECT_NE(fetches.back().body.find(R"("ua_report_id":4242)"), std::string::npos)
      << fetches.back().body;

  // Tokens and cookies never reach the log; the answer shows a placeholder.
  EXPECT_TRUE(log.contains(R"("ep_token":"[REDACTED]")"));
  EXPECT_TRUE(log.contains("sdp_token: present (len 20)"));
  EXPECT_TRUE(log.contains("X-Vesk-report_id=4242"));
  EXPECT_TRUE(log.contains("Set-Cookie: [value not logged]"));
  for (const char* secret : {"ep-secret-token-xyz", "sdp-secret-token-123", "cookie-secret-42"}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
  }
}

TEST_F(UserAwareness, AnswersOfOtherShapes) {
  start();
  // The first report has its answer (the one with a token) before the answers change: the
  // server takes the script when it answers, after it has recorded the request.
  ASSERT_TRUE(vesk::test::eventually([&] {
    std::lock_guard<std::mutex> lock(host_.mutex);
    return !host_.tokens.empty();
  }));
  const struct {
    std::string body;
    const char* log_line;
    const char* status;
  } cases[] = {
      {R"({"ua_login":"bob","account_id":1,"site_id":"2"})",
       "login_name not found, using ua_login instead", "bob"},
      {R"({"account_id":1,"site_id":2})",
       "cannot get login_name and ua_login property from ua response", ""},
      {R"({"login_name":"carol","account_id":-1,"site_id":2})",
       "cannot get account_id from ua response", "carol"},
      {R"({"login_name":"dave","account_id":1})", "cannot get site_id from ua response", "dave"},
      {R"({"login_name":)", "JSON parse error", ""},
      {"", "Empty response from /ua API, skipping parse", ""},
  };
  size_t reports = ua_requests().size();
  for (const auto& c : cases) {
    ua.set(answer(200, c.body));
    LogCapture log;
    ua_handle_logon_event(processor_);
    ASSERT_TRUE(wait_reports(reports + 1)) << c.body;
    reports = ua_requests().size();
    ASSERT_TRUE(vesk::test::eventually([&] { return log.contains(c.log_line); })) << c.body;
    ASSERT_TRUE(vesk::test::eventually([&] {
      ua_stats stats{};
      ua_get_stats(processor_, &stats);
      return std::string(stats.status) == c.status;
    })) << c.body;
  }
  std::lock_guard<std::mutex> lock(host_.mutex);
  EXPECT_EQ(host_.tokens.size(), 1u);  // only the first answer carried a token
}

TEST_F(UserAwareness, SessionLimitsFieldMaskAndGreMode) {
  host_.sessions = 25;
  LogCapture log;
  start();
  ASSERT_TRUE(wait_reports(1));
  EXPECT_TRUE(log.contains("More logons than buffer size. num logons=25"));
  auto count_sessions = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("logon_sessions {"); at != std::string::npos;
         at = text.find("logon_sessions {", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count_sessions(decode(ua_requests()[0].body)), 20u);

  ua_set_automation_field_mask(processor_, 0);
  ua_handle_logon_event(processor_);
  ASSERT_TRUE(wait_reports(2));
  const std::string masked = decode(ua_requests()[1].body);
  EXPECT_NE(masked.find(R"(domain: "CORP")"), std::string::npos);
  EXPECT_NE(masked.find("interactive: false"), std::string::npos);
  EXPECT_NE(masked.find("local: true"), std::string::npos);
  for (const char* absent : {"user:", "upn:", "sid:", "user_key:", "sdp_token:"}) {
    EXPECT_EQ(masked.find(absent), std::string::npos) << absent;
  }

  ua_set_gre_mode(processor_, true);
  ua_handle_logon_event(processor_);
  ASSERT_TRUE(vesk::test::eventually([&] {
    auto r = ua_requests();
    return r.size() >= 3 && r.back().path == "/vdi_ua";
  }));
  EXPECT_EQ(count_sessions(decode(ua_requests().back().body)), 25u);
}

TEST_F(UserAwareness, AFailedSendIsRetriedOnceAfterASecond) {
  ua.set(answer(500));
  LogCapture log;
  start();
  // The first failure is retried a second later without being asked; the pass after the
  // second waits the normal period.
  ASSERT_TRUE(wait_reports(2));
  EXPECT_TRUE(log.contains("curl_eary_perform() failed: res: 22"));
  ua.set(answer(200, R"({"login_name":"erin","account_id":1,"site_id":2})"));
  ua_handle_logon_event(processor_);
  ASSERT_TRUE(vesk::test::eventually([&] {
    ua_stats stats{};
    ua_get_stats(processor_, &stats);
    return std::string(stats.status) == "erin";
  }));
}

TEST_F(UserAwareness, StopRestartAndRelease) {
  start();
  ASSERT_TRUE(wait_reports(1));
  EXPECT_TRUE(ua_is_running(processor_));
  EXPECT_EQ(ua_start(processor_), 0);  // already running
  EXPECT_EQ(ua_stop_sync(processor_), 0);
  EXPECT_FALSE(ua_is_running(processor_));
  EXPECT_EQ(ua_stop(processor_), -1);
  {
    std::lock_guard<std::mutex> lock(host_.mutex);
    EXPECT_EQ(host_.terminated, 1);
  }
  // A stopped processor starts a new thread (the report is due again only when asked for).
  const size_t before = ua_requests().size();
  net_.run([&] { ASSERT_EQ(ua_start(processor_), 0); });
  EXPECT_TRUE(ua_is_running(processor_));
  ua_handle_logon_event(processor_);
  ASSERT_TRUE(wait_reports(before + 1));
  // Stopped without waiting and released: the thread drops the last reference itself.
  ua_addref(processor_);
  EXPECT_EQ(ua_release(processor_), 2u);
  EXPECT_EQ(ua_stop(processor_), 0);
  // The thread's own is left, unless the stopped thread has already dropped it (under load it
  // can end between the stop and this release): then this release is the last.
  EXPECT_LE(ua_release(processor_), 1u);
  processor_ = nullptr;
  ASSERT_TRUE(vesk::test::eventually([&] {
    std::lock_guard<std::mutex> lock(host_.mutex);
    return host_.terminated == 2;
  }));
}

std::string g_mock_path;
void mock_path(char* buffer, size_t size) { std::snprintf(buffer, size, "%s", g_mock_path.c_str()); }
int device_info_cb(void*, device_info* info) {
  info->os_type = 3;
  return 0;
}

TEST_F(UserAwareness, TheThreadDrivesTunnellessPosture) {
  net_.office_info.set(json_answer(site_answer({{"acc", 0},
                                                {"pop_group", "dev"},
                                                {"enable_device_posture_check", true},
                                                {"device_posture_collect_period", 600}})));
  Script submit{answer(200, "", {{"X-Vesk-report_id", "5"}})};
  net_.api().route("/submit_posture", submit.handler());
  vesk::test::TempDir dir;
  g_mock_path = dir.file("mock.json");
  vesk::test::write_file(g_mock_path, R"({"antimalware":[{"vendor_name":"Mock AV"}]})");
  tnls_dp_callbacks posture{};
  posture.test_mode_path = mock_path;
  posture.device_info = device_info_cb;
  posture.os_type = 3;
  processor_ = ua_create_processor(&host_.cb, &host_.internal, &posture);
  ASSERT_NE(processor_, nullptr);
  net_.run([&] { ASSERT_EQ(ua_start(processor_), 0); });
  auto posture_reports = [&] {
    size_t n = 0;
    for (const auto& r : net_.api().requests()) n += r.path == "/submit_posture" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(vesk::test::eventually([&] { return posture_reports() == 1; }));
  // A network change forces both reports again.
  ua_handle_logon_event(processor_);
  ASSERT_TRUE(vesk::test::eventually([&] { return posture_reports() == 2; }));
  EXPECT_GE(ua_requests().size(), 2u);
}

TEST(UaRedaction, TokenValuesAreReplaced) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"ep_token":"abc","x":1})", R"({"ep_token":"[REDACTED]","x":1})"},
      {R"({"ep_token" : "abc", "a":{"ep_token":"def"}})",
       R"({"ep_token" : "[REDACTED]", "a":{"ep_token":"[REDACTED]"}})"},
      {R"({"ep_token":"unterminated)", R"({"ep_token":"[REDACTED])"},
      {R"({"ep_token":""})", R"({"ep_token":"[REDACTED]"})"},
      {R"({"login_name":"ep_token"})", R"({"login_name":"ep_token"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(ua_redact_response(c.in, &out));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(UaSigning, NoKeyNoSignature) {
  network_test::init_library();
  ua_set_signing_key_part(kProgramPart);  // drops the key
  ua_signature signature{};
  LogCapture log;
  sign_payload(reinterpret_cast<const uint8_t*>("x"), 1, &signature);
  EXPECT_STREQ(signature.hex, "");
  EXPECT_TRUE(log.contains("HMAC key is not initialized"));
  ua_init_hmac_key("test", nullptr);
  EXPECT_FALSE(ua_has_hmac_key());
}

}  // namespace
