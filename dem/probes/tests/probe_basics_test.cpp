// What every probe shares: the statistics record of a run, identifiers, the interval and result
// hand-over of the probe base, and sockets bound by transport inside a namespace of the test's.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Probe.h"
#include "Utils.h"
#include "dem_logs.h"
#include "lab.h"
#include "notifications.pb.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using boost::asio::ip::make_address;

// Sets interval_user but leaves interval, the pop id and the sample interval unset. The ToStat
// tests rely on the last two being absent, and the interval test fills in interval itself.
proto::SyntheticProbingDestinations destinationFor(const std::string& host) {
  proto::SyntheticProbingDestinations destination;
  destination.set_host(host);
  destination.set_monitor_type(proto::icmp);
  destination.set_transport(proto::internet);
  destination.set_destination_type(proto::pop_dest);
  destination.set_interval_user(60);
  return destination;
}

// Loss is a whole percentage rounded down, so 1 of 3 gives 33 and 2 of 3 gives 66. It stays at 100
// when lost exceeds total (4 of 3), and is 0 when nothing was sent. A round trip is reported only
// if some attempt was answered: 5000 is kept for 0 of 3 but left out for 3 of 3. A round trip of 0
// is still a present value, hence the optional.
TEST(ToStat, LossAndRttOfARun) {
  struct Case {
    std::uint8_t lost;
    std::uint8_t total;
    std::uint32_t rtt;
    std::uint32_t packetLoss;
    std::optional<std::uint32_t> reportedRtt;
  };
  const std::vector<Case> cases = {
      {0, 3, 12, 0, 12},   {1, 3, 20, 33, 20},    {2, 3, 20, 66, 20},    {3, 3, 5000, 100, {}},
      {0, 0, 5000, 0, {}}, {4, 3, 5000, 100, {}}, {0, 3, 5000, 0, 5000}, {0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The casts make the counts print as numbers; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.lost) << " of " << int(c.total) << ", " << c.rtt);
    // Captured anew for each case, because the warning is expected exactly once for 4 of 3 and not
    // at all in the cases after it.
    test::DemLogs logs;
    const ProbeResult result = toStat(destinationFor("10.1.0.2"), c.lost, c.total, c.rtt);
    ASSERT_TRUE(result.has_value());
    // Alternative 1 of the result is the statistics record; std::get would throw on the other one,
    // so this check has to come first.
    ASSERT_EQ(result->index(), 1U);
    const auto& record = std::get<proto::wan_monitor_dst_stats>(*result);
    EXPECT_EQ(record.destination(), "10.1.0.2");
    EXPECT_EQ(record.packet_loss(), c.packetLoss);
    EXPECT_EQ(record.has_rtt(), c.reportedRtt.has_value());
    if (c.reportedRtt) {
      EXPECT_EQ(record.rtt(), *c.reportedRtt);
    }
    EXPECT_EQ(record.sample_count(), c.total);
    EXPECT_EQ(record.spm_destination_type(), proto::pop_dest);
    EXPECT_EQ(record.spm_monitor_type(), proto::icmp);
    EXPECT_FALSE(record.has_pop_id());
    EXPECT_FALSE(record.has_sample_interval_sec());
    // The text carries the numbers of the single case with lost above total; another such case in
    // the table would need its own text here.
    EXPECT_EQ(logs.sink().count("Packet loss > 100% ? total=3, lost=4"),
              c.lost > c.total ? 1U : 0U);
    const auto lines = logs.sink().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, spdlog::level::info);
    // rfind with position 0 tests for a prefix. The timestamp that follows varies, so the rest of
    // the line is looked up separately from the closing bracket on.
    EXPECT_EQ(lines.back().text.rfind("Adding stat: ts[", 0), 0U) << lines.back().text;
    EXPECT_NE(lines.back().text.find("] " + record.DebugString() + " of probe: "),
              std::string::npos);
  }
}

// The limit itself is accepted, as the 5000 in the table above shows; 5001 is the first value
// refused. The whole result is dropped, not just its round trip, even though two of the three
// attempts were answered.
TEST(ToStat, DropsARoundTripLongerThanAnyAttemptCanWait) {
  test::DemLogs logs;
  EXPECT_FALSE(toStat(destinationFor("h"), 1, 3, 5001).has_value());
  const auto dropped = logs.sink().find(
      "Dropping invalid measurment - rtt 5001 exeeded max_operation_time 5000ms "
      "(packet_loss_count: 1)");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].logger, "prob");
  EXPECT_EQ(dropped[0].level, spdlog::level::info);
}

// The record's field numbers as the schema gives them, read by protoc rather than our classes.
TEST(ToStat, RecordDecodesAgainstTheSchema) {
  const ProbeResult result = toStat(destinationFor("pop.example"), 1, 3, 42);
  ASSERT_TRUE(result.has_value());
  const std::string wire = std::get<proto::wan_monitor_dst_stats>(*result).SerializeAsString();
  // The comparison is of the complete text, so a field that is set without being listed here fails
  // the test too.
  EXPECT_EQ(vesk::test::protoc_decode("proto.wan_monitor_dst_stats", "notifications.proto", wire),
            "destination: \"pop.example\"\npacket_loss: 33\nrtt: 42\nsample_count: 3\n"
            "spm_destination_type: pop_dest\nspm_monitor_type: icmp\n");
}

TEST(RandomId, CoversOneToMaxAndNeverZero) {
  bool low = false;
  bool high = false;
  // Each band, 1 to 255 and 65281 to 65535, holds 255 of the 65535 allowed values. With even
  // draws, 100000 tries hit each about 389 times, so a miss by chance is practically impossible.
  for (int i = 0; i < 100000; ++i) {
    const std::uint16_t id = randomId();
    ASSERT_NE(id, 0);
    low = low || id < 256;
    high = high || id > 65280;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
}

// The least a concrete probe needs, for testing the base alone. The task name is what the base
// puts at the start of its log line about the interval.
class RecordingProbe : public ProbeBase {
 public:
  static constexpr std::string_view kTaskName = "RecordingProbe";
  RecordingProbe(DualContext& context, proto::SyntheticProbingDestinations destination,
                 ResultCallback callback)
      : ProbeBase(context, InterfaceAddresses{}, std::move(destination), std::move(callback), 3,
                  kTaskName) {}
};

TEST(ProbeBase, IntervalIsTheUsersWithAFloor) {
  test::DemLogs logs;
  DualContext context;
  auto destination = destinationFor("h");
  // Differs from interval_user so that the test can tell which of the two is used.
  destination.set_interval(5);
  destination.set_interval_user(30);
  EXPECT_EQ(RecordingProbe(context, destination, {}).getInterval(), 30U);
  EXPECT_EQ(RecordingProbe(context, destination, {}).startDelay(), std::chrono::seconds(15));
  EXPECT_TRUE(RecordingProbe(context, destination, {}).isStopped());

  // interval is still 5 here, so the result of 1 shows that a zero from the user is raised to the
  // floor and not replaced by interval.
  destination.set_interval_user(0);
  EXPECT_EQ(RecordingProbe(context, destination, {}).getInterval(), 1U);
  EXPECT_EQ(logs.sink().count("RecordingProbe: interval of 0 s is below 1 s, using 1 s"), 1U);
}

// A run without a result reaches the callback as well, as an empty value. The callback runs inside
// setValue: the context's loop is never started here, yet both results are there at once.
TEST(ProbeBase, SetValueHandsEveryResultOver) {
  DualContext context;
  std::vector<ProbeResult> seen;
  const RecordingProbe probe(context, destinationFor("h"),
                             [&](ProbeResult result) { seen.push_back(std::move(result)); });
  probe.setValue(std::nullopt);
  probe.setValue(toStat(destinationFor("h"), 0, 3, 7));
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_FALSE(seen[0].has_value());
  ASSERT_TRUE(seen[1].has_value());
  EXPECT_EQ(std::get<1>(*seen[1]).rtt(), 7U);

  // An empty callback is accepted at construction and throws only when a result is handed over.
  const RecordingProbe silent(context, destinationFor("h"), {});
  EXPECT_THROW(silent.setValue(std::nullopt), std::bad_function_call);
}

// The local end of a bound socket, and the interface it is tied to ("" for none).
struct Bound {
  std::string local;
  std::string device;
};

// The socket lives only as long as the lambda, so what the tests compare is copied out as strings.
// An empty return means the bind was refused, with the reason in error.
template <typename Protocol>
std::optional<Bound> bindInNamespace(const lab::Node& node, std::uint32_t transport,
                                     const InterfaceAddresses& interfaces, std::string& error) {
  std::optional<Bound> bound;
  node.run([&] {
    boost::asio::io_context io;
    auto socket = bindProbeSocket<Protocol>(io.get_executor(), transport, interfaces, error);
    if (!socket) return;
    // Zeroed because the kernel writes no name for a socket tied to no interface; the buffer then
    // reads as "".
    char device[IFNAMSIZ] = {};
    socklen_t length = sizeof device;
    getsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, &length);
    bound = Bound{socket->local_endpoint().address().to_string(), device};
  });
  return bound;
}

class BindProbeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    // A physical interface and a tunnel interface, each with the address of its kind.
    physical = lab.link(node, "10.1.0.1/24", lab.node("s"), "10.1.0.2/24").a_if;
    ASSERT_TRUE(node.address(physical, "fd00:1::1/64"));
    ASSERT_GE(node.open_tun("tun9", "10.9.0.1/32"), 0);
  }

  // Must stay ahead of node, which is a reference obtained from it; members are initialised in the
  // order of declaration.
  lab::Lab lab{"bind"};
  lab::Node& node = lab.node("c");
  std::string physical;
};

// Transport 1 takes the first address and is also tied to the interface that holds it, for IPv4
// and IPv6 alike. Transport 2 takes the tunnel address and is tied to no interface.
TEST_F(BindProbeSocket, ChoosesTheAddressByTransport) {
  struct Case {
    std::uint32_t transport;
    std::string oot;
    std::string tunnel;
    std::optional<Bound> bound;
    std::string error;
  };
  const std::vector<Case> cases = {
      {1, "10.1.0.1", "10.9.0.1", Bound{"10.1.0.1", physical}, ""},
      {2, "10.1.0.1", "10.9.0.1", Bound{"10.9.0.1", ""}, ""},
      // Not known: an internet run lets the kernel's routes choose, a tunnel run does not run.
      {1, "0.0.0.0", "10.9.0.1", Bound{"0.0.0.0", ""}, ""},
      {2, "10.1.0.1", "0.0.0.0", std::nullopt,
       "failed to bind tunnel probe socket to 0.0.0.0: the tunnel address is not known"},
      {2, "10.1.0.1", "::", std::nullopt,
       "failed to bind tunnel probe socket to ::: the tunnel address is not known"},
      // Gone from the machine.
      {2, "10.1.0.1", "10.9.9.9", std::nullopt,
       "failed to bind tunnel probe socket to 10.9.9.9: Cannot assign requested address"},
      {1, "10.1.0.99", "10.9.0.1", std::nullopt,
       "failed to bind internet probe socket to 10.1.0.99: Cannot assign requested address"},
      {1, "fd00:1::1", "10.9.0.1", Bound{"fd00:1::1", physical}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "transport " << c.transport << ", " << c.oot << ", " << c.tunnel);
    const InterfaceAddresses interfaces{make_address(c.oot), make_address(c.tunnel)};
    // A marker that must survive a successful bind: error is written only on failure.
    std::string error = "previous";
    const auto bound = bindInNamespace<boost::asio::ip::udp>(node, c.transport, interfaces, error);
    // Has to stop the case on a mismatch, since the branch below dereferences both optionals after
    // testing just one.
    ASSERT_EQ(bound.has_value(), c.bound.has_value()) << error;
    if (bound) {
      EXPECT_EQ(bound->local, c.bound->local);
      EXPECT_EQ(bound->device, c.bound->device);
      EXPECT_EQ(error, "previous");
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// The same rules hold for the other protocols: ICMP goes through transport 1 and TCP through
// transport 2.
TEST_F(BindProbeSocket, EveryProbeSocketKind) {
  const InterfaceAddresses interfaces{make_address("10.1.0.1"), make_address("10.9.0.1")};
  std::string error;
  const auto icmp = bindInNamespace<boost::asio::ip::icmp>(node, 1, interfaces, error);
  const auto tcp = bindInNamespace<boost::asio::ip::tcp>(node, 2, interfaces, error);
  ASSERT_TRUE(icmp.has_value()) << error;
  ASSERT_TRUE(tcp.has_value()) << error;
  EXPECT_EQ(icmp->local, "10.1.0.1");
  EXPECT_EQ(icmp->device, physical);
  EXPECT_EQ(tcp->local, "10.9.0.1");
}

}  // namespace
}  // namespace vesk::dem
