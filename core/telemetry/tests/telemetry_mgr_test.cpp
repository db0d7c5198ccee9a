// The telemetry manager through its flat interface and as a class with a clock the test
// moves: the calls without a manager, record ownership, errors, state timing, the header
// setters (device information, account, anti-tamper), the steering connect result and the
// statistics the library routes to it.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ChainBuilder.h"
#include "HeapRecords.h"
#include "collector_test_util.h"
#include "vesk-status.h"

namespace vesk_telemetry_test {

namespace {

using vesk::vesklib::TelemetryMgr;
using ClientErrors = Proto__ClientNotifications__ClientErrors;

// A manager of the test's own, with the lock the flat interface would hand it.
struct LocalManager {
  std::mutex lock;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TelemetryMgr mgr{&g_test_log, &lock, clock};

  ReportPtr report() { return unpack_report(mgr.storage().packData()); }
};

ClientErrors* heap_errors(int legacy, int veskd) {
  auto* errors = heap_record(proto__client_notifications__client_errors__init);
  errors->has_general_error = 1;
  errors->general_error = PROTO__CLIENT_NOTIFICATIONS__GENERAL_CLIENT_ERROR__ERR_SET;
  if (legacy != 0) {
    errors->has_legacy_errors = 1;
    errors->legacy_errors = static_cast<Proto__ClientNotifications__ClientErrorCode>(legacy);
  }
  if (veskd != 0) {
    errors->has_veskd_errors = 1;
    errors->veskd_errors = static_cast<Proto__DtlsCmdV2__VpnUserRegResult>(veskd);
  }
  return errors;
}

vesk::vesklib::pbs::ExtraData* network_extra(const char* id) {
  vesk::vesklib::pbs::ExtraDataPtr extra = vesk::vesklib::pbs::telemetryNewExtraData(&g_test_log);
  extra->network_id = heap_text(id);
  return extra.release();
}

device_info device(int conn_type, const char* version) {
  device_info info{};
  info.device_id = 4242;
  info.conn_type = conn_type;
  std::strcpy(info.client_version_name, version);
  std::strcpy(info.device_type, "Linux");
  std::strcpy(info.os_version, "12");
  return info;
}

}  // namespace

// Before telemetry_mgr_init and after telemetry_mgr_cleanup every call says so and returns
// its default; records handed in stay with the caller.
TEST(TelemetryMgrFlat, WithoutManagerEveryCallReturnsItsDefault) {
  vesk::test::LogCapture log;
  EXPECT_FALSE(telemetry_mgr_on_client_event(13));
  vesk::vesklib::pbs::ExtraData* extra = network_extra("kept");
  EXPECT_FALSE(telemetry_mgr_on_client_event_with_extra_data(13, nullptr, extra, true));
  EXPECT_STREQ(extra->network_id, "kept");  // not released
  vesk::vesklib::pbs::telemetryFreeExtraData(&g_test_log, extra);
  EXPECT_FALSE(telemetry_mgr_flush_now(0, "test"));
  EXPECT_FALSE(telemetry_mgr_start_thread({}));
  EXPECT_EQ(telemetry_mgr_cb_on_ut_connected_reauthentication(nullptr, 1, "", 0), 0);
  EXPECT_EQ(telemetry_mgr_cb_set_device_info(nullptr, nullptr), 0);
  telemetry_mgr_cb_on_connecting(1, 0, nullptr);
  telemetry_mgr_set_telemetry_url("https://t.example");
  EXPECT_FALSE(telemetrySendClientTimeInfo(nullptr, true));
  for (const char* name :
       {"telemetry_mgr_on_client_event", "telemetry_mgr_on_client_event_with_extra_data",
        "telemetry_mgr_flush_now", "telemetry_mgr_cb_on_ut_connected_reauthentication",
        "telemetry_mgr_cb_set_device_info", "telemetry_mgr_cb_on_connecting",
        "telemetry_mgr_set_telemetry_url", "operator()"}) {
    EXPECT_TRUE(log.contains(std::string(name) + ": telemetry manager is null")) << name;
  }
}

// With the thread left to the host, events queue and nothing goes out until it starts one;
// a second start is refused.
TEST(TelemetryMgrFlat, StartedWithoutThreadQueuesUntilTheHostStartsIt) {
  TelemetryLibrary library(Collector::Manager);
  EXPECT_FALSE(telemetry_mgr_flush_now(1000, "no thread"));  // PROCESS_STARTED is queued
  std::atomic<const log_desc*> seen{nullptr};
  EXPECT_TRUE(telemetry_mgr_start_thread([&seen](const log_desc* log) { seen = log; }));
  EXPECT_TRUE(vesk::test::eventually([&] { return seen.load() != nullptr; }));
  EXPECT_STREQ(seen.load()->name, "telem_mgr");
  EXPECT_FALSE(telemetry_mgr_start_thread({}));
}

// The extra data of an event that is not recorded goes back to its owner or is released, as
// the caller asked; the error record is always the manager's to release.
TEST(TelemetryMgrFlat, ExtraDataOwnershipWhenTelemetryIsDisabled) {
  TelemetryLibrary library(Collector::Manager);
  telemetry_mgr_set_telemetry_state(1);
  vesk::vesklib::pbs::ExtraData* mine = network_extra("mine");
  EXPECT_FALSE(telemetry_mgr_on_client_event_with_extra_data(35, heap_errors(5, 0), mine, false));
  EXPECT_STREQ(mine->network_id, "mine");  // untouched, still valid
  vesk::vesklib::pbs::telemetryFreeExtraData(&g_test_log, mine);
  // Released here when the caller asked; the sanitizer run would see a leak otherwise.
  EXPECT_FALSE(telemetry_mgr_on_client_event_with_extra_data(35, nullptr, network_extra("x"), true));

  telemetry_mgr_set_telemetry_state(3);
  EXPECT_TRUE(telemetry_mgr_on_client_event_with_extra_data(35, heap_errors(5, 3),
                                                            network_extra("sent"), false));
  ReportPtr report = library.report();
  ASSERT_EQ(report->n_events, 2u);
  const auto* event = report->events[1];
  EXPECT_TRUE(event->has_error_code);
  EXPECT_EQ(event->error_code, 0);  // the PoP's code wins over the legacy one
  EXPECT_EQ(report->latest_error, 5);
  ASSERT_NE(event->client_error, nullptr);
  EXPECT_EQ(event->client_error->veskd_errors, 3);
  ASSERT_EQ(event->n_extra_data, 1u);
  EXPECT_STREQ(event->extra_data[0]->network_id, "sent");
}

// Statistics: the library's keepalive route reaches the manager; set replaces what was added.
TEST(TelemetryMgrFlat, StatisticsOfTheNextUpload) {
  TelemetryLibrary library(Collector::Manager);
  telemetry_mgr_add_client_stats(3, 2);
  telemetry_mgr_add_client_stats(3, 2);
  telemetry_mgr_inc_client_stats(5);
  telemetry_mgr_set_client_stats_value(3, 1);
  telemetry_dispatch_set_client_stats_value(4, 6);  // keepalives exhausted after 6 tries
  ReportPtr report = library.report();
  ASSERT_NE(report->stats, nullptr);
  ASSERT_EQ(report->stats->n_stats, 3u);
  EXPECT_EQ(report->stats->stats[0]->id, 3);
  EXPECT_EQ(report->stats->stats[0]->value, 1u);
  EXPECT_EQ(report->stats->stats[1]->id, 4);
  EXPECT_EQ(report->stats->stats[1]->value, 6u);
  EXPECT_EQ(report->stats->stats[2]->value, 1u);
}

// A null URL is refused as an exception of the call, an empty one keeps the current URL.
TEST(TelemetryMgrFlat, TelemetryUrlKeepsItsValue) {
  TelemetryLibrary library(Collector::Manager);
  vesk::test::LogCapture log;
  telemetry_mgr_set_telemetry_url("https://t1.example");
  telemetry_mgr_set_telemetry_url("");
  telemetry_mgr_set_telemetry_url(nullptr);
  EXPECT_TRUE(log.contains("setTelemetryUrl: telemetry URL:  => https://t1.example"));
  EXPECT_TRUE(log.contains("telemetry_mgr_set_telemetry_url: exception:"));
  EXPECT_EQ(log.lines().size(), 2u) << "the empty URL changed nothing";
}

// Seconds since the previous event and in the current state, by the manager's uptime clock.
TEST(TelemetryMgr, StateTimingFollowsTheUptimeClock) {
  LocalManager local;
  std::lock_guard<std::mutex> guard(local.lock);
  local.clock->uptime = 100;
  local.mgr.onConnected();  // enters CONNECTED_UNAUTH
  local.clock->uptime = 110;
  local.mgr.onLoginWithToken();  // same state, 10 s later
  local.clock->uptime = 115;
  local.mgr.setIsInVeskEnv(false);  // state 0: the report's state stays
  ReportPtr report = local.report();
  ASSERT_EQ(report->n_events, 3u);
  EXPECT_FALSE(report->events[0]->has_seconds_from_previous);
  EXPECT_EQ(report->events[1]->seconds_from_previous, 10u);
  EXPECT_EQ(report->seconds_in_state, 10u);
  EXPECT_EQ(report->events[2]->current_state, 0);
  EXPECT_EQ(report->events[2]->prev_state, 4);
  EXPECT_EQ(report->current_state, 4);
  EXPECT_EQ(report->events[0]->epoch_time_ms, 1700000000123ull + 100000);
}

// The version text of the device information, and the rule that a second record with the same
// connection type changes nothing.
TEST(TelemetryMgr, DeviceInformationAndItsVersion) {
  struct Case {
    const char* version;
    int numbers;  // how many of the four are present
    uint32_t major;
    const char* line;
  };
  const Case cases[] = {
      {"24.10.3.1187", 4, 24, nullptr},
      {"4.2.1", 0, 0, "setDeviceInfo: failed to parse: '4.2.1'"},
      {"7.x.9.10", 1, 7, "setDeviceInfo: failed to parse: '7.x.9.10', exception: stoi"},
      {"1..2.3.4", 4, 1, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.version);
    LocalManager local;
    vesk::test::LogCapture log;
    std::lock_guard<std::mutex> guard(local.lock);
    device_info info = device(2, test.version);
    std::strcpy(info.cpu_architecture, "x86_64");
    local.mgr.setDeviceInfo(&info);
    ReportPtr report = local.report();
    EXPECT_EQ(report->device_id, 4242u);
    EXPECT_STREQ(report->client_build_num_str, test.version);
    const protobuf_c_boolean present[4] = {
        report->has_client_build_number_major, report->has_client_build_number_minor,
        report->has_client_build_number_patch, report->has_client_build_number_build};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(present[i] != 0, i < test.numbers) << i;
    }
    if (test.numbers > 0) {
      EXPECT_EQ(report->client_build_number_major, test.major);
    }
    if (test.line != nullptr) {
      EXPECT_TRUE(log.contains(test.line));
    }
    EXPECT_STREQ(report->os_type, "Linux");
    EXPECT_STREQ(report->cpu_architecture, "x86_64");
  }
  LocalManager local;
  std::lock_guard<std::mutex> guard(local.lock);
  device_info first = device(2, "1.2.3.4");
  local.mgr.setDeviceInfo(&first);
  device_info same = device(2, "9.9.9.9");
  local.mgr.setDeviceInfo(&same);
  EXPECT_STREQ(local.report()->client_build_num_str, "1.2.3.4");
  device_info other = device(3, "5.6.7.8");
  local.mgr.setDeviceInfo(&other);
  EXPECT_EQ(local.report()->client_build_number_major, 5u);
}

// Account and SDP user: an unknown account changes nothing through the plain setter and
// clears both ids through the SDP one.
TEST(TelemetryMgr, AccountAndSdpUser) {
  LocalManager local;
  std::lock_guard<std::mutex> guard(local.lock);
  local.mgr.setAccountUserId(0, 9);
  EXPECT_FALSE(local.report()->has_account_id);
  local.mgr.setAccountUserId(12, 34);
  sdp_user_id user{12, 35};
  sdp_user_info flag{1};
  local.mgr.setSdpUserInfo(&user, &flag);
  ReportPtr report = local.report();
  EXPECT_EQ(report->user_id, 35u);
  EXPECT_TRUE(report->user_info->has_local_split_tunnel);
  sdp_user_id unknown{0, 0};
  local.mgr.setSdpUserInfo(&unknown, nullptr);
  report = local.report();
  EXPECT_FALSE(report->has_account_id);
  EXPECT_FALSE(report->has_user_id);
  EXPECT_FALSE(report->user_info->has_local_split_tunnel);
}

// The protection state is reported when it changes, with the state it changed from.
TEST(TelemetryMgr, AntiTamperEventsOnlyOnChange) {
  LocalManager local;
  std::lock_guard<std::mutex> guard(local.lock);
  const vesk_telemetry_antitamper_protect_level level{2, 1, 3};
  local.mgr.setAntiTamperProtectLevel(&level);
  local.mgr.setAntiTamperProtectLevel(&level);
  const vesk_telemetry_antitamper_error error{4, 5};
  local.mgr.setAntiTamperError(&error);
  local.mgr.setAntiTamperError(nullptr);  // clears, no event
  ReportPtr report = local.report();
  ASSERT_EQ(report->n_events, 2u);
  EXPECT_EQ(report->events[0]->event_type, 30);
  const auto* change = report->events[0]->extra_data[0]->client_anti_tamper_event;
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(report->events[1]->error_code, 224);
  EXPECT_FALSE(report->client_anti_tamper_info->curr_error->has_error_code);
}

// Authentication reports steering's connect result unless the device is in the company
// network; the candidate leaves the context either way.
TEST(TelemetryMgr, SteeringConnectResultOnAuthentication) {
  TelemetryLibrary library(Collector::Manager);
  VeskContext* ctx = library.context();
  static int taken;
  static bool built;
  taken = 0;
  vesk::vesklib::telemetrySetSteeringConnectResultTaker([](VeskContext*, bool build) {
    ++taken;
    built = build;
    return build ? heap_record(proto__client_notifications__client_steering_connect_result__init)
                 : nullptr;
  });
  vesk_call_callback(ctx, &callbacks::on_tunnel_entered_auth_state, static_cast<void*>(ctx));
  ctx->office_mode.is_office_mode = 1;  // inside the company network
  vesk_call_callback(ctx, &callbacks::on_tunnel_entered_auth_state, static_cast<void*>(ctx));
  vesk::vesklib::telemetrySetSteeringConnectResultTaker(nullptr);
  EXPECT_EQ(taken, 2);
  EXPECT_FALSE(built);
  ReportPtr report = library.report();
  ASSERT_EQ(report->n_events, 3u);
  ASSERT_EQ(report->events[1]->n_extra_data, 1u);
  EXPECT_NE(report->events[1]->extra_data[0]->steering_connect_result, nullptr);
  EXPECT_EQ(report->events[2]->n_extra_data, 0u);
  EXPECT_EQ(report->events[2]->event_type, 9);
}

// A failure chain with phases rides on the event; without phases the plain event is recorded.
TEST(TelemetryMgr, FailureChainsOnDisconnectAndFailedAttempts) {
  LocalManager local;
  std::lock_guard<std::mutex> guard(local.lock);
  local.mgr.onConnected();
  vesk::vesklib::pbs::ChainBuilder builder("connect");
  builder.beginPhase("SteeringConnect");
  builder.reportStep("Steering", "probe", "no answer", 102);
  local.mgr.onDisconnectedWithDetails(60, builder.toChainProto());
  local.mgr.onConnectionAttemptFailedWithDetails(
      56, vesk::vesklib::pbs::ChainPtr(heap_record(proto__client_notifications__chain__init)));
  ReportPtr report = local.report();
  const std::vector<EventRow> expected = {{4, 9, 0, -1}, {2, 11, 0, 60}, {3, 4, 0, 56}};
  EXPECT_EQ(event_rows(*report), expected);
  ASSERT_EQ(report->events[1]->n_extra_data, 1u);
  EXPECT_GE(report->events[1]->extra_data[0]->detailed_failure_reason->n_phases, 1u);
  EXPECT_EQ(report->events[2]->n_extra_data, 0u);
}

}  // namespace vesk_telemetry_test
