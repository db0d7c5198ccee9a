// The last-mile report as the monitoring daemon builds it from its WAN-monitor samples (its own
// report record and builder), read by protoc and by the pure-Python runtime.
#include <optional>
#include <string>
#include <vector>

#include "Report.h"
#include "notifications.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

struct Identity {
  uint64_t account_id;
  uint64_t user_id;
  std::optional<uint64_t> site_id;
  uint64_t device_id;
  std::optional<std::string> device_name;
};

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

// One probe result as the daemon's report takes it: the transport it was measured on and the
// MAC address of the out-of-tunnel interface when the client daemon gave one, and the time it
// arrived, which the test fixes.
struct Sample {
  int32_t transport;
  const char* mac;
  proto::wan_monitor_dst_stats destination;
  int64_t timestamp;
};

// The report as the daemon builds it (the report record and its builder, dem/reporting), with
// the samples' arrival times made fixed: the builder stamps each with the clock.
proto::tunnel_last_mile_info build_report(const Identity& id, const std::vector<Sample>& samples) {
  vesk::dem::Report report;
  for (const Sample& s : samples) {
    report.addProbeResult(s.transport, s.destination,
                          s.mac ? std::optional<std::string>(s.mac) : std::nullopt);
  }
  auto built = vesk::dem::fillLastMileInfo(report, id.device_id, id.account_id, id.device_name,
                                           id.user_id, id.site_id);
  EXPECT_TRUE(built.value.has_value());
  if (!built.value) return {};
  // Entries come through the tunnel first, then the internet path's, each in arrival order.
  std::vector<int64_t> times;
  for (const int32_t transport : {proto::tunnel, proto::internet}) {
    for (const Sample& s : samples) {
      if (s.transport == transport) times.push_back(s.timestamp);
    }
  }
  EXPECT_EQ(static_cast<size_t>(built.value->last_mile_stats_size()), times.size());
  for (int i = 0; i < built.value->last_mile_stats_size() && i < static_cast<int>(times.size());
       ++i) {
    built.value->mutable_last_mile_stats(i)->set_timestamp(times[static_cast<size_t>(i)]);
  }
  return *built.value;
}

const char* const kMac = "02:00:5e:10:00:01";

proto::tunnel_last_mile_info fixture_report(const Identity& id) {
  return build_report(
      id, {{proto::tunnel, kMac, result("10.0.0.1", 0, 12, 3, proto::pop_dest, proto::icmp, 42),
            1700000000},
           {proto::internet, kMac, result("10.0.0.1", 33, 20, 3, proto::pop_dest, proto::icmp, 42),
            1700000010},
           {proto::internet, nullptr,
            result("example.com", 0, 80, 1, proto::internet_dest, proto::https), 1700000020}});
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
