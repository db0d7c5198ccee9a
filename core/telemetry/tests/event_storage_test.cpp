// The report under construction: what a fresh storage packs, the PoP, error and user setters,
// the anti-tamper state with its change rules and log lines, statistics order, and what clear
// keeps and drops. Packed reports are read back by protoc.
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "TelemetryEventStorage.h"
#include "telemetry_test_util.h"

namespace vesk_telemetry_test {

using vesk::vesklib::TelemetryEvent;
using vesk::vesklib::TelemetryEventStorage;
namespace pbs = vesk::vesklib::pbs;

// Runs packData and returns protoc's text form of the bytes. The string is built from an iterator
// range, so zero bytes inside the report survive. Nothing is cached: a call packs again, which
// lets a test compare the report before and after a change.
std::string packed_text(TelemetryEventStorage& storage) {
  std::vector<uint8_t> bytes = storage.packData();
  return vesk::test::protoc_decode("proto.client_notifications.ClientNotifications",
                                   "client_notifications.proto",
                                   std::string(bytes.begin(), bytes.end()));
}

uint32_t address_word(const char* text) {
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  return addr.s_addr;
}

// Builds an event holding one extra-data record. addExtraData takes the holder by reference and
// empties it on success, so ownership moves to the event and the record is not released twice. The
// checks here run inside the helper, so a failure shows up in the calling test.
std::unique_ptr<TelemetryEvent> event_with_extra(int type) {
  auto event = std::make_unique<TelemetryEvent>(&g_test_log);
  event->event().has_event_type = 1;
  event->event().event_type = static_cast<Proto__ClientNotifications__EventType>(type);
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&g_test_log);
  extra->network_id = heap_text("net-1");
  EXPECT_TRUE(event->addExtraData(extra));
  EXPECT_EQ(extra, nullptr);
  return event;
}

// Every upload carries the user and anti-tamper records, present even when empty.
TEST(TelemetryEventStorage, FreshStoragePacksEmptyUserAndAntiTamperInfo) {
  // Nothing has been set yet, so what comes out is the minimum report. The byte comparison pins
  // the exact wire form, and the text comparison packs a second time and shows which records those
  // bytes stand for.
  TelemetryEventStorage storage(&g_test_log);
  std::vector<uint8_t> bytes = storage.packData();
  const std::vector<uint8_t> expected = {0xc2, 0x02, 0x00, 0xca, 0x02,
                                         0x04, 0x0a, 0x00, 0x1a, 0x00};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(packed_text(storage),
            "user_info {\n}\nclient_anti_tamper_info {\n  curr_protect_state {\n  }\n"
            "  curr_error {\n  }\n}\n");
}

TEST(TelemetryEventStorage, PopAddressAndServer) {
  TelemetryEventStorage storage(&g_test_log);
  vesk::test::LogCapture log;
  // One call fills two fields: the word as given and its dotted text, which the log line also
  // shows.
  storage.setPopIp(address_word("198.51.100.7"));
  storage.setServerInfo("fra1", 17);
  EXPECT_TRUE(log.contains("setPopIp: telemetry pop ip: 198.51.100.7"));
  EXPECT_EQ(storage.notification().pop_ip, address_word("198.51.100.7"));
  EXPECT_STREQ(storage.notification().pop_ip_string, "198.51.100.7");
  EXPECT_STREQ(storage.notification().pop_name, "fra1");

  storage.setPopIp(0);
  storage.setServerInfo(nullptr, 18);
  EXPECT_FALSE(storage.notification().has_pop_ip);
  EXPECT_EQ(storage.notification().pop_ip_string, nullptr);
  EXPECT_EQ(storage.notification().pop_name, nullptr);
  EXPECT_EQ(storage.notification().pop_id, 18u);
}

TEST(TelemetryEventStorage, ClientErrorAndLatestError) {
  TelemetryEventStorage storage(&g_test_log);
  Proto__ClientNotifications__ClientErrors errors;
  proto__client_notifications__client_errors__init(&errors);
  // has_general_error is set while the value stays as init left it. The latest error comes from
  // legacy_errors, the one given a code here.
  errors.has_general_error = errors.has_legacy_errors = 1;
  errors.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT;
  storage.setClientError(&errors);
  errors.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_SSL;  // the copy stays
  // A reference into the storage, not a snapshot, so the checks below see the effect of the later
  // setClientError calls without fetching the notification again.
  const auto& n = storage.notification();
  ASSERT_NE(n.client_error, nullptr);
  EXPECT_EQ(n.client_error->legacy_errors,
            PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT);
  EXPECT_EQ(n.latest_error, PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT);

  // A registration result alone (legacy code 0) leaves the latest error as it was.
  Proto__ClientNotifications__ClientErrors veskd;
  proto__client_notifications__client_errors__init(&veskd);
  veskd.has_general_error = veskd.has_veskd_errors = 1;
  veskd.veskd_errors = PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SSO_NEEDED;
  // The detail is replaced by the new record while latest_error keeps ERR_TIMEOUT from the earlier
  // call. The two can therefore describe different failures.
  storage.setClientError(&veskd);
  EXPECT_TRUE(n.has_latest_error);
  EXPECT_EQ(n.latest_error, PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT);
  EXPECT_TRUE(n.client_error->has_veskd_errors);

  // Null is the reset: it drops both the detail and the latest error, unlike a record without a
  // legacy code, which leaves the latest error alone.
  storage.setClientError(nullptr);
  EXPECT_FALSE(n.has_latest_error);
  EXPECT_EQ(n.client_error, nullptr);
}

TEST(TelemetryEventStorage, SdpUserInfoLogsOnlyChanges) {
  TelemetryEventStorage storage(&g_test_log);
  // The flag travels by pointer so that null can mean "not known", a third state next to true and
  // false. The log names that state "none".
  const uint8_t on = 1;
  vesk::test::LogCapture log;
  storage.setSdpUserInfo(&on);
  // The repeated call still logs its argument, which is why that line is counted twice below, but
  // the "none => true" line appears once because the stored value did not change.
  storage.setSdpUserInfo(&on);
  storage.setNumOfSdpUsers(2);
  storage.setNumOfSdpUsers(2);
  // Setting 0 on a field that was absent counts as a change: the presence flag goes from unset to
  // set. An absent number reads as 0 in the log, hence the odd-looking "0 => 0".
  storage.setTotalNumOfSdpUsers(0);
  storage.setSdpUserInfo(nullptr);
  std::string text;
  for (const std::string& line : log.lines()) text += line + "\n";
  // Counts the places where the needle occurs in the joined log. Exact counts matter here, since a
  // plain contains could not tell one change line from two.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("setSdpUserInfo: localSplitTunnel: true"), 2u) << text;
  EXPECT_EQ(count("setSdpUserInfo: local_split_tunnel: none => true"), 1u) << text;
  EXPECT_EQ(count("setNumOfSdpUsers: num_of_sdp_users: 0 => 2"), 1u) << text;
  EXPECT_EQ(count("setTotalNumOfSdpUsers: total_num_of_sdp_users: 0 => 0"), 1u) << text;
  EXPECT_EQ(count("setSdpUserInfo: reset"), 1u) << text;
  EXPECT_EQ(count("setSdpUserInfo: local_split_tunnel: true => none"), 1u) << text;
  // The reset with null removed local_split_tunnel from the report but left both counters. The
  // total is sent although it is 0, because packing goes by the presence flag and not by the
  // value.
  EXPECT_EQ(packed_text(storage),
            "user_info {\n  num_of_sdp_users: 2\n  total_num_of_sdp_users: 0\n}\n"
            "client_anti_tamper_info {\n  curr_protect_state {\n  }\n  curr_error {\n  }\n}\n");
}

TEST(TelemetryEventStorage, AntiTamperProtectLevelChanges) {
  TelemetryEventStorage storage(&g_test_log);
  EXPECT_FALSE(storage.setAntiTamperProtectLevel(nullptr));  // nothing to remove

  // The three values are the configured level, the actual level and the override reason. By the
  // names logged below, 3 is PROTECT, 1 is SILENT and 0 is the reason NONE.
  vesk_telemetry_antitamper_protect_level level{3, 3, 0};
  vesk::test::LogCapture first;
  // The return value tells whether anything changed. On this first call all three fields go from
  // absent to present, so even the reason logs a line although its name is the same on both sides.
  EXPECT_TRUE(storage.setAntiTamperProtectLevel(&level));
  EXPECT_TRUE(
      first.contains("setAntiTamperProtectLevel: config_protect_level: PROTECT_LEVEL_OFF => "
                     "PROTECT_LEVEL_PROTECT"));
  EXPECT_TRUE(first.contains(
      "setAntiTamperProtectLevel: override_reason: OVERRIDE_REASON_NONE => OVERRIDE_REASON_NONE"));

  // A new capture starts empty, so each step can count its own log lines without those of the
  // steps before it.
  vesk::test::LogCapture same;
  EXPECT_FALSE(storage.setAntiTamperProtectLevel(&level));
  EXPECT_TRUE(same.lines().empty());

  level.actual_protect_level = 1;
  vesk::test::LogCapture one;
  EXPECT_TRUE(storage.setAntiTamperProtectLevel(&level));
  // Fields are compared one by one: the configured level and the reason are unchanged, so the
  // actual level is the single line logged.
  ASSERT_EQ(one.lines().size(), 1u);
  EXPECT_TRUE(
      one.contains("setAntiTamperProtectLevel: actual_protect_level: PROTECT_LEVEL_PROTECT => "
                   "PROTECT_LEVEL_SILENT"));

  vesk::test::LogCapture removed;
  EXPECT_TRUE(storage.setAntiTamperProtectLevel(nullptr));
  // Removal logs one line per field, three in all, and clears the presence flags, not just the
  // values.
  EXPECT_EQ(removed.lines().size(), 3u);
  EXPECT_TRUE(removed.contains(
      "setAntiTamperProtectLevel: actual_protect_level: PROTECT_LEVEL_SILENT => none"));
  EXPECT_FALSE(storage.antiTamperInfo().protectState().get().has_config_protect_level);
  // An absent value reads as the name of 0 again.
  vesk::test::LogCapture again;
  EXPECT_TRUE(storage.setAntiTamperProtectLevel(&level));
  EXPECT_TRUE(
      again.contains("setAntiTamperProtectLevel: config_protect_level: PROTECT_LEVEL_OFF => "
                     "PROTECT_LEVEL_PROTECT"));
}

TEST(TelemetryEventStorage, AntiTamperErrorAndCrashCount) {
  TelemetryEventStorage storage(&g_test_log);
  // The OS error code is 0 on purpose. The state record keeps it as present and sends
  // "os_error_code: 0", whereas the anti-tamper error event built by
  // telemetryCreateAntiTamperErrorEvent leaves a 0 out.
  vesk_telemetry_antitamper_error error{
      PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_ERROR_CODE__ERROR_CODE_BSOD, 0};
  vesk::test::LogCapture log;
  EXPECT_TRUE(storage.setAntiTamperError(&error));
  EXPECT_FALSE(storage.setAntiTamperError(&error));
  EXPECT_TRUE(log.contains("setAntiTamperError: error_code: ERROR_CODE_NONE => ERROR_CODE_BSOD"));
  EXPECT_TRUE(log.contains("setAntiTamperError: os_error_code: 0 => 0"));
  EXPECT_TRUE(storage.setAntiTamperCrashCount(2));
  EXPECT_FALSE(storage.setAntiTamperCrashCount(2));
  EXPECT_TRUE(log.contains("setAntiTamperCrashCount: recent_system_crash_count: 0 => 2"));
  EXPECT_EQ(packed_text(storage),
            "user_info {\n}\nclient_anti_tamper_info {\n  curr_protect_state {\n  }\n"
            "  recent_system_crash_count: 2\n  curr_error {\n    error_code: ERROR_CODE_BSOD\n"
            "    os_error_code: 0\n  }\n}\n");
  // Removing an error that is there is a change and returns true; removing it again finds nothing
  // and returns false. The crash count has no such reset in this test, it is compared by value.
  EXPECT_TRUE(storage.setAntiTamperError(nullptr));
  EXPECT_FALSE(storage.setAntiTamperError(nullptr));
  EXPECT_TRUE(log.contains("setAntiTamperError: error_code: ERROR_CODE_BSOD => none"));
  EXPECT_TRUE(log.contains("setAntiTamperError: os_error_code: 0 => none"));
}

TEST(TelemetryEventStorage, StatisticsPackInIdOrder) {
  TelemetryEventStorage storage(&g_test_log);
  // Added as 4 then 3 so that the expected 3 then 4 shows ordering by id and not by insertion.
  storage.clientStats()[4] = 7;
  storage.clientStats()[3] = 1;
  std::string text = packed_text(storage);
  EXPECT_NE(text.find("stats {\n  stats {\n    id: 3\n    value: 1\n  }\n  stats {\n    id: 4\n"
                      "    value: 7\n  }\n}\n"),
            std::string::npos)
      << text;
  // Packing twice gives the same report.
  EXPECT_EQ(packed_text(storage), text);
}

// Events pack in the order they were added, each with its extra data; clear drops them (the
// sanitizer build sees their records released) with the error and the statistics, and keeps
// the state, PoP and anti-tamper facts.
TEST(TelemetryEventStorage, ClearKeepsTheClientFacts) {
  TelemetryEventStorage storage(&g_test_log);
  // Fields without a setter used here are written straight into the notification. The caller then
  // has to set the presence flag itself, or the value would not be packed.
  auto& n = storage.notification();
  n.has_current_state = 1;
  n.current_state = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_ESTABLISHED;
  storage.setPopIp(address_word("10.0.0.1"));
  vesk_telemetry_antitamper_protect_level level{2, 2, 0};
  storage.setAntiTamperProtectLevel(&level);
  Proto__ClientNotifications__ClientErrors errors;
  proto__client_notifications__client_errors__init(&errors);
  errors.has_legacy_errors = 1;
  errors.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_SSL;
  storage.setClientError(&errors);
  storage.clientStats()[3] = 1;
  storage.addEvent(event_with_extra(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_SUCCEED));
  storage.addEvent(event_with_extra(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__USER_DISCONNECTED));
  EXPECT_EQ(storage.eventCount(), 2u);
  // The count is already 2 before packing, while the events pointer is still null after it, as
  // checked below. Code that walks n.events by n_events outside packData would read through a null
  // pointer.
  EXPECT_EQ(n.n_events, 2u);

  std::string text = packed_text(storage);
  size_t first = text.find("event_type: CONNECT_SUCCEED");
  size_t second = text.find("event_type: USER_DISCONNECTED");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_NE(text.find("extra_data {\n    network_id: \"net-1\"\n  }"), std::string::npos) << text;
  EXPECT_NE(text.find("latest_error: ERR_SSL"), std::string::npos);
  EXPECT_EQ(n.events, nullptr);  // linked only while packing

  storage.clear();
  EXPECT_EQ(storage.eventCount(), 0u);
  // What remains is the address, the state and the protect level. The error detail, latest_error,
  // the statistics and the events are gone, and the empty user and error records are still written
  // as in a fresh report.
  EXPECT_EQ(packed_text(storage),
            "pop_ip: 16777226\npop_ip_string: \"10.0.0.1\"\ncurrent_state: CONNECTED_ESTABLISHED\n"
            "user_info {\n}\nclient_anti_tamper_info {\n  curr_protect_state {\n"
            "    config_protect_level: PROTECT_LEVEL_MONITOR\n"
            "    actual_protect_level: PROTECT_LEVEL_MONITOR\n"
            "    override_reason: OVERRIDE_REASON_NONE\n  }\n  curr_error {\n  }\n}\n");
}

// An event owns its copy of the error detail and its extra data; a released event frees them.
TEST(TelemetryEvent, OwnsErrorAndExtraData) {
  TelemetryEvent event(&g_test_log);
  Proto__ClientNotifications__ClientErrors errors;
  proto__client_notifications__client_errors__init(&errors);
  errors.has_legacy_errors = 1;
  errors.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_MEM;
  event.setClientError(errors);
  ASSERT_NE(event.event().client_error, nullptr);
  // Different addresses show a real copy: the local record can go out of scope while the event is
  // still alive.
  EXPECT_NE(event.event().client_error, &errors);
  for (const char* id : {"a", "b"}) {
    pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&g_test_log);
    extra->network_id = heap_text(id);
    ASSERT_TRUE(event.addExtraData(extra));
  }
  ASSERT_EQ(event.event().n_extra_data, 2u);
  EXPECT_STREQ(event.event().extra_data[1]->network_id, "b");
  // An empty holder is refused with false and adds nothing: the decoded text below still has the
  // two records "a" and "b", in the order they were added.
  pbs::ExtraDataPtr empty;
  EXPECT_FALSE(event.addExtraData(empty));
  EXPECT_EQ(decoded(&event.event()),
            "client_error {\n  legacy_errors: ERR_MEM\n}\nextra_data {\n  network_id: \"a\"\n}\n"
            "extra_data {\n  network_id: \"b\"\n}\n");
  // Count and array pointer are reset together, so no count is left describing an array that is
  // gone.
  event.clearExtraData();
  EXPECT_EQ(event.event().n_extra_data, 0u);
  EXPECT_EQ(event.event().extra_data, nullptr);
}

// The wrappers copy and swap every value with its presence flag; the anti-tamper record keeps
// pointing at its own sub-records.
TEST(ClientRecords, CopiesKeepTheirOwnLinks) {
  pbs::ClientAntiTamperInfo a;
  a.protectState().get().has_config_protect_level = 1;
  a.protectState().get().config_protect_level =
      PROTO__CLIENT_ANTI_TAMPER__PROTECT_LEVEL__PROTECT_LEVEL_PROTECT;
  // The record links to its sub-records by pointer. A plain member copy would leave b pointing
  // into a, dangling once a is gone, so the copy must aim the links at b's own members.
  pbs::ClientAntiTamperInfo b(a);
  EXPECT_EQ(b.get().curr_protect_state, b.protectState().ptr());
  EXPECT_EQ(b.get().curr_error, b.error().ptr());
  EXPECT_TRUE(b.get().curr_protect_state->has_config_protect_level);
  pbs::ClientAntiTamperInfo c;
  // Swapping moves the values but not the links. c now has the configured level and b has c's
  // empty state, while each still points at its own sub-records.
  c.swap(b);
  EXPECT_EQ(c.get().curr_protect_state, c.protectState().ptr());
  EXPECT_EQ(b.get().curr_protect_state, b.protectState().ptr());
  EXPECT_TRUE(c.protectState().get().has_config_protect_level);
  EXPECT_FALSE(b.protectState().get().has_config_protect_level);

  pbs::ClientStats stats;
  stats.values()[9] = 1;
  pbs::ClientStats copy = stats;
  // Changing the copy must not reach the original: stats keeps 1 for id 9 while the message built
  // from the copy carries 2.
  copy.values()[9] = 2;
  EXPECT_EQ(stats.values().at(9), 1u);
  EXPECT_EQ(copy.buildMessage()->stats[0]->value, 2u);
}

}  // namespace vesk_telemetry_test
