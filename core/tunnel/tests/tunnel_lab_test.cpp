// The tunnel against the test PoP, in namespaces, with the client writing to a real tun.
#include "tunnel_lab.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "ScopeGuard.h"
#include "bypass-report.h"
#include "dtls_commands_v2.pb-c.h"
#include "tun-writer.h"
#include "tunnel-cmd.h"
#include "vesk-errors.h"

using vesk::test::eventually;
using vesk::tunnel_test::on_loop;
using vesk::tunnel_test::TunnelLab;

namespace {

bool start_iperf_server(TunnelLab& lab) { return vesk::tunnel_test::start_iperf_server(lab.server_ns()); }

class TunnelLabTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    lab_ = std::make_unique<TunnelLab>(GetParam(), pop_args_);
    ASSERT_TRUE(lab_->ok());
    ASSERT_TRUE(lab_->start());
  }
  std::string pop_args_;
  std::unique_ptr<TunnelLab> lab_;
};

std::string transport_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Dtls" : "Tls";
}

TEST_P(TunnelLabTest, IpTrafficCrossesBothWaysAndStopEndsTheLoop) {
  TunnelLab& lab = *lab_;
  EXPECT_TRUE(lab.pop_saw("pop: hello extension ff07 7665736b2d746573")) << lab.pop_output();
  if (!GetParam()) {
    EXPECT_TRUE(lab.pop_saw("pop: alpn u8omg-1"));
  }
  std::string out;
  EXPECT_EQ(lab.client_ns().try_sh("ping -c 3 -i 0.2 -W 2 10.98.0.2", &out), 0) << out;
  EXPECT_EQ(lab.server_ns().try_sh("ping -c 3 -i 0.2 -W 2 10.200.0.2", &out), 0) << out;
  // A TCP transfer each way (iperf3 server behind the PoP, one test each).
  ASSERT_TRUE(start_iperf_server(lab));
  EXPECT_EQ(lab.client_ns().try_sh("timeout 10 iperf3 -c 10.98.0.2 -n 2M", &out), 0) << out;
  ASSERT_TRUE(start_iperf_server(lab));
  EXPECT_EQ(lab.client_ns().try_sh("timeout 10 iperf3 -c 10.98.0.2 -n 2M -R", &out), 0) << out;

  // The stop wakes the loop's wait at once: far less than its 2-second bound.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(lab.recorded.disconnected_error, -ERR_USER_INTERRUPTED);
  EXPECT_EQ(lab.link.state, STATE_DISCONNECTED);
  EXPECT_GT(lab.link.counters.tx_pkts, 100u);
  EXPECT_GT(lab.link.counters.rx_pkts, 100u);
}

struct Completion {
  std::atomic<int> calls{0};
  std::atomic<bool> timed_out{false};
  static void cb(uint32_t, bool timed_out, void* arg, const void*) {
    auto* c = static_cast<Completion*>(arg);
    c->timed_out = timed_out;
    c->calls++;
  }
};

// Posts a command the client sends, as the library's senders do through the worker pipe.
bool post_command(int pipe_write, int id, uint32_t corr, uint16_t timeout, Completion* done) {
  uint8_t message[64];
  size_t size = sizeof(message);
  if (prepare_tun_cmd_v2(id, TUN_CMD_REQUEST, nullptr, 0, message, &size, corr) != 0) return false;
  tunnel_cmd_msg h{};
  h.correlation_id = corr;
  h.command_id = id;
  h.packed_length = uint32_t(size);
  h.response_timeout_sec = timeout;
  h.completion = Completion::cb;
  h.completion_arg = done;
  return worker_pipe_write_tunnel_cmd(pipe_write, h, message) == 0;
}

TEST_P(TunnelLabTest, CommandsAreAnsweredAndReachTheCallbacks) {
  TunnelLab& lab = *lab_;
  // An interrupted wait with no stop requested is waited again, not taken for a stop.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: the wait returns EINTR
  vesk::test::LogCapture log;
  EXPECT_TRUE(eventually([&] {
    lab.signal_loop_thread(SIGUSR1);
    return log.contains("Poll/select interrupted by a signal, waiting again");
  }));
  const struct {
    const char* request;
    const char* answer;
  } answered[] = {
      {"echo 77 100", "pop: client response id=0 corr=77 payload=100\n"},
      // The largest payload the framing carries still gets its answer.
      {"echo 78 8000", "pop: client response id=0 corr=78 payload=8000\n"},
      {"echo-empty 79", "pop: client response id=0 corr=79 payload=0\n"},
      {"pmtud 80 1400 1300", "pop: client response id=15 corr=80 mtu=1400\n"},
  };
  for (const auto& a : answered) {
    ASSERT_TRUE(lab.control(a.request));
    EXPECT_TRUE(lab.pop_saw(a.answer)) << a.request;
  }
  // Refused (no padding), unknown and unsupported requests: logged and counted, tunnel on.
  ASSERT_TRUE(lab.control("pmtud 81 1400 -1"));
  ASSERT_TRUE(lab.control("command 23 0 82"));
  ASSERT_TRUE(lab.control("command 40 0 83"));
  ASSERT_TRUE(lab.control("command 3 0 84"));
  ASSERT_TRUE(lab.control("command 5 1 85"));  // a response nobody waits for
  // The PoP's answer to a bypass report is handled, not unknown, even when nothing waits.
  ASSERT_TRUE(lab.control("command 25 1 87"));
  ASSERT_TRUE(lab.control("message 251 10"));
  ASSERT_TRUE(lab.control("echo 86 5"));
  EXPECT_TRUE(lab.pop_saw("pop: client response id=0 corr=86 payload=5\n"));
  EXPECT_EQ(lab.pop_output().find("corr=81"), std::string::npos);

  // The client's own commands: the PoP answers each with its command id and correlation id,
  // and the answer completes it.
  Completion keepalive, bypass;
  ASSERT_TRUE(post_command(lab.pipe_write(), PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, 4242, 5,
                           &keepalive));
  ASSERT_TRUE(post_command(lab.pipe_write(),
                           PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass, 4343, 5,
                           &bypass));
  EXPECT_TRUE(lab.pop_saw("pop: client request id=11 corr=4242"));
  EXPECT_TRUE(lab.pop_saw("pop: client request id=25 corr=4343"));
  EXPECT_TRUE(eventually([&] { return keepalive.calls == 1 && bypass.calls == 1; }));
  EXPECT_FALSE(keepalive.timed_out);
  EXPECT_FALSE(bypass.timed_out);

  ASSERT_TRUE(lab.control("config-update 1"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(lab.recorded.mutex);
    return !lab.recorded.confs.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(lab.recorded.mutex);
    EXPECT_TRUE(lab.recorded.conf_enabled[0]);
    EXPECT_NE(lab.recorded.confs[0].find("\"enabled\" : true"), std::string::npos);
    EXPECT_NE(lab.recorded.confs[0].find("________________"), std::string::npos);
    EXPECT_EQ(lab.recorded.confs[0].find("seed-secret"), std::string::npos);
  }
  ASSERT_TRUE(lab.control("disconnect 4"));
  ASSERT_TRUE(lab.control("reconnect"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(lab.recorded.mutex);
    return lab.recorded.expired_codes.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(lab.recorded.mutex);
    EXPECT_EQ(lab.recorded.expired_codes[0], ERR_UNKNOWN);
    EXPECT_EQ(lab.recorded.expired_codes[1], ERR_RECONNECT_RECEIVED);
  }
  EXPECT_TRUE(lab.recorded.has_report("disconnect_reason=EDGEBOX_UNASSIGNED"));
  EXPECT_TRUE(lab.recorded.has_report("reconnect requested by pop"));
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
  tun_cmd_clear_pending(&lab.link);  // nothing may complete into this test's locals later
  EXPECT_EQ(lab.link.counters.info.COUNTER_ERR_UNKNOWN_TUN_CMD_V2, 2u);
  EXPECT_EQ(lab.link.counters.info.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2, 2u);
  EXPECT_TRUE(lab.link.always_on_linux);
  EXPECT_EQ(lab.link.worker_id, -1);
}

TEST_P(TunnelLabTest, CorruptMessageEndsAStreamButNotDatagrams) {
  TunnelLab& lab = *lab_;
  ASSERT_TRUE(lab.control("corrupt"));
  if (GetParam()) {
    ASSERT_TRUE(lab.control("echo 90 10"));
    EXPECT_TRUE(lab.pop_saw("pop: client response id=0 corr=90 payload=10\n"));
    EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
  } else {
    EXPECT_EQ(lab.wait_loop_end(std::chrono::seconds(3)), ERR_SSL);
    EXPECT_TRUE(lab.recorded.has_report("tcp_corrupt_message_aborting"));
    EXPECT_EQ(lab.recorded.disconnected_error, -ERR_SSL);
  }
}

TEST_P(TunnelLabTest, PopEndingTheSessionEndsTheLoop) {
  TunnelLab& lab = *lab_;
  if (GetParam()) {
    ASSERT_TRUE(lab.control("dtls-reset"));
    EXPECT_EQ(lab.wait_loop_end(std::chrono::seconds(3)), ERR_DTLS_RESET);
    EXPECT_TRUE(lab.recorded.has_report("dtls_reset_by_peer"));
  } else {
    ASSERT_TRUE(lab.control("close"));
    EXPECT_NE(lab.wait_loop_end(std::chrono::seconds(3)), -1);
  }
}

TEST_P(TunnelLabTest, DuplicatedAndLostDatagramsDoNotHurt) {
  TunnelLab& lab = *lab_;
  ASSERT_TRUE(lab.control("duplicate on"));
  ASSERT_TRUE(lab.control("loss 20"));
  std::string out;
  lab.client_ns().try_sh("ping -c 20 -i 0.05 -W 1 10.98.0.2", &out);
  EXPECT_NE(out.find(" received"), std::string::npos) << out;
  EXPECT_EQ(out.find(" 0 received"), std::string::npos) << out;
  ASSERT_TRUE(lab.control("loss 0"));
  ASSERT_TRUE(lab.control("duplicate off"));
  EXPECT_EQ(lab.client_ns().try_sh("ping -c 2 -i 0.2 -W 2 10.98.0.2", &out), 0) << out;
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
}

// `count` UDP datagrams of `size` bytes from a namespace to `to` (port 9), as fast as it sends.
void send_burst(const vesk::lab::Node& from, const char* to, int count, size_t size) {
  from.run([&] {
    vesk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, to, &target.sin_addr);
    const std::string payload(size, 'b');
    for (int i = 0; i < count; i++) {
      sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof(target));
    }
  });
}

// The received count of ping's summary ("N received"), or -1.
int pings_received(const std::string& out) {
  const size_t at = out.find(" received");
  if (at == std::string::npos) return -1;
  size_t start = out.rfind(' ', at - 1);
  return std::atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// The host's packet filter refuses a tenth of what the client sends to the PoP (sendmmsg then
// says EPERM). Over DTLS a refused datagram is a lost one: the tunnel stays up, every refused
// datagram (one alone, or a whole segmented run) is counted as a dropped write, and the
// traffic goes on. Over TLS the stream itself resends what the filter kept back: nothing is
// dropped and every ping comes back.
TEST_P(TunnelLabTest, DatagramsTheHostRefusesAreDroppedAndTheTunnelStays) {
  TunnelLab& lab = *lab_;
  const bool dtls = GetParam();
  const std::string proto = dtls ? "udp" : "tcp";
  const std::string drop_a_tenth =
      "nft add table ip vesk_refuse && nft 'add chain ip vesk_refuse out { type filter hook "
      "output priority 0; }' && nft add rule ip vesk_refuse out ip daddr 10.99.0.2 meta "
      "l4proto " +
      proto + " numgen random mod 10 0 drop";
  ASSERT_EQ(lab.client_ns().try_sh(drop_a_tenth), 0);
  std::string out;
  lab.client_ns().try_sh("ping -c 200 -i 0.01 -W 2 -q 10.98.0.2", &out);
  const int received = pings_received(out);
  // A burst that leaves in segmented runs, some of which the filter refuses whole.
  send_burst(lab.client_ns(), "10.98.0.2", 300, 1000);
  uint32_t drops = 0;
  uint64_t refused = 0;
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(on_loop(lab, [&] {
      drops = lab.link.counters.counter_packet_drop;
      refused = lab.channel().datagramCounts().datagrams_dropped;
    }));
    return !dtls || refused >= drops;
  }));
  if (dtls) {
    EXPECT_GT(received, 100) << out;
    EXPECT_LT(received, 200) << out;
    EXPECT_GT(drops, 0u);
    // Each datagram the host refused, and nothing else, counted as a dropped write.
    EXPECT_EQ(uint64_t(drops), refused);
  } else {
    EXPECT_GE(received, 190) << out;
    EXPECT_EQ(drops, 0u);
  }
  ASSERT_EQ(lab.client_ns().try_sh("nft delete table ip vesk_refuse"), 0);
  EXPECT_EQ(lab.client_ns().try_sh("ping -c 3 -i 0.2 -W 2 10.98.0.2", &out), 0) << out;
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
  EXPECT_EQ(lab.recorded.count_reports("send_local_msg_failed_"), 0);
}

// The client application's address behind the tunnel, at `port`.
sockaddr_in app_address(uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, "10.200.0.2", &at.sin_addr);
  return at;
}

// A receiver of datagrams there, in the client's namespace, with room for a long burst.
vesk::UniqueFd app_receiver(TunnelLab& lab, uint16_t port) {
  vesk::UniqueFd receiver;
  lab.client_ns().run([&] {
    receiver.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    int big = 16 << 20;
    setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    const sockaddr_in at = app_address(port);
    EXPECT_EQ(bind(receiver.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
  });
  return receiver;
}

// Datagram i of the stream below: its index and its size in its first bytes.
std::string numbered(int index, size_t size) {
  std::string d(size, char('a' + index % 26));
  const std::string tag = std::to_string(index) + "/" + std::to_string(size) + ":";
  std::memcpy(d.data(), tag.data(), std::min(tag.size(), size));
  return d;
}

// What the PoP sends moves through the client's receive path (runs coalesced by the kernel
// and cut back into their datagrams over DTLS, several records per socket read over TLS) and
// its tun writer: every packet that reaches the application is one the server sent, whole
// (none merged with another or cut), in the order sent, and the writer wrote them all, the
// loop itself at the ends of its drains.
// merged: the PoP sends runs of equal datagrams together (its default).
void expect_packets_whole_and_in_order(TunnelLab& lab, bool dtls, bool merged) {
  std::vector<size_t> sizes;
  for (int run = 0; run < 30; run++) {
    for (int i = 0; i < 60; i++) sizes.push_back(1300);
    sizes.push_back(size_t(100 + 37 * run));  // ends a run
    for (int i = 0; i < 20; i++) sizes.push_back(size_t(200 + 40 * i));
  }
  std::vector<std::string> sent;
  for (size_t i = 0; i < sizes.size(); i++) sent.push_back(numbered(int(i), sizes[i]));
  vesk::UniqueFd receiver = app_receiver(lab, 9100);
  lab.server_ns().run([&] {
    vesk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to = app_address(9100);
    // Bursts the PoP takes from its tun in a pass or two, so its runs form, at a pace its
    // tun queue holds.
    for (size_t i = 0; i < sent.size(); i++) {
      sendto(fd.get(), sent[i].data(), sent[i].size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
      if (i % 81 == 80) usleep(2000);
    }
  });
  // Read until all came, or nothing more for half a second.
  std::vector<std::string> got;
  char buf[2048];
  auto last = std::chrono::steady_clock::now();
  eventually([&] {
    for (ssize_t n; (n = recv(receiver.get(), buf, sizeof(buf), 0)) >= 0;) {
      got.emplace_back(buf, size_t(n));
      last = std::chrono::steady_clock::now();
    }
    return got.size() == sent.size() ||
           std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500);
  });
  // UDP may lose a few on the way; none may be changed, cut, joined or moved.
  EXPECT_GE(got.size(), sent.size() * 9 / 10);
  size_t next = 0;
  for (const std::string& d : got) {
    const int index = std::atoi(d.c_str());
    ASSERT_GE(size_t(index), next) << "out of order: " << index << " after " << next;
    ASSERT_LT(size_t(index), sent.size());
    ASSERT_EQ(d, sent[size_t(index)]) << "datagram " << index << " changed";
    next = size_t(index) + 1;
  }
  uint64_t written = 0;
  uint64_t written_here = 0;
  uint64_t coalesced = 0;
  dtls_opener_counts opened{};
  bool reads_tls = false;
  ASSERT_TRUE(on_loop(lab, [&] {
    if (lab.link.tun_writer != nullptr) {
      written = lab.link.tun_writer->written();
      written_here = lab.link.tun_writer->written_here();
    }
    coalesced = lab.channel().datagramCounts().coalesced_runs;
    opened = lab.channel().openerCounts();
    reads_tls = lab.channel().readsTlsRecords();
  }));
  EXPECT_GE(written, uint64_t(got.size()));
  EXPECT_GT(written_here, 0u);
  // Over DTLS the PoP's runs of equal datagrams came in coalesced when it sent them together,
  // and the client opened every record itself, none refused.
  if (dtls) {
    if (merged) {
      EXPECT_GT(coalesced, 0u);
    }
    EXPECT_GE(opened.opened, uint64_t(got.size()));
    EXPECT_EQ(opened.replayed + opened.not_authentic + opened.malformed, 0u);
  } else {
    // Over TLS the client read the stream itself after the handshake.
    EXPECT_TRUE(reads_tls);
  }
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
}

TEST_P(TunnelLabTest, PacketsFromThePopArriveWholeAndInOrder) {
  expect_packets_whole_and_in_order(*lab_, GetParam(), true);
}

// The same from the PoP the benchmark's like-for-like rows run: every packet sent alone, each
// datagram or record written by a sending thread of its own.
class TunnelLabSendingThreadTest : public TunnelLabTest {
 protected:
  void SetUp() override {
    pop_args_ = "--merge off --send-thread on";
    TunnelLabTest::SetUp();
  }
};

TEST_P(TunnelLabSendingThreadTest, PacketsArriveWholeAndInOrder) {
  ASSERT_TRUE(lab_->pop_saw("pop: sending thread on"));
  expect_packets_whole_and_in_order(*lab_, GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelLabSendingThreadTest, ::testing::Values(true, false),
                         transport_name);

INSTANTIATE_TEST_SUITE_P(Transports, TunnelLabTest, ::testing::Values(true, false), transport_name);

// A sanitized build's client and PoP move the stream far below the rate that counts as busy.
#if defined(VESK_SANITIZE_ADDRESS) || defined(VESK_SANITIZE_THREAD)
constexpr bool kFullSpeedBuild = false;
#else
constexpr bool kFullSpeedBuild = true;
#endif

// The PoP's side sends the client application `count` datagrams of 1300 bytes, at a pace the
// PoP's tun queue holds, or fewer once *stop is set; then `last`, unless it is empty.
void pop_burst(TunnelLab& lab, uint16_t port, int count, const std::atomic<bool>* stop = nullptr,
               const std::string& last = "") {
  lab.server_ns().run([&] {
    vesk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to = app_address(port);
    auto send = [&](const std::string& d) {
      sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    };
    const std::string data(1300, 'd');
    for (int i = 0; i < count && (stop == nullptr || !*stop); i++) {
      send(data);
      if (i % 100 == 99) usleep(500);
    }
    if (!last.empty()) send(last);
  });
}

// A TLS tunnel to the PoP that moves every packet alone from a sending thread, fast enough for
// a download to count as busy.
class TunnelLabStreamBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    lab_ = std::make_unique<TunnelLab>(false, "--merge off --send-thread on");
    ASSERT_TRUE(lab_->ok());
    ASSERT_TRUE(lab_->start());
  }
  std::unique_ptr<TunnelLab> lab_;
};

// Over TLS a download's stream is read in batches of records while the PoP keeps it busy, and
// what comes below a batch still arrives at once: the packet that ends a burst is read when the
// batch's bound passes, and the batching ends once the stream is quiet.
TEST_F(TunnelLabStreamBatch, ABusyStreamIsReadInBatchesAndItsLastPacketArrivesAtOnce) {
  TunnelLab& lab = *lab_;
  vesk::UniqueFd receiver = app_receiver(lab, 9101);
  char buf[2048];
  for (int burst = 0; burst < 3; burst++) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const std::string last = "the last of burst " + std::to_string(burst);
    pop_burst(lab, 9101, 4000, nullptr, last);
    // The burst's last packet, small and alone behind it, comes: the loop does not wait for a
    // batch that never fills (without the bound's read it never would).
    bool came = false;
    ASSERT_TRUE(eventually(
        [&] {
          for (ssize_t n; (n = recv(receiver.get(), buf, sizeof(buf), 0)) >= 0;) {
            if (std::string(buf, size_t(n)) == last) came = true;
          }
          return came;
        },
        std::chrono::seconds(10)));
    uint32_t batches = 0;
    int low_water = -1;
    ASSERT_TRUE(eventually([&] {
      EXPECT_TRUE(on_loop(lab, [&] {
        batches = lab.link.stream_batches;
        low_water = lab.link.stream_low_water;
      }));
      return low_water == 0;
    })) << "the batching did not end on a quiet stream";
    if (kFullSpeedBuild) {
      EXPECT_GE(batches, uint32_t(burst + 1)) << "the busy stream was not read in batches";
    }
  }
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
}

// While a download's wake-ups are gathered the tun device is read with each batch: what the
// client's applications send meanwhile leaves at once, whole and in order, not when the
// download ends.
TEST_F(TunnelLabStreamBatch, WhatTheClientSendsDuringABatchedDownloadLeavesAtOnce) {
  TunnelLab& lab = *lab_;
  vesk::UniqueFd download_receiver = app_receiver(lab, 9102);  // takes the download in
  vesk::UniqueFd pop_side;
  sockaddr_in pop_side_at{};
  lab.server_ns().run([&] {
    pop_side.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    pop_side_at.sin_family = AF_INET;
    pop_side_at.sin_port = htons(9103);
    inet_pton(AF_INET, "10.98.0.2", &pop_side_at.sin_addr);
    EXPECT_EQ(bind(pop_side.get(), reinterpret_cast<const sockaddr*>(&pop_side_at),
                   sizeof(pop_side_at)),
              0);
  });
  vesk::UniqueFd sender;
  lab.client_ns().run([&] { sender.reset(socket(AF_INET, SOCK_DGRAM, 0)); });

  // A download of at most 400,000 datagrams (some seconds), until the client's flow came.
  std::atomic<bool> came{false};
  std::thread download([&] { pop_burst(lab, 9102, 400000, &came); });
  ScopeGuard end_download([&] {
    came = true;
    download.join();
  });
  if (kFullSpeedBuild) {
    int low_water = 0;
    ASSERT_TRUE(eventually([&] {
      EXPECT_TRUE(on_loop(lab, [&] { low_water = lab.link.stream_low_water; }));
      return low_water > 0;
    })) << "the download was not read in batches";
  }
  constexpr int kFlow = 100;
  const auto sent_at = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlow; i++) {
    const std::string d = numbered(i, 200);
    sendto(sender.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&pop_side_at),
           sizeof(pop_side_at));
  }
  int next = 0;
  char buf[2048];
  EXPECT_TRUE(eventually([&] {
    for (ssize_t n; next < kFlow && (n = recv(pop_side.get(), buf, sizeof(buf), 0)) >= 0;) {
      EXPECT_EQ(std::string(buf, size_t(n)), numbered(next, 200));
      next++;
    }
    return next == kFlow;
  })) << next << " of " << kFlow << " came";
  const auto took = std::chrono::steady_clock::now() - sent_at;
  EXPECT_LT(took, std::chrono::seconds(1)) << "the client's flow waited for the download";
  came = true;
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
}

// The PoP's count of packets it took from its tun for the client.
uint64_t pop_tx_data(TunnelLab& lab) {
  if (!lab.control("stats")) return 0;
  const std::string out = lab.pop_output();
  const size_t at = out.rfind("tx_data=");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 8));
}

// Over DTLS a burst moves in batches both ways: the packets a pass takes from the tun leave in
// a few sendmmsg calls, and what the PoP sent while the loop was busy is drained with a few
// recvmmsg calls, every datagram counted, none refused.
TEST(TunnelLabBatch, BurstsMoveInFewSocketCallsEachWay) {
  VESK_NEED_ROOT();
  TunnelLab lab(true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.start());
  constexpr int kBurst = 300;
  vesk_datagram_batch_counts before{};
  vesk_datagram_batch_counts after{};
  auto counts = [&] { return lab.channel().datagramCounts(); };
  // Out: the burst waits in the client's tun while the loop is busy, then one pass takes it.
  ASSERT_TRUE(on_loop(lab, [&] {
    before = counts();
    send_burst(lab.client_ns(), "10.98.0.2", kBurst, 1000);
  }));
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(on_loop(lab, [&] { after = counts(); }));
    return after.datagrams_sent - before.datagrams_sent >= uint64_t(kBurst);
  }));
  EXPECT_LE(after.send_calls - before.send_calls, uint64_t(kBurst / 10));
  EXPECT_EQ(after.datagrams_dropped, 0u);

  // In: the PoP sends the burst while the loop is busy; the loop then drains its socket.
  const uint64_t pop_before = pop_tx_data(lab);
  ASSERT_TRUE(on_loop(lab, [&] {
    before = counts();
    send_burst(lab.server_ns(), "10.200.0.2", kBurst, 1000);
    eventually([&] { return pop_tx_data(lab) >= pop_before + kBurst; });
  }));
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(on_loop(lab, [&] { after = counts(); }));
    // The PoP's sends and the kernel may lose a few; the calls count against what came.
    return after.datagrams_received - before.datagrams_received >= uint64_t(kBurst * 9 / 10);
  }));
  EXPECT_LE(after.receive_calls - before.receive_calls, uint64_t(kBurst / 10));
}

TEST(TunnelLabBypass, ReportsWaitForAuthenticationThenReachThePop) {
  VESK_NEED_ROOT();
  TunnelLab lab(true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.start());
  vesk::test::TempDir work;
  lab.link.work_folder_path = work.path();
  lab.link.account_id = 7;
  lab.link.user_id = 9;
  bypass_report report;
  report.bypass_timestamp = 1700000000;
  report.bypass_method = 1;
  report.bypass_duration_sec = 600;
  std::snprintf(report.bypass_reason, sizeof(report.bypass_reason), "%s", "offsite visit");
  EXPECT_EQ(vesk_report_always_on_bypass_ex(&lab.link, &report, false), 0);
  EXPECT_NE(vesk::test::read_file(work.file("bypass-7-9.json")).find("offsite visit"),
            std::string::npos);
  lab.link.state = STATE_AUTHENTICATED;  // what entering the authenticated state does
  vesk::test::LogCapture log;
  EXPECT_EQ(check_and_send_bypass_report_pending(&lab.link), 1);
  EXPECT_TRUE(lab.pop_saw("pop: client request id=25"));
  // The PoP's answer completes the command as delivered: nothing goes back to the file.
  EXPECT_TRUE(eventually([&] { return log.contains("broadcast bypass report is sent!"); }));
  EXPECT_EQ(lab.stop_loop(), ERR_USER_INTERRUPTED);
  EXPECT_TRUE(lab.link.pending_cmds.empty());
  EXPECT_EQ(access(work.file("bypass-7-9.json").c_str(), F_OK), -1);
}

// Only the datagram transport: the liveness keepalive is the same over both.
TEST(TunnelLabSilence, SilentPopEndsTheTunnelAfterTheKeepaliveRetries) {
  VESK_NEED_ROOT();
  TunnelLab lab(true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.start());
  ASSERT_TRUE(lab.control("silence on"));
  auto start = std::chrono::steady_clock::now();
  // About 4 s of silence start the keepalive, then 6 tries of 1 s each: real time-outs, with
  // room above for a loaded machine.
  EXPECT_EQ(lab.wait_loop_end(std::chrono::seconds(25)), ERR_SERVER_NOT_RESPONDING);
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::seconds(9));
  EXPECT_LT(spent, std::chrono::seconds(18));
  // Each try (the lab's session sends a keepalive command) reached the PoP, and there were
  // exactly the configured six.
  EXPECT_EQ(lab.pop_lines("pop: silenced request id=11"), 6) << lab.pop_output();
  EXPECT_EQ(lab.recorded.count_reports("keepalive_retry_"), 5);
  for (int i = 2; i <= 6; i++) {
    EXPECT_TRUE(
        lab.recorded.has_report("keepalive_retry_" + std::to_string(i) + "_of_6_no_response"));
  }
  EXPECT_EQ(lab.recorded.count_reports("keepalive_exhausted_6_tries_"), 1);
  EXPECT_TRUE(lab.recorded.has_report("server_not_responding_keepalive_exhausted"));
  EXPECT_EQ(lab.recorded.disconnected_error, -ERR_SERVER_NOT_RESPONDING);
}

}  // namespace
