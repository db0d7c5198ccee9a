// The measure envelopes: their byte examples, their oneofs, and the hardware-metrics and
// traceroute uploads built as the daemon builds them, read by protoc and the Python runtime.
#include "measures_dem.pb.h"
#include "proto/dataflow/measures/measures.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

namespace measures = proto::dataflow::measures;
namespace producers = proto::dataflow::measures::producers;
using measures::Measures;
using measures::MeasureWrapper;

// Each row pairs a message built through the accessors with its bytes. Where a row ends in writes,
// the input bytes come in a form the serializer does not produce, and writes gives the form it
// does. A tag is the field number shifted left by three plus the wire type, so 5A is field 11,
// length-delimited.
TEST(HardwareEnvelopeSchema, ByteExamples) {
  check_wire_table({
      wire_case<MeasureWrapper>(
          "nothing set", [](auto&) {}, ""),
      wire_case<MeasureWrapper>(
          "the sender's account", [](auto& m) { m.mutable_base_fields()->set_account_id(1); },
          "0A 02 10 01"),
      wire_case<MeasureWrapper>(
          "an empty report is written", [](auto& m) { m.mutable_dem_hardware_metrics_report(); },
          "5A 00"),
      wire_case<MeasureWrapper>(
          "a report given twice is merged into the one member",
          [](auto& m) {
            // The accessor creates the report on the first call and returns the same one on the
            // second, so both values land in one message. The input holds two records of two bytes
            // each; the output is one record of length 4.
            m.mutable_dem_hardware_metrics_report()->set_timestamp(1);
            m.mutable_dem_hardware_metrics_report()->set_device_id(2);
          },
          "5A 02 08 01 5A 02 10 02")
          .writes("5A 04 08 01 10 02"),
      wire_case<MeasureWrapper>(
          "an unassigned number comes after the known fields",
          [](auto& m) {
            // Unknown fields live in a set of their own and are serialized after the known ones.
            // Number 2 therefore moves behind field 1 although it came first in the input.
            m.mutable_base_fields()->set_account_id(1);
            m.mutable_unknown_fields()->AddVarint(2, 1);
          },
          "10 01 0A 02 10 01")
          .writes("0A 02 10 01 10 01"),
  });
}

// The members of the oneof are fields 11 to 16. Up to 15 a tag fits in one byte (15 gives 7A); 16
// shifted left by three plus 2 is 130, which as a varint becomes 82 01.
TEST(MeasuresEnvelopeSchema, ByteExamples) {
  check_wire_table({
      wire_case<Measures>(
          "nothing set", [](auto&) {}, ""),
      wire_case<Measures>(
          "the common fields first, then the member",
          [](auto& m) {
            // Merely asking for the mutable member selects it, and a selected member is written
            // even when empty, hence the closing 7A 00.
            m.mutable_common()->set_account_id(7);
            m.mutable_probe_measure();
          },
          "0A 02 08 07 7A 00"),
      wire_case<Measures>(
          "out-of-band UCaaS", [](auto& m) { m.mutable_oob_ucaas(); }, "5A 00"),
      wire_case<Measures>(
          "traceroute", [](auto& m) { m.mutable_traceroute(); }, "62 00"),
      wire_case<Measures>(
          "risk score", [](auto& m) { m.mutable_risk_score(); }, "6A 00"),
      wire_case<Measures>(
          "device activities", [](auto& m) { m.mutable_device_activities(); }, "72 00"),
      wire_case<Measures>(
          "AI security takes a two-byte tag", [](auto& m) { m.mutable_ai_security(); }, "82 01 00"),
      wire_case<Measures>(
          "the last member of the input wins", [](auto& m) { m.mutable_probe_measure(); },
          "62 00 7A 00",
          [](const Measures& m) {
            // The input selects field 12 and then field 15. Parsing a different member discards
            // the one before it, so only the probe report is left to compare and to write.
            EXPECT_EQ(m.measure_case(), Measures::kProbeMeasure);
            EXPECT_FALSE(m.has_traceroute());
          })
          .writes("7A 00"),
      wire_case<Measures>(
          "two traceroutes in a row are merged",
          [](auto& m) {
            // A repeated record of the same member is merged, unlike a record of another member,
            // which replaces it. The bodies of 3 and 2 bytes join into one of 5.
            m.mutable_traceroute()->set_destination("a");
            m.mutable_traceroute()->set_transport_type(proto::tunnel);
          },
          "62 03 12 01 61 62 02 18 02")
          .writes("62 05 12 01 61 18 02"),
      wire_case<Measures>(
          "an incomplete AI-security member makes the envelope incomplete",
          [](auto& m) {
            // The skill is created without its required name, and the lack counts against every
            // message around it. The lengths grow outwards: the empty skill takes 2 bytes, the
            // event record 4, the agent record 6.
            m.mutable_ai_security()
                ->mutable_agent_measure()
                ->mutable_agent_event()
                ->mutable_skill();
          },
          "82 01 06 0A 04 2A 02 3A 00")
          .uninitialized(),
      wire_case<Measures>(
          "numbers 2 to 10 come after the known fields",
          [](auto& m) {
            m.mutable_traceroute();
            // The input has one unknown field on each side of the traceroute. Both move behind it
            // and keep their order among themselves: 10 01, then 50 02.
            m.mutable_unknown_fields()->AddVarint(2, 1);
            m.mutable_unknown_fields()->AddVarint(10, 2);
          },
          "10 01 62 00 50 02")
          .writes("62 00 10 01 50 02"),
  });
}

// Switching members through the accessors drops the old member; asking for the current one
// again returns it unchanged; clearing the oneof leaves none.
TEST(MeasuresEnvelopeSchema, SwitchingMembers) {
  Measures m;
  m.mutable_traceroute()->set_destination("x");
  // Selecting the probe report destroys the traceroute, so a pointer to the old member must not be
  // used after this call.
  producers::ProbeMeasure* report = m.mutable_probe_measure();
  EXPECT_EQ(m.measure_case(), Measures::kProbeMeasure);
  EXPECT_FALSE(m.has_traceroute());
  // Reading a member that is not selected gives the default instance: the destination is empty,
  // not "x", and the selection does not change.
  EXPECT_EQ(m.traceroute().destination(), "");
  report->add_traceroutes();
  // The same pointer comes back because the member is already selected, so the traceroute added
  // through it is still there.
  EXPECT_EQ(m.mutable_probe_measure(), report);
  EXPECT_EQ(m.probe_measure().traceroutes_size(), 1);

  auto* risk = new producers::RiskScoreMeasure;
  risk->set_timestamp(3);
  // The envelope takes ownership of the heap object, so the test must not delete it. The call also
  // destroys the probe report, and the pointer to it is dead from here on.
  m.set_allocated_risk_score(risk);
  EXPECT_EQ(m.measure_case(), Measures::kRiskScore);
  EXPECT_EQ(m.risk_score().timestamp(), 3u);
  m.clear_measure();
  EXPECT_EQ(m.measure_case(), Measures::MEASURE_NOT_SET);

  // A move (no arenas) leaves the source an empty envelope.
  m.mutable_common()->set_account_id(7);
  m.mutable_traceroute();
  // The common fields travel with the selected member, so the source keeps neither of them.
  Measures moved(std::move(m));
  EXPECT_EQ(moved.measure_case(), Measures::kTraceroute);
  EXPECT_EQ(moved.common().account_id(), 7u);
  EXPECT_EQ(m.ByteSizeLong(), 0u);  // NOLINT(bugprone-use-after-move): the source is emptied
}

// The hardware-metrics upload: the report inside the envelope, then the sender's identifiers.
MeasureWrapper hardware_upload() {
  MeasureWrapper envelope;
  // The report and the base fields are separate submessages owned by the envelope, so both
  // pointers stay good while it is filled. The order of the setters does not matter: the base
  // fields, number 1, are written before the report, number 11.
  measures::DemHardwareMetricsReport* report = envelope.mutable_dem_hardware_metrics_report();
  measures::BaseFields* base = envelope.mutable_base_fields();
  measures::HardwareMetrics* metrics = report->mutable_hardware_metrics();
  metrics->set_system_cpu_utilization(12);
  metrics->set_system_memory_utilization(40);
  // A negative value shows that the field keeps its sign through the decoder, which has to print
  // -55.
  metrics->set_wifi_signal_strength(-55);
  metrics->set_wifi_ssid("lab");
  report->set_device_name("host-1");
  report->set_mac_address("02:00:5e:10:00:01");
  report->set_device_id(4660);
  report->set_source(measures::DemHardwareMetricsReport::CLIENT);
  report->set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
  // This value is above 4294967295, so it comes back whole only if the field is wider than 32
  // bits.
  report->set_timestamp(1700000000123);
  base->set_account_id(5);
  base->set_user_id(77);
  base->set_site_id(9);
  return envelope;
}

TEST(MeasureUploads, HardwareMetricsReadByProtoc) {
  std::string wire = hardware_upload().SerializeAsString();
  // protoc decodes from the schema source and not through the generated classes, which makes it an
  // independent reader. It prints fields by number, so the user comes before the account although
  // it was set later.
  EXPECT_EQ(vesk::test::protoc_decode("proto.dataflow.measures.MeasureWrapper",
                                      "measures_dem.proto", wire),
            R"(base_fields {
  user_id: 77
  account_id: 5
  site_id: 9
}
dem_hardware_metrics_report {
  timestamp: 1700000000123
  device_id: 4660
  source: CLIENT
  hardware_metrics {
    system_cpu_utilization: 12
    system_memory_utilization: 40
    wifi_signal_strength: -55
    wifi_ssid: "lab"
  }
  device_name: "host-1"
  mac_address: "02:00:5e:10:00:01"
  device_connection_origin: DEVICE_CONNECTION_ORIGIN_CLIENT
}
)");
  // Source and origin hold the first values and are on the wire all the same; no host name.
  const std::string report = hardware_upload().dem_hardware_metrics_report().SerializeAsString();
  // 18 00 is field 3, the source, and 38 00 is field 7, the origin, each with value 0. They are
  // written because presence is tracked apart from the value.
  EXPECT_NE(report.find(hex("18 00")), std::string::npos);
  EXPECT_NE(report.find(hex("38 00")), std::string::npos);
  // The list must match exactly, so one more field set in the report would add its number and fail
  // here.
  EXPECT_EQ(wire_field_numbers(report), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

// The traceroute upload: a probe report of two runs (one through the tunnel, one outside) in a
// new envelope with the account.
Measures traceroute_upload() {
  producers::ProbeMeasure report;
  // The tunnel run goes first; the text comparison relies on that order when it cuts the output at
  // the second run.
  for (bool through_tunnel : {true, false}) {
    producers::TracerouteMeasure run;
    run.set_destination("example.com");
    run.set_monitor_type(proto::traceroute);
    run.set_sample_interval(300);
    run.set_transport_type(through_tunnel ? proto::tunnel : proto::internet);
    run.set_prob_id(8);
    run.set_destination_type(proto::internet_dest);
    run.set_time_stamp(1700000000000);
    producers::TracerouteMeasure::Cycle* cycle = run.add_cycles();
    cycle->set_time_stamp(1700000000001);
    producers::TracerouteMeasure::Sequence* sequence = cycle->add_sequences();
    producers::TracerouteMeasure::Hop* hop = sequence->add_hops();
    hop->set_ttl(1);
    hop->set_ip(10u << 24 | 1u << 16 | 2u << 8 | 3u);
    hop->set_rtt(12);
    hop = sequence->add_hops();
    hop->set_ttl(2);
    // Address 0 is set explicitly and the round trip is left out, so the decoded hop shows an ip
    // of 0 and no rtt line.
    hop->set_ip(0);
    sequence->set_dest_reached(true);

    producers::TracerouteMeasure* entry = report.add_traceroutes();
    *entry = run;
    // These fields must follow the copy above, since assigning the run replaces the whole entry
    // and would wipe anything set earlier.
    entry->set_user_id(77);
    entry->set_pop_id(42);
    entry->set_device_name("host-1");
    entry->set_device_id(4660);
    // The transport is read from the entry and is there only because the run was copied into it
    // first.
    entry->set_interface(entry->transport_type() == proto::tunnel ? "VESK" : "internet");
    entry->set_site_id(9);
  }
  Measures envelope;
  envelope.mutable_common()->set_account_id(5);
  *envelope.mutable_probe_measure() = report;
  return envelope;
}

TEST(MeasureUploads, TracerouteReportReadByProtocAndPython) {
  std::string wire = traceroute_upload().SerializeAsString();
  std::string text = vesk::test::protoc_decode("proto.dataflow.measures.Measures",
                                               "proto/dataflow/measures/measures.proto", wire);
  // Only the text before the second run is compared, which is why the expected string ends without
  // the closing brace of the probe report. If the marker were absent, find would return npos, the
  // whole text would be compared and the check would fail.
  EXPECT_EQ(text.substr(0, text.find("  traceroutes {\n    interface: \"internet\"")),
            R"(common {
  account_id: 5
}
probe_measure {
  traceroutes {
    interface: "VESK"
    destination: "example.com"
    transport_type: tunnel
    monitor_type: traceroute
    pop_id: 42
    site_id: 9
    device_name: "host-1"
    sample_interval: 300
    time_stamp: 1700000000000
    user_id: 77
    cycles {
      time_stamp: 1700000000001
      sequences {
        hops {
          ttl: 1
          ip: 167838211
          rtt: 12
        }
        hops {
          ttl: 2
          ip: 0
        }
        dest_reached: true
      }
    }
    prob_id: 8
    destination_type: internet_dest
    device_id: 4660
  }
)");

  // The Python runtime reads the hops' addresses, first number of the dotted form most
  // significant, and the paths of both runs.
  std::string out;
  // The script covers both runs, including the one cut from the text above. For 167838211 the
  // shifts and masks give 10, 1, 2 and 3. A nonzero exit status stops the test and prints what the
  // script wrote.
  ASSERT_EQ(python_read("proto.dataflow.measures.Measures", wire, R"(
for run in m.probe_measure.traceroutes:
    hops = run.cycles[0].sequences[0].hops
    print(run.interface, ' '.join('%d.%d.%d.%d' % (h.ip >> 24, h.ip >> 16 & 255, h.ip >> 8 & 255,
                                                   h.ip & 255) for h in hops))
)",
                        &out),
            0)
      << out;
  EXPECT_EQ(out, "VESK 10.1.2.3 0.0.0.0\ninternet 10.1.2.3 0.0.0.0\n");
}

}  // namespace
}  // namespace vesk_dem_schema_test
