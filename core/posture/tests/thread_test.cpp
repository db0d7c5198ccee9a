// Periodic posture on the tunnel loop's timer list and pipe handler, driven by the test thread
// as the loop's thread, with a recording in-tunnel transport: the timer chain, one thread per
// firing, the hand-over to the loop, forced runs, cancels, retries and reconnects, and passes
// that never wait for a running collection.
#include <chrono>
#include <thread>

#include "GPValueParser.h"
#include "posture-thread.h"
#include "reporting_fixture.h"
#include "vesk-config.h"
#include "vesk-errors.h"

namespace {

using namespace reporting_test;
using namespace std::chrono_literals;
using vesk::test::eventually;
using vesk::test::LogCapture;

std::unique_ptr<VeskConfig> configuration(int interval, uint32_t version = 7,
                                          uint64_t products = 7) {
  const std::string text =
      "{\"dev_posture_periodic_report_secs\": " + std::to_string(interval) +
      ", \"posture_products_bitmask\": " + std::to_string(products) +
      ", \"account_configuration\": {\"posture_config_version\": " + std::to_string(version) +
      ", \"posture_products_bitmask\": " + std::to_string(products) + "}}";
  return std::make_unique<VeskConfig>(
      text, "", GPValueParser(GPValueParser::OS_LINUX, "5.4.1", 1000u, nullptr));
}

size_t count_lines(const LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

class PostureThread : public ::testing::Test {
 protected:
  void SetUp() override {
    start_library();
    record_transport();
    ctx = make_context(recording_callbacks());
    ASSERT_TRUE(ctx);
    ctx->tunnel.state = STATE_AUTHENTICATED;
    ctx->posture.production = true;
    ctx->posture.devposture.cache_enabled = true;
    loop = std::make_unique<LoopDriver>(ctx.get());
    const std::vector<uint8_t> entry = packed_report(7);
    write_dp_to_cache(entry.data(), static_cast<int32_t>(entry.size()), 7, 7);
  }
  void TearDown() override {
    release_posture_data();
    join_device_posture_thread();
    loop.reset();
    ctx.reset();
  }

  // Passes until the posture thread has ended and its hand-over (if any) was served.
  void settle() {
    ASSERT_TRUE(eventually([] { return !device_posture_thread_is_running(); }));
    loop->pass();
  }
  bool timer_pending() const {
    return ctx->posture.timer_id != 0 && timer_task_exists(ctx->timer.get(), ctx->posture.timer_id);
  }
  // One pass, timed.
  std::chrono::milliseconds timed_pass(int64_t seconds) {
    const auto start = std::chrono::steady_clock::now();
    loop->pass(seconds);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  CacheDir dir;
  ContextPtr ctx;
  std::unique_ptr<LoopDriver> loop;
};

TEST_F(PostureThread, EachFiringStartsOneRunWhoseReportTheLoopSends) {
  LogCapture log;
  vesk_device_posture_apply_configuration(ctx.get(), configuration(60).get());
  EXPECT_TRUE(log.contains("Scheduling a recurring device posture timer to 60 seconds from now"));
  ASSERT_TRUE(timer_pending());

  loop->pass(59);
  EXPECT_EQ(count_lines(log, "Started periodic device posture thread"), 0u);
  loop->pass(1);
  EXPECT_EQ(count_lines(log, "Started periodic device posture thread"), 1u);
  EXPECT_TRUE(timer_pending());
  settle();
  ASSERT_EQ(seen().sent(), 1u);
  EXPECT_EQ(seen().last_sender(), std::this_thread::get_id());
  EXPECT_TRUE(log.contains("device_posture_thread_loop, got data from cache"));
  const std::string text = decode_report(seen().last_sent());
  EXPECT_NE(text.find("posture_config_version: 7"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"Debian GNU/Linux\""), std::string::npos) << text;

  loop->pass(60);
  EXPECT_EQ(count_lines(log, "Started periodic device posture thread"), 2u);
  settle();
  EXPECT_EQ(seen().sent(), 2u);

  // A new interval while the timer is pending keeps its due time.
  vesk_device_posture_apply_configuration(ctx.get(), configuration(120).get());
  EXPECT_TRUE(log.contains(
      "Periodic device posture timer is ongoing, the timeout was updated to 120 seconds"));
  loop->pass(60);
  EXPECT_EQ(count_lines(log, "Started periodic device posture thread"), 3u);
  EXPECT_TRUE(log.contains("Scheduling a device posture timer to 120 seconds from now"));
  settle();

  // Interval 0 ends the chain at once.
  vesk_device_posture_apply_configuration(ctx.get(), configuration(0).get());
  EXPECT_TRUE(log.contains("Disabled periodic device posture timer"));
  EXPECT_FALSE(timer_pending());
}

TEST_F(PostureThread, NoPassWaitsForARunningCollection) {
  // The client's own collection, blocked until the test lets it go.
  ctx->posture.devposture.cache_enabled = false;
  ctx->cb.get_posture_data_ex = posture_data_cb;
  seen().posture_data = packed_report(7);
  seen().block_posture_data = true;
  LogCapture log;
  vesk_device_posture_apply_configuration(ctx.get(), configuration(60).get());
  EXPECT_LT(timed_pass(60), 100ms);
  ASSERT_TRUE(eventually([] { return seen().in_posture_data.load(); }));

  // The next firing while it runs: refused, and the chain goes on.
  EXPECT_LT(timed_pass(60), 100ms);
  EXPECT_TRUE(log.contains("Failed to start periodic device posture thread"));
  EXPECT_TRUE(timer_pending());

  // A forced run stops the running one without waiting, then tries again each second.
  set_force_periodic_posture(ctx.get(), true);
  auto start = std::chrono::steady_clock::now();
  vesk_device_posture_apply_configuration(ctx.get(), configuration(60).get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(log.contains("Scheduling a recurring device posture timer to 1 seconds from now"));
  EXPECT_LT(timed_pass(1), 100ms);
  EXPECT_TRUE(log.contains("Scheduling a device posture timer to 1 seconds from now"));
  EXPECT_TRUE(get_force_periodic_posture(ctx.get()));

  // The end of the tunnel's timers.
  start = std::chrono::steady_clock::now();
  vesk_device_posture_cancel_periodic(ctx.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(timer_pending());
  EXPECT_EQ(ctx->posture.timer_id, 0u);

  // The stopped run ends without sending or telling the user.
  release_posture_data();
  ASSERT_TRUE(eventually([] { return !device_posture_thread_is_running(); }));
  EXPECT_TRUE(log.contains("device_posture_thread_loop - posture thread was aborted"));
  loop->pass();
  EXPECT_EQ(seen().sent(), 0u);
  EXPECT_TRUE(seen().seen_errors().empty());

  // A later configuration on the same context arms the chain again; its forced run goes ahead.
  vesk_device_posture_apply_configuration(ctx.get(), configuration(60).get());
  EXPECT_TRUE(timer_pending());
  loop->pass(1);
  settle();
  EXPECT_FALSE(get_force_periodic_posture(ctx.get()));
  EXPECT_EQ(seen().sent(), 1u);
}

TEST_F(PostureThread, ForcedRunWithoutIntervalRunsOnceThenEnds) {
  LogCapture log;
  set_force_periodic_posture(ctx.get(), true);
  vesk_device_posture_apply_configuration(ctx.get(), configuration(0).get());
  EXPECT_TRUE(log.contains("Scheduling a recurring device posture timer to 1 seconds from now"));
  loop->pass(1);
  settle();
  EXPECT_FALSE(get_force_periodic_posture(ctx.get()));
  EXPECT_EQ(seen().sent(), 1u);
  loop->pass();  // the firing scheduled with the interval 0
  EXPECT_TRUE(log.contains("disabling device posture periodic timer"));
  EXPECT_FALSE(timer_pending());
}

TEST_F(PostureThread, RunsThatEndWithoutAReport) {
  struct Case {
    const char* name;
    int32_t state;
    uint64_t products;
    const char* mock_path;  // a test PoP group's path that fails every collection
    const char* line;
    bool notice;
  };
  const Case cases[] = {
      {"not authenticated", STATE_CONNECTED_UNAUTH, 7, nullptr,
       "device_posture_thread_loop, user is unauthenticated, return", false},
      {"no products", STATE_AUTHENTICATED, 0, nullptr,
       "device_posture_thread_loop invalid parameters posture_products_bitmask[0]", true},
      {"every attempt fails", STATE_AUTHENTICATED, 7, "/nonexistent/mock.json",
       "Periodic collection failed", true},
  };
  // The tunnel configuration the runs collect with.
  vesk_device_posture_apply_configuration(ctx.get(), configuration(0).get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen().errors.clear();
    ctx->tunnel.state = c.state;
    ctx->posture.devposture.posture_products_bitmask = c.products;
    ctx->posture.devposture.periodic_interval = 60;
    ctx->posture.devposture.cache_enabled = c.mock_path == nullptr;
    ctx->posture.production = c.mock_path == nullptr;
    seen().mock_path = c.mock_path != nullptr ? c.mock_path : "";
    LogCapture log;
    ASSERT_EQ(start_device_posture_thread(ctx.get()), 0);
    join_device_posture_thread();
    loop->pass();
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(seen().sent(), 0u);
    if (c.mock_path != nullptr) {
      EXPECT_EQ(count_lines(log, "Periodic collection failed"), 3u);
    }
    if (c.notice) {
      EXPECT_EQ(seen().seen_errors(),
                (std::vector<std::pair<int, std::string>>{
                    {-ERR_POSTURE_COLLECT_FAILED,
                     "device_posture_thread_loop - Failed collecting periodic device posture"}}));
    } else {
      EXPECT_TRUE(seen().seen_errors().empty());
    }
  }
}

TEST_F(PostureThread, NetworkFailuresResendThenReconnect) {
  ctx->posture.devposture.posture_products_bitmask = 7;
  const std::vector<uint8_t> stored = packed_report(7);
  posture_store_periodic_pb(stored.data(), stored.size());
  for (int i = 1; i <= 5; ++i) {
    vesk_device_posture_handle_state(ctx.get(), -ERR_TDT_NETWORK_FAILED, 2);
    EXPECT_EQ(seen().sent(), static_cast<size_t>(i));
  }
  EXPECT_TRUE(pipe_locals(ctx.get()).empty());
  vesk_device_posture_handle_state(ctx.get(), -ERR_TDT_NETWORK_FAILED, 2);
  EXPECT_EQ(seen().sent(), 5u);
  EXPECT_EQ(seen().failures,
            std::vector<std::string>{"posture_report_network_retries_exhausted_reconnect_requested 49"});
  EXPECT_EQ(pipe_locals(ctx.get()), std::vector<int32_t>{LOCAL_MSG_RECONNECT});

  // While not connected a failure only counts; any other outcome starts the count again.
  ctx->tunnel.state = STATE_CONNECTING;
  for (int i = 0; i < 4; ++i) vesk_device_posture_handle_state(ctx.get(), -ERR_TDT_NETWORK_FAILED, 1);
  ctx->tunnel.state = STATE_AUTHENTICATED;
  vesk_device_posture_handle_state(ctx.get(), 0, 1);
  for (int i = 0; i < 5; ++i) vesk_device_posture_handle_state(ctx.get(), -ERR_TDT_NETWORK_FAILED, 1);
  EXPECT_EQ(seen().failures.size(), 1u);
  vesk_device_posture_handle_state(ctx.get(), -ERR_TDT_NETWORK_FAILED, 1);
  EXPECT_EQ(seen().failures.back(),
            "posture_policy_network_retries_exhausted_reconnect_requested 49");

  // A re-send that cannot be made reconnects at once.
  posture_clear_periodic_pb();
  pipe_locals(ctx.get());
  vesk_device_posture_handle_state(ctx.get(), -ERR_TDT_NETWORK_FAILED, 2);
  EXPECT_EQ(seen().failures.back(), "posture_report_resend_failed_reconnect_requested -12");
  EXPECT_EQ(pipe_locals(ctx.get()), std::vector<int32_t>{LOCAL_MSG_RECONNECT});
}

}  // namespace
