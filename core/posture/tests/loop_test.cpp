// Periodic posture under the tunnel engine's own loop, run on a thread of its own as a
// tunnel runs it: a datagram socket pair stands in for the tun device and a channel that takes
// every write for the PoP. While the client's collection is held up, packets written to the
// device keep reaching the channel at once; the report then goes out on the loop's thread.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "GPValueParser.h"
#include "fake_channel.h"
#include "posture-thread.h"
#include "reporting_fixture.h"
#include "vesk-config.h"
#include "vesk-worker-pipe.h"

namespace {

using namespace reporting_test;
using namespace std::chrono_literals;
using vesk::test::eventually;

// Takes every write (a data message for each packet from the device) and never has anything
// to read.
class SinkChannel final : public FakeChannel {
 public:
  SinkChannel() : FakeChannel(0) {}
  std::atomic<long> writes{0};
  const char* name() const override { return "sink"; }
  int write(const void*, int length, long* wire, int* ssl_error) override {
    writes++;
    if (wire) *wire = length;
    if (ssl_error) *ssl_error = 0;
    return length;
  }
  int read(void*, int, long* wire, int* ssl_error) override {
    if (wire) *wire = 0;
    *ssl_error = SSL_READ_ERR_WANT_READ;
    return -1;
  }
};

std::unique_ptr<VeskConfig> configuration(int interval) {
  const std::string text =
      "{\"dev_posture_periodic_report_secs\": " + std::to_string(interval) +
      ", \"posture_products_bitmask\": 7, \"account_configuration\": "
      "{\"posture_config_version\": 7, \"posture_products_bitmask\": 7}}";
  return std::make_unique<VeskConfig>(
      text, "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
}

TEST(PostureOnTheLoop, SlowCollectionDoesNotHoldUpPacketsAndTheLoopSendsTheReport) {
  record_transport();
  CacheDir dir;
  ContextPtr ctx = make_context(recording_callbacks());
  ASSERT_TRUE(ctx);
  ctx->tunnel.state = STATE_AUTHENTICATED;
  ctx->posture.production = true;
  ctx->cb.get_posture_data_ex = posture_data_cb;
  seen().posture_data = packed_report(7);
  seen().block_posture_data = true;

  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  vesk::UniqueFd tun(fds[0]);
  vesk::UniqueFd device(fds[1]);  // the kernel's side of the tun device
  SinkChannel channel;
  tunnel_link& link = ctx->tunnel;
  link.ssl = &channel;
  link.local_tunnel_fd = tun.get();
  link.session.send_keepalive_request = [](void*) {};

  // A forced run: the chain's first firing comes a second after the configuration.
  set_force_periodic_posture(ctx.get(), true);
  vesk_device_posture_apply_configuration(ctx.get(), configuration(60).get());

  std::thread::id loop_thread;
  int loop_result = -1;
  std::thread loop([&] {
    loop_thread = std::this_thread::get_id();
    bool reconnect = false;
    loop_result = tunnel_loop(&link, &reconnect);
  });
  struct Stop {
    tunnel_link& link;
    VeskContext* ctx;
    std::thread& loop;
    ~Stop() {
      release_posture_data();
      if (loop.joinable()) {
        link.is_interrupted.set();
        worker_pipe_write_local(ctx->pipe.write_fd.get(), LOCAL_MSG_STOP, 0, nullptr);
        loop.join();
      }
      link.ssl = nullptr;
      link.local_tunnel_fd = 0;
      join_device_posture_thread();
    }
  } stop{link, ctx.get(), loop};

  ASSERT_TRUE(eventually([] { return seen().in_posture_data.load(); }, 5s));

  // Each packet crosses the loop while the collection is held; the slowest one is measured.
  char packet[200] = {0x45};
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 50; ++i) {
    const long before = channel.writes.load();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(device.get(), packet, sizeof(packet)), ssize_t(sizeof(packet)));
    ASSERT_TRUE(eventually([&] { return channel.writes.load() > before; }, 2s)) << "packet " << i;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_TRUE(seen().in_posture_data.load());
  const auto slowest_us = std::chrono::duration_cast<std::chrono::microseconds>(slowest).count();
  RecordProperty("slowest_packet_us", static_cast<int>(slowest_us));
  std::printf("slowest packet through the loop during the collection: %lld us\n",
              static_cast<long long>(slowest_us));
  EXPECT_LT(slowest, 250ms);
  EXPECT_EQ(seen().sent(), 0u);

  // Let go, the run hands its report to the loop, whose thread sends it.
  release_posture_data();
  ASSERT_TRUE(eventually([] { return seen().sent() == 1; }, 5s));
  EXPECT_EQ(seen().last_sender(), loop_thread);
  EXPECT_NE(decode_report(seen().last_sent()).find("Example Antivirus"), std::string::npos);
  EXPECT_FALSE(get_force_periodic_posture(ctx.get()));
}

}  // namespace
