// The network change monitor on the kernel's events in a namespace: address changes made with
// iproute2 on a veth uplink and on the daemon's own tun, and default-route changes with no
// address event. Times are measured on the monotonic clock.
#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lab.h"
#include "net-monitor.h"
#include "platform/posix/vesk_os_thread.h"
#include "platform_fixture.h"
#include "test_support.h"
#include "vesk-routes.h"

namespace {

using std::chrono::milliseconds;

std::atomic<int> g_wakes{0};
std::atomic<int> g_changes{0};
std::atomic<uint64_t> g_last_wake_ms{0};
std::atomic<uint64_t> g_last_change_ms{0};

void on_wake() {
  g_last_wake_ms.store(monotonic_ms());
  g_wakes++;
}

std::atomic<int> g_changes_begun{0};
std::atomic<int> g_hold_first_change_ms{0};

void on_change() {
  // The first callback may be held, as a slow consumer would.
  if (g_changes_begun++ == 0 && g_hold_first_change_ms.load() > 0) {
    std::this_thread::sleep_for(milliseconds(g_hold_first_change_ms.load()));
  }
  g_last_change_ms.store(monotonic_ms());
  g_changes++;
}

using vesk::platform_test::ip;

class NetMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    link_ = lab_.link(client_, "10.1.0.1/24", up_, "10.1.0.2/24");
    second_ = lab_.link(client_, "10.2.0.1/24", up_, "10.2.0.2/24");
    ASSERT_GE(client_.open_tun("vtun0"), 0);
    ASSERT_TRUE(client_.route("default via 10.1.0.2 metric 100"));
    bool started = false;
    client_.run([&] { started = net_monitor_start(on_change, on_wake); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(vesk::test::eventually(net_monitor_listening, std::chrono::seconds(2)));
    started_ = true;
  }
  void TearDown() override {
    if (started_) net_monitor_stop();
  }
  // Runs an iproute2 command and returns the monotonic time right after it.
  // The time just before the command: its event cannot come earlier, so a lower bound measured
  // from it holds however long the command takes to start.
  uint64_t at(const std::string& command) {
    uint64_t before = monotonic_ms();
    client_.sh(command);
    return before;
  }

  vesk::lab::Lab lab_{"mon"};
  vesk::lab::Node& client_ = lab_.node("c");
  vesk::lab::Node& up_ = lab_.node("u");
  vesk::lab::Link link_;
  vesk::lab::Link second_;
  bool started_ = false;
};

TEST_F(NetMonitor, WithoutTunnelRoutesAnAddressChangeWakesAtOnceAtMostEveryThreeSeconds) {
  uint64_t changed = at("ip addr add 10.1.0.9/24 dev " + link_.a_if);
  ASSERT_TRUE(vesk::test::eventually([] { return g_wakes.load() == 1; }, milliseconds(1000)));
  EXPECT_LT(static_cast<int64_t>(g_last_wake_ms.load() - changed), 500);
  at("ip addr del 10.1.0.9/24 dev " + link_.a_if);
  std::this_thread::sleep_for(milliseconds(300));  // a wake would have come by now
  EXPECT_EQ(g_wakes.load(), 1) << "the second change fell inside the 3 s pace";

  // One change callback for both events, more than 5 s after the last.
  ASSERT_TRUE(vesk::test::eventually([] { return g_changes.load() == 1; }, milliseconds(7000)));
  EXPECT_GT(g_last_change_ms.load() - changed, 5000u);
  EXPECT_LT(g_last_change_ms.load() - changed, 5800u);
}

TEST_F(NetMonitor, OwnTunNeverWakesAndABurstGivesOneChangeAtTheSettleTime) {
  net_monitor_set_tun_name("vtun0");
  uint64_t first = at("ip addr add 10.200.0.2/32 dev vtun0");
  std::this_thread::sleep_for(milliseconds(1500));
  at("ip addr add 10.200.0.3/32 dev vtun0");
  uint64_t last = at("ip addr del 10.200.0.2/32 dev vtun0");
  ASSERT_TRUE(vesk::test::eventually([] { return g_changes.load() == 1; }, milliseconds(8000)));
  EXPECT_GT(g_last_change_ms.load() - last, 5000u) << "the settle time runs from the last event";
  EXPECT_GT(g_last_change_ms.load() - first, 6500u);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(g_changes.load(), 1);
  EXPECT_EQ(g_wakes.load(), 0);
}

TEST_F(NetMonitor, WithTunnelRoutesOnlyTheUplinksLossWakes) {
  const char* error = "not run";
  client_.run([&] {
    error = vesk_setup_routes(ip("203.0.113.5"), "vtun0", ip("10.64.0.0"), 10, 0, 0, 50);
  });
  ASSERT_EQ(error, nullptr);
  at("ip addr add 10.1.0.9/24 dev " + link_.a_if);
  at("ip addr del 10.2.0.1/24 dev " + second_.a_if);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(g_wakes.load(), 0) << "an added address, or one lost elsewhere, is no reason";
  uint64_t lost = at("ip addr del 10.1.0.9/24 dev " + link_.a_if);
  ASSERT_TRUE(vesk::test::eventually([] { return g_wakes.load() == 1; }, milliseconds(1000)));
  EXPECT_LT(static_cast<int64_t>(g_last_wake_ms.load() - lost), 500) << "no settle time for the uplink's loss";
}

TEST_F(NetMonitor, DefaultRouteMovedWithoutAnAddressEventWakesAfterTheSettleTime) {
  const char* error = "not run";
  client_.run([&] {
    error = vesk_setup_routes(ip("203.0.113.5"), "vtun0", ip("10.64.0.0"), 10, 0, 0, 50);
  });
  ASSERT_EQ(error, nullptr);
  // A network manager prefers the other uplink: only the default route's metric changes.
  uint64_t moved = at("ip route add default via 10.2.0.2 metric 10");
  ASSERT_TRUE(vesk::test::eventually([] { return g_changes.load() == 1; }, milliseconds(7000)));
  EXPECT_EQ(g_wakes.load(), 1) << "the change thread saw the default route on another interface";
  EXPECT_GT(g_last_wake_ms.load() - moved, 5000u);
}

TEST_F(NetMonitor, AnEventDuringTheChangeCallbackGetsACallbackOfItsOwn) {
  g_hold_first_change_ms.store(1500);
  net_monitor_set_tun_name("vtun0");
  at("ip addr add 10.200.0.2/32 dev vtun0");
  ASSERT_TRUE(
      vesk::test::eventually([] { return g_changes_begun.load() == 1; }, milliseconds(7000)));
  uint64_t during = at("ip addr add 10.200.0.3/32 dev vtun0");
  ASSERT_TRUE(vesk::test::eventually([] { return g_changes.load() == 2; }, milliseconds(8000)));
  EXPECT_GT(g_last_change_ms.load() - during, 5000u);
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename());
  }
  return ids;
}

// How often a thread of this process gave up the processor of its own accord (woke and slept).
long voluntary_switches(const std::string& id) {
  const std::string status = vesk::test::read_file("/proc/self/task/" + id + "/status");
  const size_t at = status.find("\nvoluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::stol(status.substr(status.find(':', at) + 1));
}

TEST_F(NetMonitor, SleepsWhileNothingChanges) {
  // The monitor's thread is the one that a start adds.
  net_monitor_stop();
  const std::set<std::string> before = thread_ids();
  bool started = false;
  client_.run([&] { started = net_monitor_start(on_change, on_wake); });
  ASSERT_TRUE(started);
  ASSERT_TRUE(vesk::test::eventually(net_monitor_listening, std::chrono::seconds(2)));
  std::string monitor;
  for (const std::string& id : thread_ids()) {
    if (before.count(id) == 0) monitor = id;
  }
  ASSERT_FALSE(monitor.empty());
  const long at_start = voluntary_switches(monitor);
  ASSERT_GE(at_start, 0);
  std::this_thread::sleep_for(milliseconds(500));  // the span watched, not a wait for a state
  EXPECT_LE(voluntary_switches(monitor) - at_start, 2);
}

TEST_F(NetMonitor, StopsPromptly) {
  auto begin = std::chrono::steady_clock::now();
  net_monitor_stop();
  started_ = false;
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, milliseconds(100));
  EXPECT_FALSE(net_monitor_listening());
}

}  // namespace
