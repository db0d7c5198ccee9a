// The synthetic-probing configuration: its byte examples, and the copies and moves the probes and
// the configuration fetch make of it.
#include <google/protobuf/arena.h>

#include "spm.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

using proto::SyntheticProbingConfig;
using proto::SyntheticProbingDestinations;

TEST(ProbingConfigSchema, ByteExamples) {
  check_wire_table({
      wire_case<SyntheticProbingConfig>(
          "an empty configuration", [](auto&) {}, "",
          [](const SyntheticProbingConfig& m) {
            EXPECT_FALSE(m.enabled());
            EXPECT_EQ(m.report_interval(), 0u);
            EXPECT_EQ(m.destinations_size(), 0);
          }),
      wire_case<SyntheticProbingDestinations>(
          "an empty destination reads the first values", [](auto&) {}, "",
          [](const SyntheticProbingDestinations& m) {
            EXPECT_EQ(m.monitor_type(), proto::icmp);
            EXPECT_EQ(m.transport(), proto::internet);
            EXPECT_EQ(m.destination_type(), proto::internet_dest);
          }),
      wire_case<SyntheticProbingDestinations>(
          "monitor type 9 is kept after the known fields",
          [](auto& m) {
            m.set_host("h");
            m.mutable_unknown_fields()->AddVarint(2, 9);
          },
          "10 09 0A 01 68",
          [](const SyntheticProbingDestinations& m) {
            EXPECT_FALSE(m.has_monitor_type());
            EXPECT_EQ(m.monitor_type(), proto::icmp);
          })
          .writes("0A 01 68 10 09"),
      wire_case<SyntheticProbingDestinations>(
          "a TCP destination through the tunnel",
          [](auto& m) {
            m.set_host("h");
            m.set_monitor_type(proto::tcp);
            m.set_transport(proto::tunnel);
            m.set_destination_type(proto::pop_dest);
            m.set_dst_port_ho(443);
            m.set_id(8);
            m.set_interval_user(60);
          },
          "0A 01 68 10 05 18 02 20 03 38 BB 03 40 08 48 3C"),
      wire_case<SyntheticProbingConfig>(
          "destinations keep their order",
          [](auto& m) {
            m.add_destinations()->set_host("a");
            m.add_destinations()->set_host("b");
            m.set_enabled(false);
          },
          "0A 03 0A 01 61 0A 03 0A 01 62 20 00"),
  });
}

// The configuration fetch hands configurations on by move and the probes take copies: a merge
// appends, a move without arenas takes the contents, a move across arenas copies them.
TEST(ProbingConfigSchema, MergeAndMove) {
  SyntheticProbingConfig first;
  first.add_destinations()->set_host("a");
  first.set_report_interval(120);
  SyntheticProbingConfig second;
  second.add_destinations()->set_host("b");
  second.add_destinations()->set_host("c");
  first.MergeFrom(second);
  ASSERT_EQ(first.destinations_size(), 3);
  EXPECT_EQ(first.destinations(0).host(), "a");
  EXPECT_EQ(first.destinations(2).host(), "c");
  EXPECT_EQ(first.report_interval(), 120u);

  SyntheticProbingConfig moved(std::move(first));
  EXPECT_EQ(moved.destinations_size(), 3);
  // NOLINTNEXTLINE(bugprone-use-after-move): a move without arenas empties the source
  EXPECT_EQ(first.destinations_size(), 0);

  google::protobuf::Arena arena;
  auto* on_arena = google::protobuf::Arena::CreateMessage<SyntheticProbingConfig>(&arena);
  *on_arena = std::move(moved);
  EXPECT_EQ(on_arena->destinations_size(), 3);
  // NOLINTNEXTLINE(bugprone-use-after-move): across arenas the contents are copied
  EXPECT_EQ(moved.destinations_size(), 3);
}

}  // namespace
}  // namespace vesk_dem_schema_test
