// The report record and the two upload messages built from it, read back by protoc from the
// bytes that would be posted: order of the entries and of the fields on the wire, the
// identification stamped on them, the refusals with their log lines, and the bound a report
// keeps per destination.
#include "Report.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dem_logs.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using ::proto::dataflow::measures::Measures;
using test::DemLogs;
namespace telemetry = ::proto::dem_endpoint_telemetry;

::proto::wan_monitor_dst_stats stats(const std::string& host, std::uint32_t rtt,
                                     std::uint32_t loss = 0, std::uint32_t samples = 3) {
  ::proto::wan_monitor_dst_stats d;
  d.set_destination(host);
  d.set_packet_loss(loss);
  d.set_rtt(rtt);
  d.set_sample_count(samples);
  d.set_spm_destination_type(::proto::wan_dest);
  d.set_spm_monitor_type(::proto::icmp);
  return d;
}

Measures traceroute(const std::string& host, ::proto::spm_transport_type transport,
                    std::uint32_t popId) {
  Measures m;
  auto* t = m.mutable_traceroute();
  t->set_interface("eth0");
  t->set_destination(host);
  t->set_transport_type(transport);
  t->set_monitor_type(::proto::traceroute);
  t->set_pop_id(popId);
  t->set_device_name("probe-name");
  t->set_prob_id(99);
  auto* hop = t->add_cycles()->add_sequences()->add_hops();
  hop->set_ttl(1);
  hop->set_ip(0x0A010002);
  hop->set_rtt(4);
  return m;
}

// The message as protoc reads the posted bytes, with the entries' clock readings set to 1.
std::string lastMileText(::proto::tunnel_last_mile_info message) {
  for (auto& entry : *message.mutable_last_mile_stats()) entry.set_timestamp(1);
  return vesk::test::protoc_decode("proto.tunnel_last_mile_info", "notifications.proto",
                                   message.SerializeAsString());
}

// Field numbers of the top level of a message on the wire, in their order there.
std::vector<int> wireFields(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  numbers.reserve(fields.field_count());
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

TEST(ReportTest, LastMileMessageOnTheWire) {
  DemLogs logs;
  Report report;
  ::proto::wan_monitor_dst_stats timed = stats("10.1.0.2", 12);
  timed.set_sample_interval_sec(30);
  report.addProbeResult(::proto::tunnel, timed, std::string("AA-BB-CC-DD-EE-FF"));
  report.addProbeResult(1, stats("pop.example", 30), std::string("00:00:00:00:00:00"));
  report.addProbeResult(5, stats("10.1.0.2", 14), std::nullopt);  // any other value: the tunnel
  ::proto::wan_monitor_dst_stats withPop = stats("pop.example", 31);
  withPop.set_pop_id(7);
  report.addProbeResult(1, withPop, std::nullopt);
  report.addProbeResult(::proto::tunnel, traceroute("10.1.0.2", ::proto::tunnel, 1), std::nullopt);
  EXPECT_FALSE(report.isEmpty());
  ASSERT_EQ(report.tunnelStats().size(), 2u);
  ASSERT_EQ(report.internetStats().size(), 2u);
  EXPECT_GT(report.tunnelStats()[0].timestamp(), 1700000000);

  const auto built = fillLastMileInfo(report, 0x1234, 5, std::string("host-1"), 77, 9);
  ASSERT_TRUE(built.value) << built.failureReason.value_or(telemetry::DemFailureReason(0));
  EXPECT_EQ(built.failureReason, std::nullopt);
  EXPECT_EQ(built.message, "");
  // Tunnel entries first.
  EXPECT_EQ(lastMileText(*built.value), R"(site_key {
  account_id: 5
  site_id: 9
}
device_id: 4660
last_mile_stats {
  timestamp: 1
  destinations {
    destination: "10.1.0.2"
    packet_loss: 0
    rtt: 12
    sample_count: 3
    spm_destination_type: wan_dest
    spm_monitor_type: icmp
  }
  interface_name: "VESK"
  spm_transport_type: tunnel
  mac_address: "aa:bb:cc:dd:ee:ff"
}
last_mile_stats {
  timestamp: 1
  destinations {
    destination: "10.1.0.2"
    packet_loss: 0
    rtt: 14
    sample_count: 3
    spm_destination_type: wan_dest
    spm_monitor_type: icmp
  }
  interface_name: "VESK"
  spm_transport_type: tunnel
}
last_mile_stats {
  timestamp: 1
  destinations {
    destination: "pop.example"
    packet_loss: 0
    rtt: 30
    sample_count: 3
    spm_destination_type: wan_dest
    spm_monitor_type: icmp
  }
  spm_transport_type: internet
}
last_mile_stats {
  timestamp: 1
  destinations {
    destination: "pop.example"
    packet_loss: 0
    rtt: 31
    sample_count: 3
    spm_destination_type: wan_dest
    spm_monitor_type: icmp
    pop_id: 7
  }
  spm_transport_type: internet
}
interface_name: "VESK"
account_id: 5
user_id: 77
site_id: 9
device_name: "host-1"
device_connection_origin: DEVICE_CONNECTION_ORIGIN_CLIENT
)");
  EXPECT_EQ(wireFields(built.value->SerializeAsString()),
            (std::vector<int>{1, 2, 3, 3, 3, 3, 4, 7, 8, 9, 10, 11}));

  // Without a site and a device name: the key's site is a present 0, the rest is left out.
  const auto bare = fillLastMileInfo(report, 1, 5, std::nullopt, 77, std::nullopt);
  ASSERT_TRUE(bare.value);
  EXPECT_EQ(wireFields(bare.value->SerializeAsString()),
            (std::vector<int>{1, 2, 3, 3, 3, 3, 4, 7, 8, 11}));
  EXPECT_TRUE(bare.value->site_key().has_site_id());
  EXPECT_EQ(bare.value->site_key().site_id(), 0u);
  const auto siteZero = fillLastMileInfo(report, 1, 5, std::nullopt, 77, 0);
  ASSERT_TRUE(siteZero.value);
  EXPECT_TRUE(siteZero.value->has_site_id());
  EXPECT_TRUE(logs.sink().lines().empty());
}

// A run that took no sample measured nothing: it reports all loss and no round trip, and a
// failed run's missing round trip stays missing.
TEST(ReportTest, ARunWithoutSamplesIsNotPerfect) {
  Report report;
  ::proto::wan_monitor_dst_stats none = stats("silent.example", 0, 0, 0);
  none.clear_rtt();
  report.addProbeResult(1, none, std::nullopt);
  ::proto::wan_monitor_dst_stats lost = stats("lost.example", 0, 100, 3);
  lost.clear_rtt();
  report.addProbeResult(1, lost, std::nullopt);
  const auto built = fillLastMileInfo(report, 1, 5, std::nullopt, 7, std::nullopt);
  ASSERT_TRUE(built.value);
  for (const auto& entry : built.value->last_mile_stats()) {
    SCOPED_TRACE(entry.destinations(0).destination());
    EXPECT_EQ(entry.destinations(0).packet_loss(), 100u);
    EXPECT_FALSE(entry.destinations(0).has_rtt());
  }
}

TEST(ReportTest, RefusalsInTheirOrderWithTheirLines) {
  DemLogs logs;
  Report onlyTraceroutes;
  onlyTraceroutes.addProbeResult(2, traceroute("a", ::proto::tunnel, 1), std::nullopt);
  EXPECT_TRUE(onlyTraceroutes.isEmpty());
  EXPECT_FALSE(onlyTraceroutes.isTracerouteEmpty());
  Report withStats;
  withStats.addProbeResult(2, stats("a", 1), std::nullopt);
  const Report empty;
  EXPECT_TRUE(withStats.isTracerouteEmpty());

  struct Case {
    const char* name;
    const Report& report;
    std::uint64_t account;
    std::optional<std::uint64_t> user;
    std::optional<std::uint64_t> site;
    DemFailureReason reason;
    std::string line;  // the warning on "comm", or none
  };
  const std::vector<Case> cases = {
      {"empty, account 0", empty, 0, std::nullopt, std::nullopt,
       telemetry::DEM_FAILURE_REASON_EMPTY_REPORT, ""},
      {"traceroutes only", onlyTraceroutes, 5, 7, 9, telemetry::DEM_FAILURE_REASON_EMPTY_REPORT,
       ""},
      {"account 0", withStats, 0, 7, 9, telemetry::DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET,
       "Account ID not yet set acnt:0 user:7 site:9"},
      {"no user", withStats, 12, std::nullopt, std::nullopt,
       telemetry::DEM_FAILURE_REASON_USER_ID_NOT_SET, "User ID not yet set acnt:12 user:0 site:0"},
      {"account 2^32", withStats, 0x100000005, 7, 9,
       telemetry::DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED,
       "Account ID 4294967301 does not fit the last-mile report's 32 bits: the report is not "
       "sent"},
      {"user 2^32", withStats, 12, 0x100000000, 9,
       telemetry::DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED,
       "User ID 4294967296 does not fit the last-mile report's 32 bits: the report is not sent"},
      {"site 2^32", withStats, 12, 7, 0x100000000,
       telemetry::DEM_FAILURE_REASON_FILL_LAST_MILE_FAILED,
       "Site ID 4294967296 does not fit the last-mile report's 32 bits: the report is not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs.sink().lines().size();
    const auto built = fillLastMileInfo(c.report, 1, c.account, std::nullopt, c.user, c.site);
    EXPECT_FALSE(built.value);
    EXPECT_EQ(built.failureReason, c.reason);
    EXPECT_EQ(built.message, "");
    const auto lines = logs.sink().lines();
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().logger, "comm");
      EXPECT_EQ(lines.back().level, spdlog::level::warn);
      EXPECT_EQ(lines.back().text, c.line);
    }
  }

  // The largest ids the fields hold are written whole.
  const auto largest =
      fillLastMileInfo(withStats, 1, 0xFFFFFFFF, std::nullopt, 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_TRUE(largest.value);
  EXPECT_EQ(largest.value->account_id(), 0xFFFFFFFFU);
  EXPECT_EQ(largest.value->site_key().account_id(), 0xFFFFFFFFU);
  EXPECT_EQ(largest.value->user_id(), 0xFFFFFFFFU);
  EXPECT_EQ(largest.value->site_id(), 0xFFFFFFFFU);

  // The traceroutes refuse the same at error level, and an empty list silently.
  EXPECT_EQ(fillTracerouteInfo(onlyTraceroutes, 1, 0, std::nullopt, 3, 7, 9).traceroutes_size(), 0);
  EXPECT_EQ(fillTracerouteInfo(onlyTraceroutes, 1, 5, std::nullopt, 3, std::nullopt, 9)
                .traceroutes_size(),
            0);
  const auto errors = logs.sink().find("User ID not yet set acnt:0 user:7 site:9");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, spdlog::level::err);
  EXPECT_EQ(logs.sink().count("User ID not yet set acnt:5 user:0 site:9"), 1u);
  const std::size_t before = logs.sink().lines().size();
  EXPECT_EQ(fillTracerouteInfo(withStats, 1, 0, std::nullopt, 3, 7, 9).traceroutes_size(), 0);
  EXPECT_EQ(logs.sink().lines().size(), before);
}

TEST(ReportTest, TraceroutesAreStampedWithTheIdentification) {
  Report report;
  report.addProbeResult(1, traceroute("10.1.0.2", ::proto::tunnel, 11), std::nullopt);
  report.addProbeResult(2, traceroute("203.0.113.9", ::proto::internet, 12), std::nullopt);
  Measures other;
  other.mutable_probe_measure();
  report.addProbeResult(2, other, std::nullopt);  // not a traceroute: skipped

  const ProbeMeasure stamped =
      fillTracerouteInfo(report, 0x1234, 5, std::string("host-1"), 3, 0x100000077, 9);
  EXPECT_EQ(vesk::test::protoc_decode("proto.dataflow.measures.producers.ProbeMeasure",
                                      "proto/dataflow/measures/producers/probe_measure.proto",
                                      stamped.SerializeAsString()),
            R"(traceroutes {
  interface: "VESK"
  destination: "10.1.0.2"
  transport_type: tunnel
  monitor_type: traceroute
  pop_id: 3
  site_id: 9
  device_name: "host-1"
  user_id: 4294967415
  cycles {
    sequences {
      hops {
        ttl: 1
        ip: 167837698
        rtt: 4
      }
    }
  }
  prob_id: 99
  device_id: 4660
}
traceroutes {
  interface: "internet"
  destination: "203.0.113.9"
  transport_type: internet
  monitor_type: traceroute
  pop_id: 3
  site_id: 9
  device_name: "host-1"
  user_id: 4294967415
  cycles {
    sequences {
      hops {
        ttl: 1
        ip: 167837698
        rtt: 4
      }
    }
  }
  prob_id: 99
  device_id: 4660
}
)");

  // Without a PoP, a device name or a site, the probe's own values stay.
  const ProbeMeasure kept =
      fillTracerouteInfo(report, 1, 5, std::nullopt, std::nullopt, 7, std::nullopt);
  ASSERT_EQ(kept.traceroutes_size(), 2);
  EXPECT_EQ(kept.traceroutes(0).pop_id(), 11u);
  EXPECT_EQ(kept.traceroutes(1).pop_id(), 12u);
  EXPECT_EQ(kept.traceroutes(0).device_name(), "probe-name");
  EXPECT_FALSE(kept.traceroutes(0).has_site_id());
}

// A report that is not handed off keeps the latest results of each destination, in order, and
// says so once.
TEST(ReportTest, EachDestinationKeepsItsLatestResults) {
  DemLogs logs;
  Report report;
  const std::size_t cap = Report::kMaxResultsPerDestination;
  report.addProbeResult(1, stats("steady.example", 1), std::nullopt);
  for (std::size_t i = 0; i < cap + 5; ++i) {
    report.addProbeResult(1, stats("busy.example", static_cast<std::uint32_t>(i)), std::nullopt);
    report.addProbeResult(2, traceroute("busy.example", ::proto::tunnel, 1), std::nullopt);
  }
  report.addProbeResult(2, stats("busy.example", 7), std::nullopt);  // the tunnel's own count

  ASSERT_EQ(report.internetStats().size(), cap + 1);
  EXPECT_EQ(report.internetStats()[0].destinations(0).destination(), "steady.example");
  EXPECT_EQ(report.internetStats()[1].destinations(0).rtt(), 5u);
  EXPECT_EQ(report.internetStats().back().destinations(0).rtt(), cap + 4);
  EXPECT_EQ(report.tunnelStats().size(), 1u);
  EXPECT_EQ(report.traceroutes().size(), cap);
  EXPECT_EQ(logs.sink().count("Report holds 1000 results of busy.example: dropping the oldest "
                              "until it is handed off"),
            1u);

  // Appending goes through the same bound, after the report's own entries.
  Report later;
  later.addProbeResult(1, stats("busy.example", 5000), std::nullopt);
  report.append(later);
  EXPECT_EQ(report.internetStats().size(), cap + 1);
  EXPECT_EQ(report.internetStats().back().destinations(0).rtt(), 5000u);
  EXPECT_EQ(report.internetStats()[1].destinations(0).rtt(), 6u);
  EXPECT_TRUE(report.traceroutesOnly().isEmpty());
  EXPECT_EQ(report.statisticsOnly().internetStats().size(), cap + 1);
  EXPECT_TRUE(report.statisticsOnly().isTracerouteEmpty());
}

}  // namespace
}  // namespace vesk::dem
