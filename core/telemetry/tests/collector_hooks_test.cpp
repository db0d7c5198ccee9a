// Both collectors as the library reaches them: the hook table a new context receives, and the
// events the hooks record when the library calls its slots, with the user-disconnect mapping
// and the PoP address rules. The manager and the legacy collector must agree row for row.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "collector_test_util.h"
#include "vesk-status.h"

namespace vesk_telemetry_test {

namespace {

uint32_t address_word(const char* text) {
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  return addr.s_addr;
}

class Collectors : public ::testing::TestWithParam<Collector> {};

INSTANTIATE_TEST_SUITE_P(Both, Collectors,
                         ::testing::Values(Collector::Manager, Collector::Legacy),
                         [](const auto& param_info) { return collector_name(param_info.param); });

}  // namespace

// The 18 slots a collector fills, and nothing else, whatever the context's table held.
TEST_P(Collectors, NewContextGetsExactlyTheEighteenHookSlots) {
  TelemetryLibrary library(GetParam());
  VeskContext* ctx = library.context();
  const auto* slots = reinterpret_cast<void* const*>(&ctx->telemetry_cb);
  std::vector<size_t> set;
  for (size_t i = 0; i < VESK_CALLBACK_SLOTS; ++i) {
    if (slots[i] != nullptr) set.push_back(i);
  }
  const std::vector<size_t> expected = {0,  1,  3,  4,  18, 27, 36, 37, 38,
                                        39, 40, 41, 42, 43, 44, 57, 58, 59};
  EXPECT_EQ(set, expected);

  // A context whose table held anything gets the whole table over it.
  VeskContext stale;
  std::memset(static_cast<void*>(&stale.telemetry_cb), 0x5a, sizeof(stale.telemetry_cb));
  if (GetParam() == Collector::Manager) {
    telemetry_mgr_on_context_created(&stale);
    telemetry_mgr_on_context_created(ctx);  // bound again to the library's context
  } else {
    telemetry_on_context_created(&stale);
    telemetry_on_context_created(ctx);
  }
  EXPECT_EQ(std::memcmp(&stale.telemetry_cb, &ctx->telemetry_cb, sizeof(stale.telemetry_cb)), 0);

  // Telemetry state 0 in the creation record: no hooks at all.
  VeskContext* silent = library.context(0);
  for (size_t i = 0; i < VESK_CALLBACK_SLOTS; ++i) {
    EXPECT_EQ(reinterpret_cast<void* const*>(&silent->telemetry_cb)[i], nullptr) << i;
  }
}

// What each slot records when the library calls it, state by state from process start.
TEST_P(Collectors, SlotsRecordTheirStateEventArgumentAndError) {
  TelemetryLibrary library(GetParam());
  VeskContext* ctx = library.context();
  void* c = ctx;
  const uint32_t pop = address_word("198.51.100.7");
  sortedPops pops{};
  pops.count = 12;  // more than the record holds
  vesk_call_callback(ctx, &callbacks::on_connecting, 1, 0, nullptr);
  vesk_call_callback(ctx, &callbacks::on_connecting, 2, 0, nullptr);  // nothing recorded
  vesk_call_callback(ctx, &callbacks::on_dns_pop_discovery, 2, true,
                     static_cast<const sortedPops*>(&pops));
  vesk_call_callback(ctx, &callbacks::on_connecting, 3, static_cast<int>(pop), nullptr);
  vesk_call_callback(ctx, &callbacks::on_connecting, 4, 0, nullptr);  // nothing recorded
  vesk_call_callback(ctx, &callbacks::on_connected, c);
  vesk_call_callback(ctx, &callbacks::connected_with_unauth_tunnel, c,
                     static_cast<const char*>("auth"), 4, 0, static_cast<const uint8_t*>(nullptr),
                     0);
  vesk_call_callback(ctx, &callbacks::on_login_via_browser);
  vesk_call_callback(ctx, &callbacks::on_login_with_token, c);
  vesk_call_callback(ctx, &callbacks::on_register_error, 18);
  vesk_call_callback(ctx, &callbacks::on_register_error, 19);
  vesk_call_callback(ctx, &callbacks::on_register_veskd_error, 3, -56);
  vesk_call_callback(ctx, &callbacks::on_tunnel_entered_auth_state, c);
  vesk_call_callback_result(ctx, &callbacks::ut_connected_reauthentication, 0, c, 77,
                            static_cast<const char*>("s"), 1);
  vesk_call_callback(ctx, &callbacks::captive_portal_detected, c,
                     static_cast<const char*>("http://portal"), 13, 1);
  vesk_call_callback(ctx, &callbacks::on_connection_attempt_failed, 56u);
  vesk_call_callback(ctx, &callbacks::on_connect_fail, c, -7);
  vesk_call_callback(ctx, &callbacks::on_disconnected, c, -60, 0);
  vesk_call_callback(ctx, &callbacks::on_telemetry_state_update, 3);
  vesk_call_callback(ctx, &callbacks::on_server_info, static_cast<const char*>("fra1"), 17u,
                     static_cast<const char*>(""), static_cast<void*>(nullptr));

  ReportPtr report = library.report();
  ASSERT_NE(report, nullptr);
  const std::vector<EventRow> expected = {
      {1, 13, 0, -1},   // PROCESS_STARTED at initialisation
      {3, 3, 1, -1},    // connect started by the OS
      {3, 21, 0, -1},   // POP_DISCOVERY in the current state
      {3, 3, 3, -1},    // connecting to a PoP
      {4, 9, 0, -1},    // CONNECT_SUCCEED unauthenticated
      {4, 8, 1, -1},    // unauthenticated tunnel up
      {5, 6, 0, -1},    // sign-in in the browser
      {4, 6, 2, -1},    // sign-in with a token
      {4, 8, 0, 218},   // registration result 18
      {4, 8, 0, 269},   // registration result 19
      {4, 8, 0, 0},     // the PoP's registration code: error present as 0
      {6, 9, 0, -1},    // authenticated
      {8, 8, 77, -1},   // re-authentication with its error
      {3, 6, 0, -1},    // captive portal
      {3, 4, 0, 56},    // attempt failed
      {2, 4, 7, 7},     // connect failed with -7
      {2, 11, 0, 60},   // tunnel disconnected
  };
  EXPECT_EQ(event_rows(*report), expected);
  EXPECT_EQ(report->latest_error, 60);
  ASSERT_GE(report->n_events, 4u);
  const auto* discovery = report->events[2];
  ASSERT_EQ(discovery->n_extra_data, 1u);
  ASSERT_NE(discovery->extra_data[0]->dns_pop_discovery_result, nullptr);
  EXPECT_EQ(discovery->extra_data[0]->dns_pop_discovery_result->n_final_pops, 10u);
  EXPECT_TRUE(report->events[3]->has_current_pop_ip);
  EXPECT_EQ(report->events[3]->current_pop_ip, pop);
  EXPECT_EQ(report->pop_ip, pop);
  EXPECT_STREQ(report->pop_ip_string, "198.51.100.7");
  EXPECT_STREQ(report->pop_name, "fra1");
  EXPECT_EQ(report->pop_id, 17u);
}

// The user's stop: the new state and the legacy code follow the state it interrupts.
TEST_P(Collectors, UserDisconnectFollowsTheInterruptedState) {
  struct Case {
    const char* name;
    std::function<void(VeskContext*)> reach;  // brings the client into the state
    int state;
    int error;  // -1: no error record
  };
  const std::vector<Case> cases = {
      {"idle", [](VeskContext*) {}, 2, 12},
      {"connecting", [](VeskContext* c) { vesk_call_callback(c, &callbacks::on_connecting, 1, 0, nullptr); }, 2, 219},
      {"unauthenticated", [](VeskContext* c) { vesk_call_callback(c, &callbacks::on_connected, static_cast<void*>(c)); }, 2, 222},
      {"in browser", [](VeskContext* c) { vesk_call_callback(c, &callbacks::on_login_via_browser); }, 2, 220},
      {"established", [](VeskContext* c) { vesk_call_callback(c, &callbacks::on_tunnel_entered_auth_state, static_cast<void*>(c)); }, 1, -1},
      {"reauthenticating", [](VeskContext* c) { vesk_call_callback_result(c, &callbacks::ut_connected_reauthentication, 0, static_cast<void*>(c), 1, static_cast<const char*>(""), 0); }, 2, 221},
      {"reconnecting", [](VeskContext* c) { c->connected_once = true; vesk_call_callback(c, &callbacks::on_connecting, 1, 0, nullptr); }, 2, 221},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TelemetryLibrary library(GetParam());
    VeskContext* ctx = library.context();
    test.reach(ctx);
    vesk_call_callback(ctx, &callbacks::on_user_disconnected);
    ReportPtr report = library.report();
    ASSERT_NE(report, nullptr);
    ASSERT_GE(report->n_events, 1u);
    const EventRow last = event_rows(*report).back();
    EXPECT_EQ(last, (EventRow{test.state, 10, 0, test.error}));
    EXPECT_EQ(report->events[report->n_events - 1]->client_error != nullptr, test.error != -1);
  }
}

// A disconnect while idle records nothing; a disconnect with error 0 carries no error.
TEST_P(Collectors, DisconnectWhileIdleOrWithoutError) {
  TelemetryLibrary library(GetParam());
  VeskContext* ctx = library.context();
  vesk_call_callback(ctx, &callbacks::on_disconnected, static_cast<void*>(ctx), -60, 0);
  vesk_call_callback(ctx, &callbacks::on_connected, static_cast<void*>(ctx));
  vesk_call_callback(ctx, &callbacks::on_disconnected, static_cast<void*>(ctx), 0, 0);
  ReportPtr report = library.report();
  ASSERT_NE(report, nullptr);
  const std::vector<EventRow> expected = {{1, 13, 0, -1}, {4, 9, 0, -1}, {2, 10, 0, -1}};
  EXPECT_EQ(event_rows(*report), expected);
  EXPECT_EQ(report->events[2]->client_error, nullptr);
}

// The PoP being connected wins while set; a new connect clears it, and the address the run
// last connected to takes over. Sleep puts the client idle, other client events keep the state.
TEST_P(Collectors, PopAddressAndClientEvents) {
  TelemetryLibrary library(GetParam());
  VeskContext* ctx = library.context();
  const uint32_t first = address_word("192.0.2.10");
  const uint32_t last_connected = address_word("203.0.113.5");
  vesk_call_callback(ctx, &callbacks::on_connecting, 3, static_cast<int>(first), nullptr);
  vesk_call_callback(ctx, &callbacks::on_connected, static_cast<void*>(ctx));
  ctx->last_connected_pop_ipv4 = last_connected;
  vesk_call_callback(ctx, &callbacks::on_connecting, 1, 0, nullptr);
  const bool manager = GetParam() == Collector::Manager;
  manager ? (void)telemetry_mgr_on_client_event(15) : telemetry_on_client_event(15);
  manager ? (void)telemetry_mgr_on_client_event(14) : telemetry_on_client_event(14);

  ReportPtr report = library.report();
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->n_events, 6u);
  EXPECT_EQ(report->events[2]->current_pop_ip, first);  // still the override
  EXPECT_FALSE(report->events[3]->has_current_pop_ip);  // cleared by the new connect
  EXPECT_EQ(report->pop_ip, last_connected);
  EXPECT_STREQ(report->pop_ip_string, "203.0.113.5");
  EXPECT_EQ(event_rows(*report)[4], (EventRow{3, 15, 0, -1}));  // wake keeps CONNECTING
  EXPECT_EQ(event_rows(*report)[5], (EventRow{1, 14, 0, -1}));  // sleep: DISCONNECTED_IDLE
  EXPECT_EQ(report->current_state, 1);
}

// The library's routed calls reach whichever collector is in use.
TEST_P(Collectors, LibraryRoutesTheRunsFactsToTheCollectorInUse) {
  TelemetryLibrary library(GetParam());
  VeskContext* ctx = library.context();
  telemetry_dispatch_set_connection_initiated_by_user(true);
  telemetry_dispatch_set_server_info("fra1", 17);
  telemetry_dispatch_set_account_user_id(12, 34);
  const sdp_user_id user{12, 35};
  const sdp_user_info flag{1};
  telemetry_dispatch_set_sdp_user_info(&user, &flag);
  vesk_call_callback(ctx, &callbacks::on_connecting, 1, 0, nullptr);
  telemetry_dispatch_on_client_event(14);
  telemetry_dispatch_set_telemetry_url("https://t.example");
  ReportPtr report = library.report();
  ASSERT_NE(report, nullptr);
  const std::vector<EventRow> expected = {{1, 13, 0, -1}, {3, 1, 1, -1}, {1, 14, 0, -1}};
  EXPECT_EQ(event_rows(*report), expected);  // the connect started by the user
  EXPECT_STREQ(report->pop_name, "fra1");
  EXPECT_EQ(report->pop_id, 17u);
  EXPECT_EQ(report->account_id, 12u);
  EXPECT_EQ(report->user_id, 35u);
  ASSERT_NE(report->user_info, nullptr);
  EXPECT_TRUE(report->user_info->local_split_tunnel);
}

}  // namespace vesk_telemetry_test
