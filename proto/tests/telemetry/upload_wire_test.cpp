// Wire forms of the telemetry upload: a report with events and several kinds of extra data
// packed by the flat binding and read back by protoc, bytes made by python3-protobuf read by
// the flat binding, and the presence, repetition, oneof and proto3 rules of the packages it
// carries.
#include <cstring>
#include <string>
#include <vector>

#include "client_notifications.pb-c.h"
#include "schema_test_util.h"
#include "vesk-unique.h"

namespace vesk_telemetry_schema_test {

using Notifications = Proto__ClientNotifications__ClientNotifications;
using NotificationsPtr = vesk::pbc_ptr<Notifications>;

char* text(const char* s) { return const_cast<char*>(s); }

// An upload with two events: a failed attempt carrying a failure chain (three nested phases)
// and a steering report, and a connection-cache event carrying the cache report and an
// anti-tamper bypass event. Every record lives in this object.
struct ExampleUpload {
  Notifications upload;
  Proto__ClientNotifications__ClientUserInfo user_info;
  Proto__ClientAntiTamper__AntiTamperInfo anti_tamper_info;
  Proto__ClientAntiTamper__ProtectState info_state;
  Proto__ClientNotifications__ClientStats stats;
  Proto__ClientNotifications__ClientStatsItem stat_items[2];
  Proto__ClientNotifications__ClientStatsItem* stat_ptrs[2];

  Proto__ClientNotifications__ClientEvent events[2];
  Proto__ClientNotifications__ClientEvent* event_ptrs[2];
  Proto__ClientNotifications__ClientErrors errors;
  Proto__ClientNotifications__ClientEventExtraData extra[4];
  Proto__ClientNotifications__ClientEventExtraData* extra_first[2];
  Proto__ClientNotifications__ClientEventExtraData* extra_second[2];

  Proto__ClientNotifications__Chain chain;
  Proto__ClientNotifications__ChainPhase phases[3];
  Proto__ClientNotifications__ChainPhase* root_ptr[1];
  Proto__ClientNotifications__ChainPhase* child_ptr[1];
  Proto__ClientNotifications__ChainPhase* grandchild_ptr[1];
  Proto__ClientNotifications__PhaseStep step;
  Proto__ClientNotifications__PhaseStep* step_ptr[1];

  Proto__ClientNotifications__ClientSteeringReport steering;
  Proto__ClientNotifications__GeoInfo geo;
  Proto__ClientNotifications__SteeringCandidatePop pops[2];
  Proto__ClientNotifications__SteeringCandidatePop* pop_ptrs[2];
  uint32_t retry_rtts[3] = {11, 12, 13};
  Proto__ClientNotifications__SteeringConfiguration args;

  Proto__ClientNotifications__ClientConnectionCacheReport cache;
  Proto__ClientNotifications__ClientConnectionCacheCheck checks[2];
  Proto__ClientNotifications__ClientConnectionCacheCheck* check_ptrs[2];

  Proto__ClientAntiTamper__ClientAntiTamperEvent tamper;
  Proto__ClientAntiTamper__ProtectState tamper_state;
  Proto__ClientAntiTamper__AntiTamperBypass bypass;

  ExampleUpload();
  ExampleUpload(const ExampleUpload&) = delete;
  ExampleUpload& operator=(const ExampleUpload&) = delete;
};

ExampleUpload::ExampleUpload() {
  proto__client_notifications__client_notifications__init(&upload);
  upload.has_account_id = 1;
  upload.account_id = 1234;
  upload.has_user_id = 1;
  upload.user_id = 56;
  upload.has_device_id = 1;
  upload.device_id = 0x1122334455667788ull;
  upload.os_type = text("Linux");
  upload.client_build_num_str = text("1.2.3.4");
  upload.has_client_build_number_major = 1;
  upload.client_build_number_major = 1;
  upload.has_client_build_number_build = 1;
  upload.client_build_number_build = 4;
  upload.has_using_steering = 1;
  upload.using_steering = 1;
  upload.has_client_mode = 1;
  upload.client_mode = PROTO__CLIENT_NOTIFICATIONS__CLIENT_MODE__UATS_CLIENT;
  upload.has_pop_ip = 1;
  upload.pop_ip = 0x0100000a;  // 10.0.0.1 as the in_addr word
  upload.pop_ip_string = text("10.0.0.1");
  upload.has_current_state = 1;
  upload.current_state = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING;
  upload.has_latest_error = 1;
  upload.latest_error = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT;

  proto__client_notifications__client_user_info__init(&user_info);
  user_info.has_local_split_tunnel = 1;
  user_info.local_split_tunnel = 1;
  upload.user_info = &user_info;

  proto__client_anti_tamper__anti_tamper_info__init(&anti_tamper_info);
  proto__client_anti_tamper__protect_state__init(&info_state);
  info_state.has_config_protect_level = 1;
  info_state.config_protect_level = PROTO__CLIENT_ANTI_TAMPER__PROTECT_LEVEL__PROTECT_LEVEL_PROTECT;
  anti_tamper_info.curr_protect_state = &info_state;
  anti_tamper_info.has_recent_system_crash_count = 1;
  anti_tamper_info.recent_system_crash_count = 0;
  upload.client_anti_tamper_info = &anti_tamper_info;

  proto__client_notifications__client_stats__init(&stats);
  for (int i = 0; i < 2; ++i) {
    proto__client_notifications__client_stats_item__init(&stat_items[i]);
    stat_items[i].has_id = stat_items[i].has_value = 1;
    stat_ptrs[i] = &stat_items[i];
  }
  stat_items[0].id =
      PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATS_ID__CLIENT_STATS_NUM_FAILED_KEEPALIVES_RECOVERED;
  stat_items[0].value = 1;
  stat_items[1].id = 4;
  stat_items[1].value = 7;
  stats.n_stats = 2;
  stats.stats = stat_ptrs;
  upload.stats = &stats;

  // The failure chain: root "connect" > "Connect" (one step) > "Handshake".
  for (auto& p : phases) proto__client_notifications__chain_phase__init(&p);
  phases[0].name = text("connect");
  phases[0].has_timestamp = 1;
  phases[0].timestamp = 1700000000000ull;
  phases[1].name = text("Connect");
  phases[1].has_timestamp = 1;
  phases[1].timestamp = 1700000000100ull;
  phases[2].name = text("Handshake");
  proto__client_notifications__phase_step__init(&step);
  step.component = text("Tunnel");
  step.function_name = text("connect");
  step.message = text("timeout \"5 s\"\n");
  step.has_error_code = 1;
  step.error_code = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT;
  step_ptr[0] = &step;
  phases[1].n_steps = 1;
  phases[1].steps = step_ptr;
  grandchild_ptr[0] = &phases[2];
  phases[1].n_phases = 1;
  phases[1].phases = grandchild_ptr;
  child_ptr[0] = &phases[1];
  phases[0].n_phases = 1;
  phases[0].phases = child_ptr;
  root_ptr[0] = &phases[0];
  proto__client_notifications__chain__init(&chain);
  chain.summary = text("Connect: Tunnel::connect WITH: timeout");
  chain.n_phases = 1;
  chain.phases = root_ptr;
  chain.has_timestamp = 1;
  chain.timestamp = 1700000000000ull;

  proto__client_notifications__client_steering_report__init(&steering);
  steering.has_segment_id = 1;
  steering.segment_id = 7;
  proto__client_notifications__geo_info__init(&geo);
  geo.country_code = text("DE");
  geo.has_latitude = geo.has_longitude = 1;
  geo.latitude = 52.5;
  geo.longitude = 13.25;
  steering.geoinfo = &geo;
  for (int i = 0; i < 2; ++i) {
    proto__client_notifications__steering_candidate_pop__init(&pops[i]);
    pops[i].has_rtt = 1;
    pop_ptrs[i] = &pops[i];
  }
  pops[0].address = text("192.0.2.1");
  pops[0].name = text("fra1");
  pops[0].rtt = 12;
  pops[0].has_weighted_penalty = 1;
  pops[0].weighted_penalty = 1.5;
  pops[0].has_is_private = 1;
  pops[0].is_private = 0;
  pops[0].has_probe_retry_count = 1;
  pops[0].probe_retry_count = 3;
  pops[0].n_probe_rtt_per_retry = 3;
  pops[0].probe_rtt_per_retry = retry_rtts;
  pops[1].address = text("192.0.2.2");
  pops[1].rtt = 20;
  steering.n_final_pops = 2;
  steering.final_pops = pop_ptrs;
  proto__client_notifications__steering_configuration__init(&args);
  args.has_num_candidates = 1;
  args.num_candidates = 4;
  args.has_distance_weight_0_to_100 = 1;
  args.distance_weight_0_to_100 = -5;
  steering.steering_args = &args;
  steering.has_has_private_pops = 1;
  steering.has_private_pops = 0;
  steering.connected_pop_name = text("fra1");

  proto__client_notifications__client_connection_cache_report__init(&cache);
  cache.has_enabled = cache.has_known_network = cache.has_data_is_up_to_date = 1;
  cache.enabled = cache.known_network = 1;
  cache.data_is_up_to_date = 0;
  for (int i = 0; i < 2; ++i) {
    proto__client_notifications__client_connection_cache_check__init(&checks[i]);
    checks[i].has_check_type = checks[i].has_cached_state = checks[i].has_actual_state = 1;
    check_ptrs[i] = &checks[i];
  }
  checks[0].check_type = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__OFFICE_MODE_CHECK;
  checks[0].cached_state = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__IN_OFFICE;
  checks[0].actual_state = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER;
  checks[1].check_type = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__CAPTIVE_PORTAL_CHECK;
  checks[1].cached_state = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__UNKNOWN_STATE;
  checks[1].actual_state = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__CAPTIVE_PORTAL;
  cache.n_checks = 2;
  cache.checks = check_ptrs;

  proto__client_anti_tamper__client_anti_tamper_event__init(&tamper);
  tamper.has_time_epoch_sec = tamper.has_event_type = 1;
  tamper.time_epoch_sec = 1700000000;
  tamper.event_type = PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_BYPASS;
  proto__client_anti_tamper__protect_state__init(&tamper_state);
  tamper_state.has_actual_protect_level = tamper_state.has_override_reason = 1;
  tamper_state.actual_protect_level =
      PROTO__CLIENT_ANTI_TAMPER__PROTECT_LEVEL__PROTECT_LEVEL_SILENT;
  tamper_state.override_reason =
      PROTO__CLIENT_ANTI_TAMPER__OVERRIDE_REASON__OVERRIDE_REASON_FILE_BYPASS_CODE;
  tamper.curr_protect_state = &tamper_state;
  proto__client_anti_tamper__anti_tamper_bypass__init(&bypass);
  bypass.has_bypass_type = bypass.has_bypass_duration_sec = bypass.has_bypass_result = 1;
  bypass.bypass_type =
      PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_BYPASS_TYPE__BYPASS_TYPE_FILE_BYPASS_CODE;
  bypass.bypass_duration_sec = 3600;
  bypass.bypass_result =
      PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_BYPASS_RESULT__BYPASS_RESULT_SUCCESS;
  tamper.event_details_case =
      PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS;
  tamper.bypass = &bypass;

  for (auto& e : extra) proto__client_notifications__client_event_extra_data__init(&e);
  extra[0].has_reference_id = 1;
  extra[0].reference_id = 1;
  extra[0].detailed_failure_reason = &chain;
  extra[1].steering_report = &steering;
  extra[2].client_connection_cache_report = &cache;
  extra[3].client_anti_tamper_event = &tamper;
  extra_first[0] = &extra[0];
  extra_first[1] = &extra[1];
  extra_second[0] = &extra[2];
  extra_second[1] = &extra[3];

  proto__client_notifications__client_errors__init(&errors);
  errors.has_general_error = errors.has_legacy_errors = 1;
  errors.general_error = PROTO__CLIENT_NOTIFICATIONS__GENERAL_CLIENT_ERROR__ERR_SET;
  errors.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT;

  for (int i = 0; i < 2; ++i) {
    proto__client_notifications__client_event__init(&events[i]);
    events[i].has_event_type = 1;
    events[i].has_epoch_time_ms = 1;
    event_ptrs[i] = &events[i];
  }
  events[0].has_prev_state = events[0].has_current_state = 1;
  events[0].prev_state = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE;
  events[0].current_state = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING;
  events[0].event_type = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_FAILED;
  events[0].has_error_code = 1;
  events[0].error_code = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT;
  events[0].has_event_arg = 1;
  events[0].event_arg = 23;
  events[0].has_seconds_from_previous = 1;
  events[0].seconds_from_previous = 3;
  events[0].client_error = &errors;
  events[0].n_extra_data = 2;
  events[0].extra_data = extra_first;
  events[0].epoch_time_ms = 1700000000123ull;
  events[1].event_type = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CLIENT_CONNECTION_CACHE_REPORT;
  events[1].n_extra_data = 2;
  events[1].extra_data = extra_second;
  events[1].epoch_time_ms = 1700000000456ull;
  upload.n_events = 2;
  upload.events = event_ptrs;
}

// What protoc prints for the example upload.
const char* const kExampleText = R"(account_id: 1234
user_id: 56
device_id: 1234605616436508552
os_type: "Linux"
client_build_num_str: "1.2.3.4"
client_build_number_major: 1
client_build_number_build: 4
using_steering: true
client_mode: UATS_CLIENT
pop_ip: 16777226
pop_ip_string: "10.0.0.1"
current_state: CONNECTING
latest_error: ERR_TIMEOUT
user_info {
  local_split_tunnel: true
}
client_anti_tamper_info {
  curr_protect_state {
    config_protect_level: PROTECT_LEVEL_PROTECT
  }
  recent_system_crash_count: 0
}
events {
  prev_state: DISCONNECTED_IDLE
  current_state: CONNECTING
  event_type: CONNECT_ATTEMPT_FAILED
  error_code: ERR_TIMEOUT
  event_arg: 23
  seconds_from_previous: 3
  client_error {
    general_error: ERR_SET
    legacy_errors: ERR_TIMEOUT
  }
  extra_data {
    reference_id: 1
    detailed_failure_reason {
      summary: "Connect: Tunnel::connect WITH: timeout"
      phases {
        name: "connect"
        timestamp: 1700000000000
        phases {
          name: "Connect"
          steps {
            component: "Tunnel"
            function_name: "connect"
            message: "timeout \"5 s\"\n"
            error_code: ERR_TIMEOUT
          }
          timestamp: 1700000000100
          phases {
            name: "Handshake"
          }
        }
      }
      timestamp: 1700000000000
    }
  }
  extra_data {
    steering_report {
      segment_id: 7
      geoinfo {
        country_code: "DE"
        latitude: 52.5
        longitude: 13.25
      }
      final_pops {
        address: "192.0.2.1"
        name: "fra1"
        rtt: 12
        weighted_penalty: 1.5
        is_private: false
        probe_retry_count: 3
        probe_rtt_per_retry: 11
        probe_rtt_per_retry: 12
        probe_rtt_per_retry: 13
      }
      final_pops {
        address: "192.0.2.2"
        rtt: 20
      }
      steering_args {
        num_candidates: 4
        distance_weight_0_to_100: -5
      }
      has_private_pops: false
      connected_pop_name: "fra1"
    }
  }
  epoch_time_ms: 1700000000123
}
events {
  event_type: CLIENT_CONNECTION_CACHE_REPORT
  extra_data {
    client_connection_cache_report {
      enabled: true
      known_network: true
      data_is_up_to_date: false
      checks {
        check_type: OFFICE_MODE_CHECK
        cached_state: IN_OFFICE
        actual_state: REMOTE_USER
      }
      checks {
        check_type: CAPTIVE_PORTAL_CHECK
        cached_state: UNKNOWN_STATE
        actual_state: CAPTIVE_PORTAL
      }
    }
  }
  extra_data {
    client_anti_tamper_event {
      time_epoch_sec: 1700000000
      event_type: EVENT_TYPE_BYPASS
      curr_protect_state {
        actual_protect_level: PROTECT_LEVEL_SILENT
        override_reason: OVERRIDE_REASON_FILE_BYPASS_CODE
      }
      bypass {
        bypass_type: BYPASS_TYPE_FILE_BYPASS_CODE
        bypass_duration_sec: 3600
        bypass_result: BYPASS_RESULT_SUCCESS
      }
    }
  }
  epoch_time_ms: 1700000000456
}
stats {
  stats {
    id: 3
    value: 1
  }
  stats {
    id: 4
    value: 7
  }
}
)";

TEST(TelemetryUploadWire, ExampleUploadReadsBackThroughProtoc) {
  ExampleUpload example;
  std::string wire = flat_pack(example.upload);
  EXPECT_EQ(protoc_decode("proto.client_notifications.ClientNotifications",
                          "client_notifications.proto", wire),
            std::string(kExampleText));

  // The flat binding reads its own bytes back to the same tree.
  NotificationsPtr back(proto__client_notifications__client_notifications__unpack(
      nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->n_events, 2u);
  ASSERT_EQ(back->events[0]->n_extra_data, 2u);
  const Proto__ClientNotifications__Chain* chain =
      back->events[0]->extra_data[0]->detailed_failure_reason;
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->n_phases, 1u);
  ASSERT_EQ(chain->phases[0]->n_phases, 1u);
  ASSERT_EQ(chain->phases[0]->phases[0]->n_phases, 1u);
  EXPECT_STREQ(chain->phases[0]->phases[0]->phases[0]->name, "Handshake");
  EXPECT_EQ(back->events[1]->extra_data[1]->client_anti_tamper_event->event_details_case,
            PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS);
  EXPECT_EQ(flat_pack(*back), wire);
}

// Each extra-data record is its own field 12 element, in the order attached; the per-retry
// RTTs are three separate field 13 elements, not one packed run.
TEST(TelemetryUploadWire, RepeatedFieldsAreSeparateElements) {
  ExampleUpload example;
  std::string event = flat_pack(example.events[1]);
  std::string first = flat_pack(example.extra[2]);
  std::string second = flat_pack(example.extra[3]);
  std::string expected_tail;
  for (const std::string& e : {first, second}) {
    ASSERT_LT(e.size(), 128u);
    expected_tail += std::string{0x62, static_cast<char>(e.size())} + e;
  }
  // event_type (field 3), then the two field-12 elements, then epoch_time_ms (field 13).
  ASSERT_GT(event.size(), 2 + expected_tail.size());
  EXPECT_EQ(event.substr(2, expected_tail.size()), expected_tail);
  EXPECT_EQ(event.substr(0, 2), std::string({0x18, 0x1f}));

  Proto__ClientNotifications__SteeringCandidatePop pop;
  proto__client_notifications__steering_candidate_pop__init(&pop);
  uint32_t rtts[3] = {11, 12, 300};
  pop.n_probe_rtt_per_retry = 3;
  pop.probe_rtt_per_retry = rtts;
  EXPECT_EQ(flat_pack(pop), std::string({0x68, 11, 0x68, 12, 0x68, static_cast<char>(0xac), 0x02}));
}

// Presence decides what is written: no events, no field 60; an event type left unmarked is not
// written although the initialiser set it to 1; a discovery result without candidates has no
// field 3.
TEST(TelemetryUploadWire, AbsentFieldsAreNotWritten) {
  Notifications empty;
  proto__client_notifications__client_notifications__init(&empty);
  empty.has_account_id = 1;
  empty.account_id = 5;
  EXPECT_EQ(flat_pack(empty), std::string({0x08, 0x05}));

  Proto__ClientNotifications__ClientEvent event;
  proto__client_notifications__client_event__init(&event);
  event.has_event_arg = 1;
  event.event_arg = 2;
  EXPECT_EQ(flat_pack(event), std::string({0x28, 0x02}));
  event.has_event_type = 1;
  EXPECT_EQ(flat_pack(event), std::string({0x18, 0x01, 0x28, 0x02}));

  Proto__ClientNotifications__ClientDnsPopDiscoveryResult discovery;
  proto__client_notifications__client_dns_pop_discovery_result__init(&discovery);
  discovery.has_resolve_method = discovery.has_behind_edgebox = 1;
  discovery.resolve_method = PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__HARDCODED;
  EXPECT_EQ(flat_pack(discovery), std::string({0x08, 0x02, 0x10, 0x00}));
}

// A number without a value in ClientErrorCode (a runtime code from 95 to 103) packs as that
// number; protoc, reading the closed enumeration, keeps it as an unknown field 4.
TEST(TelemetryUploadWire, ErrorNumberOutsideTheEnumerationPacksAsIs) {
  Proto__ClientNotifications__ClientEvent event;
  proto__client_notifications__client_event__init(&event);
  event.has_error_code = 1;
  event.error_code = static_cast<Proto__ClientNotifications__ClientErrorCode>(102);
  std::string wire = flat_pack(event);
  EXPECT_EQ(wire, std::string({0x20, 0x66}));
  EXPECT_EQ(
      protoc_decode("proto.client_notifications.ClientEvent", "client_notifications.proto", wire),
      "4: 102\n");
  vesk::pbc_ptr<Proto__ClientNotifications__ClientEvent> back(
      proto__client_notifications__client_event__unpack(nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->has_error_code);
  EXPECT_EQ(back->error_code, 102);
}

// The pure-Python runtime builds an upload from text; the flat binding reads the bytes with
// every value in place, and packs them again to the same bytes.
TEST(TelemetryUploadWire, PythonBytesUnpackInTheFlatBinding) {
  vesk::test::TempDir dir;
  generate_python(dir);
  vesk::test::write_file(dir.file("upload.txt"), std::string(kExampleText));
  std::string out;
  ASSERT_EQ(run_python(dir, R"(from google.protobuf import text_format
import client_notifications_pb2 as cn
m = text_format.Parse(open(sys.argv[1] + '/upload.txt').read(), cn.ClientNotifications())
open(sys.argv[1] + '/upload.bin', 'wb').write(m.SerializeToString())
)",
                       &out),
            0)
      << out;
  std::string wire = vesk::test::read_file(dir.file("upload.bin"));
  NotificationsPtr up(proto__client_notifications__client_notifications__unpack(
      nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->device_id, 0x1122334455667788ull);
  EXPECT_STREQ(up->pop_ip_string, "10.0.0.1");
  ASSERT_NE(up->client_anti_tamper_info, nullptr);
  EXPECT_TRUE(up->client_anti_tamper_info->has_recent_system_crash_count);
  EXPECT_EQ(up->client_anti_tamper_info->curr_error, nullptr);
  ASSERT_EQ(up->n_events, 2u);
  const auto* steering = up->events[0]->extra_data[1]->steering_report;
  ASSERT_NE(steering, nullptr);
  ASSERT_EQ(steering->n_final_pops, 2u);
  EXPECT_DOUBLE_EQ(steering->final_pops[0]->weighted_penalty, 1.5);
  ASSERT_EQ(steering->final_pops[0]->n_probe_rtt_per_retry, 3u);
  EXPECT_EQ(steering->final_pops[0]->probe_rtt_per_retry[2], 13u);
  EXPECT_EQ(steering->steering_args->distance_weight_0_to_100, -5);
  EXPECT_STREQ(up->events[0]
                   ->extra_data[0]
                   ->detailed_failure_reason->phases[0]
                   ->phases[0]
                   ->steps[0]
                   ->message,
               "timeout \"5 s\"\n");
  const auto* cache = up->events[1]->extra_data[0]->client_connection_cache_report;
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->n_checks, 2u);
  EXPECT_TRUE(cache->checks[1]->has_cached_state);
  EXPECT_EQ(cache->checks[1]->cached_state,
            PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__UNKNOWN_STATE);
  ASSERT_EQ(up->stats->n_stats, 2u);
  EXPECT_EQ(up->stats->stats[1]->value, 7u);
  EXPECT_EQ(flat_pack(*up), wire);

  ExampleUpload example;
  EXPECT_EQ(flat_pack(example.upload), wire);
}

}  // namespace vesk_telemetry_schema_test
