// The tunnel as the client session drives it through the library: a context, tunnel connect in
// the client's namespace, the library's tunnel loop on a thread of its own, the status getters
// while iperf3 crosses the tunnel, and the stop and disconnect. The client's link to the PoP is
// delayed, so the round-trip times have something to measure.
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "connect_test_util.h"
#include "tun-cmd-envelope.h"
#include "tunnel-connect.h"
#include "tunnel_lab.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-status.h"
#include "vesk-tunnel-api.h"

namespace {

using vesk::test::eventually;
using vesk::tunnel_test::ConnectRecord;

constexpr int kDelayMs = 10;  // each way between the client and the PoP

class LibraryTunnel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lib_.lab);
    create_context_args args{};
    args.user_data = &record_;
    ASSERT_TRUE(lib_.start(GetParam(), vesk::tunnel_test::recording_callbacks(), args, kDelayMs));
  }
  void TearDown() override { lib_.stop(); }

  // One iperf3 run from the client to the server behind the PoP, its JSON report.
  nlohmann::json iperf(const std::string& options) {
    if (!vesk::tunnel_test::start_iperf_server(lib_.server)) return {};
    std::string out;
    lib_.client.try_sh("timeout 20 iperf3 -c 10.98.0.2 -J " + options, &out);
    return nlohmann::json::parse(out, nullptr, false);
  }

  struct Snapshot {
    int rx_pkts, tx_pkts;
    uint64_t bio_rx, bio_tx;
  };
  Snapshot snapshot() const {
    return {vesk_get_rx_pkts(lib_.ctx), vesk_get_tx_pkts(lib_.ctx), vesk_get_bio_rx_bytes(lib_.ctx),
            vesk_get_bio_tx_bytes(lib_.ctx)};
  }

  // Keepalive commands through the worker pipe, as the library's senders post them; each answer
  // is one round-trip time.
  struct Answers {
    std::atomic<int> answered{0};
    static void done(uint32_t, bool timed_out, void* arg, const void*) {
      if (!timed_out) static_cast<Answers*>(arg)->answered++;
    }
  };
  void send_keepalives(int n, Answers* answers) {
    for (int i = 0; i < n; i++) {
      uint8_t message[64];
      size_t size = sizeof(message);
      const uint32_t corr = 900 + uint32_t(i);
      ASSERT_EQ(prepare_tun_cmd_v2(PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, 0, nullptr, 0,
                                   message, &size, corr),
                0);
      ASSERT_EQ(dispatch_tunnel_cmd_to_worker_thread(lib_.ctx, message, size,
                                                     PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive,
                                                     corr, 3, Answers::done, answers),
                0);
    }
  }

  ConnectRecord record_;
  vesk::tunnel_test::LibraryLab lib_{"lib"};
};

std::string transport_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Dtls" : "Tls";
}

// Each message of a 1000-byte datagram is one tunnel packet of 1036 bytes (IPv4, UDP, framing)
// and one packet on the wire; the getters count what the iperf3 runs carried, plus the few
// packets of iperf3's control connection.
TEST_P(LibraryTunnel, StatusGettersReportWhatTheTunnelCarried) {
  constexpr uint64_t kOverhead = 36;  // IPv4 and UDP headers, the tunnel message header
  constexpr int kControlPackets = 200;

  // The context's own request transport, which carried the registration, serves the PoP's
  // requests once the loop runs: the page shows the registration request.
  ASSERT_TRUE(lib_.pop.control("tdt request GET /vesklib/register_message.json 0"));
  ASSERT_TRUE(lib_.pop.saw("pop: tdt answer 1 status 200", std::chrono::seconds(10)))
      << lib_.pop.output();

  Snapshot before = snapshot();
  const nlohmann::json up = iperf("-u -b 8M -l 1000 -t 2");
  ASSERT_TRUE(up.contains("end")) << up.dump();
  Snapshot after = snapshot();
  const auto& sent = up["end"]["sum"];
  const int packets = sent["packets"].get<int>();
  const uint64_t bytes = sent["bytes"].get<uint64_t>();
  ASSERT_GT(packets, 1000);
  EXPECT_GE(after.tx_pkts - before.tx_pkts, packets);
  EXPECT_LE(after.tx_pkts - before.tx_pkts, packets + kControlPackets);
  EXPECT_GE(after.bio_tx - before.bio_tx, bytes + kOverhead * uint64_t(packets));
  // The channel adds its record header and tag to each message, little else.
  EXPECT_LE(after.bio_tx - before.bio_tx, (bytes + 100 * uint64_t(packets)) + 200000);

  before = snapshot();
  const nlohmann::json down = iperf("-u -b 8M -l 1000 -t 2 -R");
  ASSERT_TRUE(down.contains("end")) << down.dump();
  after = snapshot();
  const auto& received = down["end"]["sum"];
  // Between what reached iperf3 and what its server sent: a loaded machine may drop datagrams
  // behind the tunnel (the tun queue, iperf3's socket) after the getters counted them.
  const int arrived = received["packets"].get<int>() - received["lost_packets"].get<int>();
  ASSERT_GT(arrived, 1000);
  EXPECT_GE(after.rx_pkts - before.rx_pkts, arrived);
  EXPECT_LE(after.rx_pkts - before.rx_pkts, received["packets"].get<int>() + kControlPackets);
  EXPECT_GE(after.bio_rx - before.bio_rx, uint64_t(arrived) * (1000 + kOverhead));

  // Round-trip times of the commands the tunnel answered, next to what TCP measured on the
  // same path (the PoP forwards at once; the delay is on the client's link).
  Answers answers;
  send_keepalives(5, &answers);
  ASSERT_TRUE(eventually([&] { return answers.answered == 5; }, std::chrono::seconds(5)));
  uint32_t count = 0, min = 0, max = 0, avg = 0, last = 0;
  EXPECT_EQ(vesk_get_rtt(lib_.ctx, &count, &min, &max, &avg, &last), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_GE(min, uint32_t(2 * kDelayMs) - vesk::lab::kWireDelaySlackMs);
  EXPECT_LT(max, uint32_t(2 * kDelayMs + 100));
  EXPECT_TRUE(min <= avg && avg <= max && min <= last && last <= max);
  const nlohmann::json tcp = iperf("-b 2M -t 2");
  ASSERT_TRUE(tcp.contains("end")) << tcp.dump();
  const double tcp_min_rtt_ms = tcp["end"]["streams"][0]["sender"]["min_rtt"].get<double>() / 1000;
  // TCP's own minimum can only be later (its segments queue behind each other and the acks may
  // wait); the commands' minimum is never much above it. The five commands leave together, so
  // one stall of a loaded machine delays them all: the margin allows for that, not for a
  // timer's slice or a wrong unit.
  EXPECT_LE(double(min), tcp_min_rtt_ms + 30.0);

  counters_t counters{};
  vesk_get_counters(lib_.ctx, &counters);
  EXPECT_EQ(counters.COUNTER_ERR_SSL_WRITE, 0u);
  EXPECT_EQ(counters.COUNTER_ERR_SSL_READ, 0u);
  EXPECT_EQ(counters.COUNTER_ERR_UNKNOWN_TUN_CMD_V2, 0u);
  EXPECT_NEAR(double(vesk_get_last_read_sec(lib_.ctx)), double(time(nullptr)), 5.0);
  EXPECT_GT(vesk_get_tunnel_socket(lib_.ctx), 0);
  EXPECT_GE(lib_.ctx->max_fd, vesk_get_tunnel_socket(lib_.ctx));

  // The user's stop ends the library's loop at once; disconnect leaves the tunnel closed.
  vesk::test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk_stop(lib_.ctx), 0);
  lib_.loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(lib_.loop_result, ERR_USER_INTERRUPTED);
  EXPECT_EQ(record_.disconnect_error, -ERR_USER_INTERRUPTED);
  EXPECT_FALSE(lib_.reconnect);
  EXPECT_EQ(vesk_get_state(lib_.ctx), STATE_DISCONNECTED);
  EXPECT_NE(vesk_get_session_end_time(lib_.ctx), 0);
  EXPECT_TRUE(log.contains("============= session ended ============="));
  EXPECT_TRUE(log.contains("Tunnel disconnect error code is ERR_USER_INTERRUPTED"));
  vesk_lib_disconnect(lib_.ctx);
  EXPECT_EQ(lib_.ctx->tunnel.ssl->getSocket(), -1);
}

INSTANTIATE_TEST_SUITE_P(Transports, LibraryTunnel, ::testing::Bool(), transport_name);

}  // namespace
