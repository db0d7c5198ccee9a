// Status getters, error texts, build identification, telemetry routing and the callback
// convention.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "vesk-api.h"
#include "vesk-errors.h"
#include "vesk-process-hooks.h"
#include "vesk-status.h"

namespace status_test {

// The library is initialised for the length of one test only. Tests outside this fixture, such as
// StateGetter, count on finding it uninitialised.
class Initialized : public ::testing::Test {
 protected:
  void SetUp() override { vesk_init(0); }
  void TearDown() override { vesk_cleanup(); }
};

TEST(ErrorTexts, EveryCodeHasATextAndBothSignsAgree) {
  // 8 and -8 must give the same text. INT_MIN is included because its positive counterpart doesn't
  // fit in an int, so a plain change of sign would overflow.
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "connected"},
      {8, "Can't find the server. Check your internet connection."},
      {-8, "Can't find the server. Check your internet connection."},
      {11, "Connection canceled."},
      {-79, "Use your browser to finish signing in."},
      {100, "Configuration error. Contact your IT team or admin."},
      {-109, "Your network has changed. Reconnecting."},
      {101, "Error 401. Contact your IT team or admin."},
      {110, "Error 401. Contact your IT team or admin."},
      {-500, "Error 401. Contact your IT team or admin."},
      {INT_MIN, "Error 401. Contact your IT team or admin."},
  };
  for (const auto& c : cases) EXPECT_STREQ(vesk_get_err_str(c.code), c.text) << c.code;
  // Covers the codes the table leaves out, so a code below ERR_CODE_END that has no text fails
  // here.
  for (int code = 0; code < ERR_CODE_END; ++code) {
    ASSERT_NE(vesk_get_err_str(code), nullptr) << code;
    EXPECT_GT(std::strlen(vesk_get_err_str(code)), 0u) << code;
  }
  vesk::test::LogCapture log;
  vesk_get_err_str(-500);
  EXPECT_TRUE(log.contains("got invalid err index: -500"));
  vesk_get_err_str(109);
  // The one line is from -500. 109 is a known code, as its negative in the table shows, and must
  // log nothing.
  EXPECT_EQ(log.lines().size(), 1u);
}

// One character against one letter of a shape: 'A' upper case, 'a' lower case, '9' a digit, '_'
// a blank or a digit, 'x' a lower-case hexadecimal digit; any other letter stands for itself.
bool fits(unsigned char c, char letter) {
  switch (letter) {
    case 'A':
      return std::isupper(c) != 0;
    case 'a':
      return std::islower(c) != 0;
    case '9':
      return std::isdigit(c) != 0;
    case '_':
      // The compiler's date pads a day below ten with a blank, as in "Nov  9 2026".
      return c == ' ' || std::isdigit(c) != 0;
    case 'x':
      // isxdigit also accepts 'A' to 'F', so upper case is ruled out separately.
      return std::isxdigit(c) != 0 && !std::isupper(c);
    default:
      return c == static_cast<unsigned char>(letter);
  }
}

// Shapes: "Nov 29 2026", "10:50:35" and seven hexadecimal digits.
bool matches(const char* text, const char* shape) {
  // With equal lengths one index serves both strings, and the loop can't run past the end of the
  // text.
  if (std::strlen(text) != std::strlen(shape)) return false;
  for (size_t i = 0; shape[i] != '\0'; ++i) {
    if (!fits(static_cast<unsigned char>(text[i]), shape[i])) return false;
  }
  return true;
}

TEST(BuildIdentification, Forms) {
  // "Nov 29 2026" fits: 'N' is upper case, "ov" lower case, '2' passes as '_' and the remaining
  // digits match '9'.
  EXPECT_TRUE(matches(get_build_date(), "Aaa _9 9999")) << get_build_date();
  EXPECT_TRUE(matches(get_build_time(), "99:99:99")) << get_build_time();
  EXPECT_TRUE(matches(get_pbs_git_revision(), "xxxxxxx")) << get_pbs_git_revision();
}

TEST_F(Initialized, GettersReadTheContext) {
  // A context filled by hand, with no connection behind it. Neighbouring fields get different
  // values, so a getter that reads the wrong one is noticed.
  VeskContext context;
  context.tunnel.pop_id = 17;
  context.session_start_time = 1000;
  context.session_end_time = 2000;
  auto* server = reinterpret_cast<sockaddr_in*>(&context.tunnel.server_addr);
  server->sin_family = AF_INET;
  server->sin_port = htons(443);
  context.internal_ip = htonl(0x0a000001);
  context.dns_server1 = 1;
  context.dns_server2 = 2;
  context.tunnel.counters.info.COUNTER_KEEPALIVES = 5;
  context.tunnel.counters.info.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2 = 6;
  // Needs more than 32 bits, so a getter that narrowed the count would return 0.
  context.tunnel.counters.bio_rx_bytes = 1ULL << 40;
  context.tunnel.counters.bio_tx_bytes = 7;
  context.tunnel.counters.rx_pkts = 8;
  context.tunnel.counters.tx_pkts = 9;
  context.tunnel.last_read.tv_sec = 1234;
  context.sessions_num = 2;
  context.sub_sessions_num = 3;
  int marker = 0;
  context.user_data = &marker;
  context.tunnel.rtt = {10, 11, 12, 13, 14};  // count, min, avg, max, last

  EXPECT_EQ(vesk_get_pop_id(&context), 17);
  EXPECT_EQ(vesk_get_session_start_time(&context), 1000);
  EXPECT_EQ(vesk_get_session_end_time(&context), 2000);
  sockaddr_storage address{};
  vesk_get_server_addr(&context, &address);
  // Compares the whole storage and not just the part an IPv4 address uses, so the getter has to
  // copy all of it.
  EXPECT_EQ(std::memcmp(&address, &context.tunnel.server_addr, sizeof(address)), 0);
  uint32_t ip = 0;
  vesk_get_internal_ip(&context, &ip);
  EXPECT_EQ(ip, htonl(0x0a000001));
  // The variable still holds the internal address; 2 shows that it was overwritten, and from the
  // second server rather than the first.
  vesk_get_dns_server2(&context, &ip);
  EXPECT_EQ(ip, 2u);
  counters_t counters{};
  vesk_get_counters(&context, &counters);
  EXPECT_EQ(counters.COUNTER_KEEPALIVES, 5u);
  EXPECT_EQ(counters.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2, 6u);
  EXPECT_EQ(vesk_get_bio_rx_bytes(&context), 1ULL << 40);
  EXPECT_EQ(vesk_get_tx_pkts(&context), 9);
  EXPECT_EQ(vesk_get_last_read_sec(&context), 1234);
  EXPECT_EQ(vesk_get_sub_sessions_num(&context), 3);
  EXPECT_EQ(vesk_get_user_data(&context), &marker);
  uint32_t count = 0, min = 0, max = 0, avg = 0, last = 0;
  EXPECT_EQ(vesk_get_rtt(&context, &count, &min, &max, &avg, &last), 0);
  // The getter's parameters put max before avg while the record stores avg before max, so 12 and
  // 13 change places here.
  EXPECT_EQ(std::vector<uint32_t>({count, min, max, avg, last}),
            std::vector<uint32_t>({10, 11, 13, 12, 14}));

  std::strcpy(context.account_name, "acme");
  std::strcpy(context.user_name, "jo");
  context.account_id = 99;
  // The getter is given no buffer sizes, so the caller provides room for a full-length name and
  // its terminating zero.
  char account[VESK_NAME_LEN + 1];
  char user[VESK_NAME_LEN + 1];
  uint32_t account_id = 0;
  context_get_account_and_user_names(&context, account, user, &account_id);
  EXPECT_STREQ(account, "acme");
  EXPECT_STREQ(user, "jo");
  EXPECT_EQ(account_id, 99u);
}

TEST_F(Initialized, InVeskEnvFollowsTheSteeringSwitch) {
  VeskContext context;
  // The two office fields disagree, so the answer tells which one counted: 1 agrees with
  // in_office, 0 with is_office_mode. Only the steering switch changes between the calls.
  context.in_office = 1;
  context.office_mode.is_office_mode = 0;
  context.use_steering = true;
  EXPECT_EQ(vesk_get_is_in_vesk_env(&context), 1);
  context.use_steering = false;
  EXPECT_EQ(vesk_get_is_in_vesk_env(&context), 0);
}

TEST(StateGetter, DoubtfulStatesReadAsDisconnected) {
  vesk::test::LogCapture log;
  VeskContext context;
  context.tunnel.state = STATE_AUTHENTICATED;
  // The context holds a valid state, so the 0 comes from the missing initialisation alone. This
  // check has to run before vesk_init below, after which the same context reads as authenticated.
  EXPECT_EQ(vesk_get_state(&context), 0);  // not initialised
  EXPECT_TRUE(log.contains("Not yet initialized, return disconnected"));
  EXPECT_EQ(vesk_get_is_in_vesk_env(nullptr), 0);  // no initialisation check for null
  vesk_init(0);
  EXPECT_EQ(vesk_get_state(&context), STATE_AUTHENTICATED);
  EXPECT_EQ(vesk_get_state(nullptr), 0);
  // 7 and -1 lie on either side of the valid states, and both have to read as disconnected.
  context.tunnel.state = 7;
  EXPECT_EQ(vesk_get_state(&context), 0);
  EXPECT_TRUE(log.contains("Illegal state: 7, return disconnected"));
  context.tunnel.state = -1;
  EXPECT_EQ(vesk_get_state(&context), 0);
  // Leaves the library uninitialised again, which the death test below depends on.
  vesk_cleanup();
}

TEST(StateGetterDeath, OtherGettersAssertInitialised) {
  // The threadsafe style starts the test program afresh for the dying call instead of just forking
  // a process that may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VeskContext context;
  // The pattern accepts any line number, so moving the getter within its source doesn't break the
  // test.
  EXPECT_DEATH(vesk_get_pop_id(&context),
               "ASSERT FAILED: 'initialized' \\(vesk_get_pop_id:[0-9]+\\): API call but vesklib "
               "isn't initialized");
}

// The hooks are plain function pointers, so their lambdas can't capture anything and have to
// record into a global.
std::vector<std::string> g_routed;

TEST(TelemetryRouting, FollowsTheSwitch) {
  vesk_telemetry_hooks hooks{};
  // Static for the same reason: a lambda without captures can still read it.
  static bool manager_on = false;
  hooks.mgr_is_enabled = [] { return manager_on; };
  hooks.mgr_on_client_event_with_extra_data = [](int event, void*, void*, bool take) {
    g_routed.push_back("mgr_event " + std::to_string(event) + (take ? " owned" : ""));
    // The manager's hook returns true and the plain one false, so the dispatcher's result also
    // tells which of them ran.
    return true;
  };
  hooks.on_client_event_with_extra_data = [](int event, void*, void*) {
    g_routed.push_back("event " + std::to_string(event));
    return false;
  };
  hooks.mgr_on_dem_telemetry = [](const uint8_t*, size_t n) {
    g_routed.push_back("mgr_dem " + std::to_string(n));
  };
  hooks.on_dem_telemetry = [](const uint8_t*, size_t n) {
    g_routed.push_back("dem " + std::to_string(n));
  };
  hooks.mgr_set_is_in_vesk_env = [](bool v) { g_routed.push_back(v ? "mgr_env 1" : "mgr_env 0"); };
  hooks.set_is_in_vesk_env = [](bool v) { g_routed.push_back(v ? "env 1" : "env 0"); };
  hooks.mgr_set_telemetry_url = [](const char* url) {
    g_routed.push_back(std::string("mgr_url ") + url);
  };
  hooks.set_telemetry_url = [](const char* url) { g_routed.push_back(std::string("url ") + url); };
  vesk_set_telemetry_hooks(&hooks);
  const uint8_t blob[3] = {1, 2, 3};
  // Four calls with the manager off, then the same four with it on, give the eight entries
  // expected below in that order.
  for (bool on : {false, true}) {
    manager_on = on;
    EXPECT_EQ(telemetry_dispatch_on_client_event_with_extra_data(4, nullptr, nullptr), on);
    telemetry_dispatch_on_dem_telemetry(blob, sizeof(blob));
    telemetry_dispatch_set_is_in_vesk_env(true);
    telemetry_dispatch_set_telemetry_url("https://t.example");
  }
  vesk_set_telemetry_hooks(nullptr);
  // manager_on is still true here, so the false comes from the hooks being gone. The list compared
  // below has no ninth entry either.
  EXPECT_FALSE(telemetry_dispatch_on_client_event_with_extra_data(4, nullptr, nullptr));
  const std::vector<std::string> expected = {
      "event 4",           "dem 3",     "env 1",     "url https://t.example",
      "mgr_event 4 owned", "mgr_dem 3", "mgr_env 1", "mgr_url https://t.example"};
  EXPECT_EQ(g_routed, expected);
}

std::vector<std::string> g_calls;

TEST(Callbacks, DaemonSlotThenTelemetryHookWhenTelemetryIsOn) {
  VeskContext context;  // an all-null record: every call is skipped
  vesk_call_callback(&context, &callbacks::on_connecting, 1, 2, nullptr);
  // With an empty slot the caller gets back the fallback it passed, here -14.
  EXPECT_EQ(
      vesk_call_callback_result(&context, &callbacks::get_device_info, -14,
                                static_cast<void*>(&context), static_cast<device_info*>(nullptr)),
      -14);
  context.cb.on_connecting = [](int code, int value, void*) {
    g_calls.push_back("daemon " + std::to_string(code) + " " + std::to_string(value));
  };
  context.telemetry_cb.on_connecting = [](int code, int, void*) {
    g_calls.push_back("telemetry " + std::to_string(code));
  };
  // Returns 0 where the telemetry hook returns 5, so the final result shows that the daemon's
  // answer wins although both are called. It records nothing, so only the telemetry entry appears
  // in the list.
  context.cb.get_device_info = [](void*, device_info*) { return 0; };
  context.telemetry_cb.get_device_info = [](void*, device_info*) {
    g_calls.push_back("telemetry device info");
    return 5;
  };
  // The telemetry slot is filled by now but the mode is still 0, so this call adds only "daemon 1
  // 2".
  vesk_call_callback(&context, &callbacks::on_connecting, 1, 2, nullptr);  // telemetry mode 0
  // From here both slots are called, the daemon's first: the next call adds "daemon 3 4" and then
  // "telemetry 3".
  context.telemetry_mode = 3;
  vesk_call_callback(&context, &callbacks::on_connecting, 3, 4, nullptr);
  EXPECT_EQ(
      vesk_call_callback_result(&context, &callbacks::get_device_info, -14,
                                static_cast<void*>(&context), static_cast<device_info*>(nullptr)),
      0);
  const std::vector<std::string> expected = {"daemon 1 2", "daemon 3 4", "telemetry 3",
                                             "telemetry device info"};
  EXPECT_EQ(g_calls, expected);
}

}  // namespace status_test
