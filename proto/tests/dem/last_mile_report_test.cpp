// The last-mile report as the monitoring daemon builds it from its WAN-monitor samples, read by
// protoc and by the pure-Python runtime.
#include <optional>

#include "notifications.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

struct Identity {
  uint32_t account_id;
  uint32_t user_id;
  std::optional<uint32_t> site_id;
  uint64_t device_id;
  std::optional<std::string> device_name;
};

// A WAN-monitor sample as the report collects it: one probe result, its time and the MAC address
// of the out-of-tunnel interface when the client daemon gave one.
proto::wan_monitor_stats sample(int64_t timestamp, const char* mac,
                                std::vector<proto::wan_monitor_dst_stats> destinations) {
  proto::wan_monitor_stats s;
  s.set_timestamp(timestamp);
  if (mac != nullptr) s.set_mac_address(mac);
  for (auto& d : destinations) *s.add_destinations() = std::move(d);
  return s;
}

proto::wan_monitor_dst_stats result(const char* destination, uint32_t loss, uint32_t rtt,
                                    uint32_t samples, proto::spm_destination_type type,
                                    proto::spm_monitor_type monitor,
                                    std::optional<uint32_t> pop = std::nullopt) {
  proto::wan_monitor_dst_stats d;
  d.set_destination(destination);
  d.set_packet_loss(loss);
  d.set_rtt(rtt);
  d.set_sample_count(samples);
  d.set_spm_destination_type(type);
  d.set_spm_monitor_type(monitor);
  if (pop) d.set_pop_id(*pop);
  return d;
}

// The report's identity first, then one entry per sample with a destination: those taken through
// the tunnel, then those taken on the internet path.
proto::tunnel_last_mile_info build_report(const Identity& id,
                                          const std::vector<proto::wan_monitor_stats>& tunnel,
                                          const std::vector<proto::wan_monitor_stats>& internet) {
  proto::tunnel_last_mile_info report;
  report.mutable_site_key()->set_account_id(id.account_id);
  report.mutable_site_key()->set_site_id(id.site_id.value_or(0));
  report.set_device_id(id.device_id);
  report.set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
  report.set_interface_name("VESK");
  report.set_account_id(id.account_id);
  report.set_user_id(id.user_id);
  if (id.site_id) report.set_site_id(*id.site_id);
  if (id.device_name) report.set_device_name(*id.device_name);
  for (const auto* group : {&tunnel, &internet}) {
    bool through_tunnel = group == &tunnel;
    for (const proto::wan_monitor_stats& s : *group) {
      if (s.destinations_size() == 0) continue;
      proto::wan_monitor_stats* entry = report.add_last_mile_stats();
      entry->set_timestamp(s.timestamp());
      entry->set_spm_transport_type(through_tunnel ? proto::tunnel : proto::internet);
      if (s.has_mac_address()) entry->set_mac_address(s.mac_address());
      if (through_tunnel) entry->set_interface_name("VESK");
      for (const proto::wan_monitor_dst_stats& d : s.destinations()) {
        proto::wan_monitor_dst_stats* copy = entry->add_destinations();
        copy->set_destination(d.destination());
        copy->set_packet_loss(d.packet_loss());
        copy->set_rtt(d.rtt());
        copy->set_sample_count(d.sample_count());
        copy->set_spm_destination_type(d.spm_destination_type());
        copy->set_spm_monitor_type(d.spm_monitor_type());
        if (d.has_pop_id()) copy->set_pop_id(d.pop_id());
      }
    }
  }
  return report;
}

const char* const kMac = "02:00:5e:10:00:01";

proto::tunnel_last_mile_info fixture_report(const Identity& id) {
  return build_report(
      id,
      {sample(1700000000, kMac, {result("10.0.0.1", 0, 12, 3, proto::pop_dest, proto::icmp, 42)}),
       sample(1700000030, kMac, {})},
      {sample(1700000010, kMac, {result("10.0.0.1", 33, 20, 3, proto::pop_dest, proto::icmp, 42)}),
       sample(1700000020, nullptr,
              {result("example.com", 0, 80, 1, proto::internet_dest, proto::https)})});
}

// What both outside readers print for the report with a site and a device name.
const char* const kReportText = R"(site_key {
  account_id: 5
  site_id: 9
}
device_id: 4660
last_mile_stats {
  timestamp: 1700000000
  destinations {
    destination: "10.0.0.1"
    packet_loss: 0
    rtt: 12
    sample_count: 3
    spm_destination_type: pop_dest
    spm_monitor_type: icmp
    pop_id: 42
  }
  interface_name: "VESK"
  spm_transport_type: tunnel
  mac_address: "02:00:5e:10:00:01"
}
last_mile_stats {
  timestamp: 1700000010
  destinations {
    destination: "10.0.0.1"
    packet_loss: 33
    rtt: 20
    sample_count: 3
    spm_destination_type: pop_dest
    spm_monitor_type: icmp
    pop_id: 42
  }
  spm_transport_type: internet
  mac_address: "02:00:5e:10:00:01"
}
last_mile_stats {
  timestamp: 1700000020
  destinations {
    destination: "example.com"
    packet_loss: 0
    rtt: 80
    sample_count: 1
    spm_destination_type: internet_dest
    spm_monitor_type: https
  }
  spm_transport_type: internet
}
interface_name: "VESK"
account_id: 5
user_id: 77
site_id: 9
device_name: "host-1"
device_connection_origin: DEVICE_CONNECTION_ORIGIN_CLIENT
)";

// The fields go on the wire in number order, the entries in the order of the report; the site
// and the device name appear only when known, the PoP and the physical port never.
TEST(LastMileReport, FieldOrderOnTheWire) {
  proto::tunnel_last_mile_info full = fixture_report({5, 77, 9, 0x1234, "host-1"});
  ASSERT_TRUE(full.IsInitialized());
  EXPECT_EQ(wire_field_numbers(full.SerializeAsString()),
            (std::vector<int>{1, 2, 3, 3, 3, 4, 7, 8, 9, 10, 11}));

  proto::tunnel_last_mile_info bare = fixture_report({5, 77, std::nullopt, 0x1234, std::nullopt});
  ASSERT_TRUE(bare.IsInitialized());
  std::string wire = bare.SerializeAsString();
  EXPECT_EQ(wire_field_numbers(wire), (std::vector<int>{1, 2, 3, 3, 3, 4, 7, 8, 11}));
  EXPECT_EQ(to_hex(wire.substr(0, 6)), "0A 04 08 05 10 00");  // site 0 is present
}

TEST(LastMileReport, OutsideReadersSeeTheSameValues) {
  std::string wire = fixture_report({5, 77, 9, 0x1234, "host-1"}).SerializeAsString();
  EXPECT_EQ(vesk::test::protoc_decode("proto.tunnel_last_mile_info", "notifications.proto", wire),
            kReportText);
  // protoc writes the same bytes for the same values.
  EXPECT_EQ(
      to_hex(protoc_encode("proto.tunnel_last_mile_info", "notifications.proto", kReportText)),
      to_hex(wire));

  std::string out;
  ASSERT_EQ(python_read("proto.tunnel_last_mile_info", wire, R"(
from google.protobuf import text_format
assert m.IsInitialized()
sys.stdout.write(text_format.MessageToString(m))
)",
                        &out),
            0)
      << out;
  EXPECT_EQ(out, kReportText);
}

}  // namespace
}  // namespace vesk_dem_schema_test
