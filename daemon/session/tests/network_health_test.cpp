// Network health: the snapshot and settings, the internet check's pacing on a scaled clock, and
// the link kind in a namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "network-health.h"
#include "session_fixture.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The scripted internet check: statuses in turn (the last repeats), with the real time of each
// call.
std::mutex g_lock;
std::vector<int> g_statuses;
std::vector<Clock::time_point> g_calls;

int scripted_probe(const char*, const ICancellation*) {
  std::lock_guard<std::mutex> lock(g_lock);
  const size_t at = std::min(g_calls.size(), g_statuses.size() - 1);
  g_calls.push_back(Clock::now());
  return g_statuses[at];
}

size_t probe_calls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_calls.size();
}

// Milliseconds between call i-1 and call i.
long gap_ms(size_t i) {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(g_calls[i] - g_calls[i - 1]).count());
}

network_health_snapshot snapshot() {
  network_health_snapshot s{};
  network_health_get_snapshot(&s);
  return s;
}

class NetworkHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.clear();
  }
  void TearDown() override {
    network_health_stop();
    network_health_set_probe(nullptr);
    network_health_set_time_scale(1);
    network_health_set_probes_enabled(true, true);
  }
};

TEST_F(NetworkHealth, SnapshotAndSettingsBeforeStart) {
  const network_health_snapshot s = snapshot();
  EXPECT_STREQ(s.interface_type, "pending");
  EXPECT_STREQ(s.wifi_quality, "unknown");
  EXPECT_STREQ(s.internet, "unknown");
  EXPECT_EQ(s.wifi_signal_dbm, 0);
  EXPECT_FALSE(s.has_signal);
  EXPECT_TRUE(s.wifi_probe_enabled);
  EXPECT_TRUE(s.internet_probe_enabled);

  vesk::test::LogCapture log;
  const struct {
    const char* poor;
    const char* hysteresis;
    int window;
    const char* line;
  } configs[] = {
      {"-70", "2.5", 5, "wifi config: poor=-70.0dBm hysteresis=2.5 window=5s"},
      {"abc", "-1", 0, "wifi config: poor=-75.0dBm hysteresis=3.0 window=8s"},
      {"10", "0", 1, "wifi config: poor=-75.0dBm hysteresis=0.0 window=1s"},
  };
  for (const auto& c : configs) {
    network_health_set_wifi_config(c.poor, c.hysteresis, c.window);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }

  log.clear();
  network_health_set_probes_enabled(true, true);
  EXPECT_FALSE(log.contains("probes:")) << "unchanged switches log nothing";
  network_health_set_probes_enabled(false, true);
  EXPECT_TRUE(log.contains("probes: wifi=0 internet=1"));
  EXPECT_FALSE(snapshot().wifi_probe_enabled);

  log.clear();
  wifi_log(0, "link wlan0 up");
  wifi_log(0, "link wlan0 up");
  wifi_log(3, "ignored");
  int lines = 0;
  for (const std::string& line : log.lines()) lines += line.find("iw: ") != std::string::npos;
  EXPECT_EQ(lines, 1);

  // Stop before start and a second start do nothing (the internet check is scripted, so
  // nothing leaves the machine).
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses = {0};
  }
  network_health_set_probe(scripted_probe);
  network_health_stop();
  network_health_start();
  network_health_start();
  network_health_stop();
  network_health_stop();
}

// 1 s of the samplers' time is 10 ms here.
constexpr unsigned kScale = 100;

TEST_F(NetworkHealth, ALastingProblemIsCheckedLessOftenAndAWorkingInternetEveryMinute) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses = {4, 4, 4, 0, 0};
  }
  network_health_set_probe(scripted_probe);
  network_health_set_time_scale(kScale);
  network_health_set_probes_enabled(false, true);  // the internet sampler alone
  network_health_start();
  ASSERT_TRUE(vesk::test::eventually([] { return probe_calls() >= 5; }, std::chrono::seconds(10)));
  EXPECT_STREQ(snapshot().internet, "ok");
  network_health_stop();
  // 10, 60 and 120 s after a captive portal, then 60 s after a working internet.
  const long expected[] = {100, 600, 1200, 600};
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_GE(gap_ms(i), expected[i - 1] - 20) << "gap " << i;
    EXPECT_LT(gap_ms(i), expected[i - 1] + 300) << "gap " << i;
  }
  EXPECT_STREQ(snapshot().internet, "unknown") << "stop resets the snapshot";
}

TEST_F(NetworkHealth, ANetworkChangeResetsTheSnapshotAndChecksAgainSoon) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses = {0, 3};
  }
  network_health_set_probe(scripted_probe);
  network_health_set_time_scale(kScale);
  network_health_set_probes_enabled(false, true);
  network_health_start();
  ASSERT_TRUE(vesk::test::eventually([] { return std::string(snapshot().internet) == "ok"; },
                                     std::chrono::seconds(5)));
  network_health_on_network_change();
  EXPECT_STREQ(snapshot().internet, "unknown");
  ASSERT_TRUE(vesk::test::eventually([] { return std::string(snapshot().internet) == "no_dns"; },
                                     std::chrono::seconds(5)));
  EXPECT_LT(gap_ms(1), 400) << "10 s after the last check, not the minute of a working internet";
}

TEST_F(NetworkHealth, ADefaultRouteOverAVethIsWired) {
  vesk::test::Netns ns("health");
  if (!ns.ok()) GTEST_SKIP() << "needs network namespaces (root)";
  ASSERT_EQ(ns.exec("ip link add hv0 type veth peer name hv1 && ip link set hv1 up && "
                    "ip addr add 10.99.0.1/24 dev hv0 && ip link set hv0 up && "
                    "ip route add default via 10.99.0.2 dev hv0"),
            0);
  const std::string result = vesk::session_test::in_private_system(ns.name(), [] {
    network_health_set_probes_enabled(true, false);
    network_health_start();
    const bool wired = vesk::test::eventually(
        [] { return std::string(snapshot().interface_type) == "wired"; }, std::chrono::seconds(5));
    const network_health_snapshot s = snapshot();
    network_health_stop();
    EXPECT_TRUE(wired) << s.interface_type;
    EXPECT_STREQ(s.wifi_quality, "unknown");
    EXPECT_FALSE(s.has_signal);
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace
