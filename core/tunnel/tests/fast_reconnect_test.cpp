// The fast-reconnect decisions that read the previous tunnel: back to the same worker (multi
// tunnel) and before a tunnel creation. The clock is the test's.
#include <chrono>

#include "connect_test_util.h"
#include "platform/posix/vesk_os_thread.h"
#include "tunnel-connect.h"
#include "tunnel-timers.h"
#include "vesk-tunnel-api.h"

namespace {

using vesk::tunnel_test::ConnectRecord;

class FastReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = vesk::tunnel_test::make_test_context(&record_);
    ctx_->tunnel.fast_reconnection_type = FR_MULTI_TUNNEL;
    ctx_->tunnel.worker_id = 3;
    read_ago(10);
    previous_ = {};
    previous_.worker_id = 3;
    previous_.transport_layer = 0;
  }
  void TearDown() override { tunnel_set_connect_hooks(nullptr); }
  void read_ago(int64_t seconds) {
    ctx_->tunnel.last_read_sec = int64_t(monotonic_seconds()) - seconds;
  }

  vesk::test::ManualClock clock_;
  ConnectRecord record_;
  std::unique_ptr<VeskContext> ctx_;
  tunnel_info previous_{};
};

TEST_F(FastReconnect, MultiTunnelNeedsEveryCondition) {
  struct Case {
    const char* what;
    void (*change)(VeskContext*, tunnel_info*);
    bool allowed;
  };
  const Case cases[] = {
      {"all hold", [](VeskContext*, tunnel_info*) {}, true},
      {"another fast-reconnect type",
       [](VeskContext* c, tunnel_info*) { c->tunnel.fast_reconnection_type = FR_STICKINESS; },
       false},
      {"no previous worker", [](VeskContext*, tunnel_info* i) { i->worker_id = -1; }, false},
      {"the tunnel was TLS", [](VeskContext*, tunnel_info* i) { i->transport_layer = 1; }, false},
      {"TLS is forced", [](VeskContext* c, tunnel_info*) { c->args.force_tcp_connection = 1; },
       false},
      {"office mode changed", [](VeskContext* c, tunnel_info*) { c->office_mode.is_office_mode = 1; },
       false},
      {"read 30 s ago",
       [](VeskContext* c, tunnel_info*) { c->tunnel.last_read_sec = int64_t(monotonic_seconds()) - 30; },
       true},
      {"read 31 s ago",
       [](VeskContext* c, tunnel_info*) { c->tunnel.last_read_sec = int64_t(monotonic_seconds()) - 31; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.change(ctx_.get(), &previous_);
    EXPECT_EQ(should_fast_reconnect_to_multi_tunnel(ctx_.get(), &previous_), c.allowed);
  }
}

TEST_F(FastReconnect, BeforeACreationTheLastReadAndTheIpVersionDecide) {
  read_ago(301);
  EXPECT_FALSE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &previous_));
  read_ago(300);
  tunnel_info info{};
  EXPECT_TRUE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &info));
  EXPECT_EQ(info.worker_id, -1);  // too long ago for the same worker
  read_ago(10);
  EXPECT_TRUE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &info));
  EXPECT_EQ(info.worker_id, 3);  // the context's worker, for the same worker again

  // The network's IP version as network awareness tells it, against the one of the last
  // creation; not knowing either side decides nothing.
  static int ipv6_only_now = 1;
  tunnel_connect_hooks hooks{};
  hooks.ipv6_only_now = [](VeskContext*) { return ipv6_only_now; };
  tunnel_set_connect_hooks(&hooks);
  ctx_->tunnel_created_ipv6_only = 0;
  EXPECT_FALSE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &info));
  ctx_->tunnel_created_ipv6_only = 1;
  EXPECT_TRUE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &info));
  ipv6_only_now = -1;
  ctx_->tunnel_created_ipv6_only = 0;
  EXPECT_TRUE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &info));
}

// When the same worker cannot be asked for, the worker is forgotten and the layer is TLS
// exactly when TLS is forced and allowed.
TEST_F(FastReconnect, WithoutTheSameWorkerTheLayerFollowsTheTlsSwitches) {
  ctx_->tunnel.fast_reconnection_type = FR_STICKINESS;
  const struct {
    int force, disable, layer;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {0, 1, 0}};
  for (const auto& c : cases) {
    ctx_->args.force_tcp_connection = c.force;
    ctx_->args.disable_tcp_connection = c.disable;
    tunnel_info info{};
    info.transport_layer = 5;
    EXPECT_TRUE(vesk_should_fast_reconnect_pre_tunnel_create(ctx_.get(), &info));
    EXPECT_EQ(info.worker_id, -1);
    EXPECT_EQ(info.transport_layer, c.layer) << c.force << c.disable;
  }
}

}  // namespace
