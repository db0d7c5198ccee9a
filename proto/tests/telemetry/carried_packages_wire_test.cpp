// Wire forms of the packages the upload carries: the anti-tamper oneof, proto3 zero omission
// and nested trees of the client-time package, and DNS-relay statistics as they arrive packed;
// python3-protobuf is the outside reader and writer.
#include <string>

#include "client_anti_tamper.pb-c.h"
#include "client_time.pb-c.h"
#include "dns_relay_telemetry.pb-c.h"
#include "schema_test_util.h"
#include "vesk-unique.h"

namespace vesk_telemetry_schema_test {

using TamperEvent = Proto__ClientAntiTamper__ClientAntiTamperEvent;

// With an error detail the event carries field 5 only; setting a bypass afterwards replaces
// it, so only field 6 is written.
TEST(AntiTamperWire, OneDetailOfTheGroup) {
  TamperEvent event;
  proto__client_anti_tamper__client_anti_tamper_event__init(&event);
  Proto__ClientAntiTamper__AntiTamperError error;
  proto__client_anti_tamper__anti_tamper_error__init(&error);
  error.has_error_code = 1;
  error.error_code = PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_ERROR_CODE__ERROR_CODE_API_FAILURE;
  event.event_details_case =
      PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_ERROR;
  event.error = &error;
  EXPECT_EQ(flat_pack(event), std::string({0x2a, 0x02, 0x08, 0x06}));

  Proto__ClientAntiTamper__AntiTamperBypass bypass;
  proto__client_anti_tamper__anti_tamper_bypass__init(&bypass);
  bypass.has_bypass_duration_sec = 1;
  bypass.bypass_duration_sec = 60;
  event.event_details_case =
      PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS;
  event.bypass = &bypass;
  EXPECT_EQ(flat_pack(event), std::string({0x32, 0x02, 0x10, 0x3c}));

  // An empty detail still marks which member is set.
  Proto__ClientAntiTamper__ProtectStateChange change;
  proto__client_anti_tamper__protect_state_change__init(&change);
  event.event_details_case =
      PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_PROTECT_STATE_CHANGE;
  event.protect_state_change = &change;
  EXPECT_EQ(flat_pack(event), std::string({0x22, 0x00}));
}

// Two members on the wire: both readers keep the last one. The flat reader releases the first
// (the sanitizer run sees no leak), and python, setting error then bypass, writes only the bypass.
TEST(AntiTamperWire, LastMemberOnTheWireWins) {
  const std::string wire = {0x2a, 0x02, 0x08, 0x06, 0x32, 0x02, 0x10, 0x3c};
  vesk::pbc_ptr<TamperEvent> flat(proto__client_anti_tamper__client_anti_tamper_event__unpack(
      nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->event_details_case,
            PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS);
  EXPECT_EQ(flat->bypass->bypass_duration_sec, 60u);
  EXPECT_EQ(flat_pack(*flat), wire.substr(4));

  vesk::test::TempDir dir;
  generate_python(dir);
  vesk::test::write_file(dir.file("two.bin"), wire);
  std::string out;
  ASSERT_EQ(run_python(dir, R"(import client_anti_tamper_pb2 as at
m = at.ClientAntiTamperEvent()
m.ParseFromString(open(sys.argv[1] + '/two.bin', 'rb').read())
print(m.WhichOneof('event_details'), m.bypass.bypass_duration_sec, m.HasField('error'))
n = at.ClientAntiTamperEvent()
n.error.error_code = at.ERROR_CODE_API_FAILURE
n.bypass.bypass_duration_sec = 60
print(n.WhichOneof('event_details'), n.SerializeToString().hex())
)",
                       &out),
            0)
      << out;
  EXPECT_EQ(out, "bypass 60 False\nbypass 3202103c\n");
}

TEST(AntiTamperWire, InfoWithoutCurrentErrorOmitsField3) {
  Proto__ClientAntiTamper__AntiTamperInfo info;
  proto__client_anti_tamper__anti_tamper_info__init(&info);
  Proto__ClientAntiTamper__ProtectState state;
  proto__client_anti_tamper__protect_state__init(&state);
  info.curr_protect_state = &state;
  EXPECT_EQ(flat_pack(info), std::string({0x0a, 0x00}));
  Proto__ClientAntiTamper__AntiTamperError error;
  proto__client_anti_tamper__anti_tamper_error__init(&error);
  info.curr_error = &error;
  EXPECT_EQ(flat_pack(info), std::string({0x0a, 0x00, 0x1a, 0x00}));
}

// proto3: zeros and empty texts are not written, by the flat binding or by python.
TEST(ClientTimeWire, ZeroValuesAreNotWritten) {
  Proto__ClientTime__ClientTimeInformation info;
  proto__client_time__client_time_information__init(&info);
  EXPECT_EQ(info.name, protobuf_c_empty_string);
  EXPECT_EQ(flat_pack(info), "");
  info.total_duration_ms = 1500;
  info.type = PROTO__CLIENT_TIME__CLIENT_TIME_CATEGORY__CATEG_CONNECT_TIME;
  EXPECT_EQ(flat_pack(info), std::string({0x08, 0x01, 0x20, static_cast<char>(0xdc), 0x0b}));

  vesk::test::TempDir dir;
  generate_python(dir);
  std::string out;
  ASSERT_EQ(run_python(dir, R"(import client_time_pb2 as ct
print(repr(ct.ClientTimeInformation(total_duration_ms=0, name='', type=0).SerializeToString()))
print(ct.ClientTimeInformation(total_duration_ms=1500, type=ct.CATEG_CONNECT_TIME).SerializeToString().hex())
)",
                       &out),
            0)
      << out;
  EXPECT_EQ(out,
            "b''\n0801"
            "20dc0b\n");
}

// An element whose sub-module holds a tree with its own elements, two levels down, comes back
// at the same depth; protoc prints the same tree.
TEST(ClientTimeWire, NestedTreesKeepTheirDepth) {
  using Info = Proto__ClientTime__ClientTimeInformation;
  using Element = Proto__ClientTime__ClientTimeInformationElement;
  Info infos[3];
  Element elements[3];
  Element* element_ptrs[3];
  for (int i = 0; i < 3; ++i) {
    proto__client_time__client_time_information__init(&infos[i]);
    proto__client_time__client_time_information_element__init(&elements[i]);
    elements[i].event_id = static_cast<uint32_t>(i + 1);
    elements[i].duration_ms = 10 * static_cast<uint64_t>(i + 1);
    element_ptrs[i] = &elements[i];
    infos[i].n_list = 1;
    infos[i].list = &element_ptrs[i];
    infos[i].total_duration_ms = 100 * static_cast<uint64_t>(i + 1);
  }
  elements[0].event_name = const_cast<char*>("Preflight");
  elements[0].submodule = &infos[1];
  elements[1].submodule = &infos[2];
  std::string wire = flat_pack(infos[0]);

  vesk::pbc_ptr<Info> back(
      proto__client_time__client_time_information__unpack(nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(back, nullptr);
  const Info* level = back.get();
  for (int depth = 0; depth < 3; ++depth) {
    ASSERT_NE(level, nullptr) << depth;
    ASSERT_EQ(level->n_list, 1u);
    EXPECT_EQ(level->list[0]->event_id, static_cast<uint32_t>(depth + 1));
    EXPECT_EQ(level->total_duration_ms, static_cast<uint64_t>(100 * (depth + 1)));
    level = level->list[0]->submodule;
  }
  EXPECT_EQ(level, nullptr);
  EXPECT_EQ(protoc_decode("proto.client_time.ClientTimeInformation", "client_time.proto", wire),
            R"(list {
  event_id: 1
  event_name: "Preflight"
  duration_ms: 10
  submodule {
    list {
      event_id: 2
      duration_ms: 20
      submodule {
        list {
          event_id: 3
          duration_ms: 30
        }
        total_duration_ms: 300
      }
    }
    total_duration_ms: 200
  }
}
total_duration_ms: 100
)");
}

// DNS-relay statistics arrive packed from the relay; the flat binding reads them, with every
// repeated record, and releases them with its default allocator.
TEST(DnsRelayWire, StatisticsFromPythonUnpack) {
  vesk::test::TempDir dir;
  generate_python(dir);
  std::string out;
  ASSERT_EQ(run_python(dir, R"(import dns_relay_telemetry_pb2 as dr
m = dr.DnsRelayTelemetry()
m.udp_stats.onprem_queries = 5
s = m.udp_stats.server_stats.add(); s.server_address = '10.0.0.53'; s.is_onprem = True
s = m.udp_stats.server_stats.add(); s.server_address = '192.0.2.53'; s.timeout_queries = 2
m.udp_stats.domain_stats.add(domain_suffix='corp.example', query_count=9)
m.udp_stats.fqdn_stats.pending_queue_alerts = 1
m.tcp_stats.max_response_time_ms = 0
m.sdp_fqdn_stats.fqdn_cleanup_latency_max_ms = 16
open(sys.argv[1] + '/relay.bin', 'wb').write(m.SerializeToString())
)",
                       &out),
            0)
      << out;
  std::string wire = vesk::test::read_file(dir.file("relay.bin"));
  vesk::pbc_ptr<Proto__DnsRelayTelemetry__DnsRelayTelemetry> relay(
      proto__dns_relay_telemetry__dns_relay_telemetry__unpack(nullptr, wire.size(), data_of(wire)));
  ASSERT_NE(relay, nullptr);
  ASSERT_NE(relay->udp_stats, nullptr);
  EXPECT_EQ(relay->udp_stats->onprem_queries, 5u);
  ASSERT_EQ(relay->udp_stats->n_server_stats, 2u);
  EXPECT_STREQ(relay->udp_stats->server_stats[1]->server_address, "192.0.2.53");
  EXPECT_TRUE(relay->udp_stats->server_stats[0]->has_is_onprem);
  ASSERT_EQ(relay->udp_stats->n_domain_stats, 1u);
  EXPECT_EQ(relay->udp_stats->domain_stats[0]->query_count, 9u);
  EXPECT_EQ(relay->udp_stats->fqdn_stats->pending_queue_alerts, 1u);
  ASSERT_NE(relay->tcp_stats, nullptr);
  EXPECT_TRUE(relay->tcp_stats->has_max_response_time_ms);
  EXPECT_EQ(relay->sdp_fqdn_stats->fqdn_cleanup_latency_max_ms, 16u);
  EXPECT_EQ(flat_pack(*relay), wire);
}

}  // namespace vesk_telemetry_schema_test
