// A hundred probes of the three kinds on one loop, as the module runs them: owned by their
// tasks in the probe manager, started together, each run after its start delay on the one loop
// thread, then all stopped and released.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DNSProbe.h"
#include "PingProbe.h"
#include "ProbeMgr.h"
#include "TCPConnectProbe.h"
#include "Task.h"
#include "dns_responder.h"
#include "probe_lab.h"

namespace vesk::dem::test {
namespace {

constexpr int kWireDelayMs = 10;
constexpr int kProbes = 100;

class ManyProbes : public ProbeLabTest {};

TEST_F(ManyProbes, AHundredAtOnceOnOneLoop) {
  VESK_NEED_LAB(lab);
  buildLab(kWireDelayMs);
  const auto dns = serveDns({{"www.four.test", "10.1.0.9"}});
  ASSERT_TRUE(dns->ok());
  listenTcp(9000);

  std::mutex mutex;
  std::vector<ProbeResult> results;  // guarded by mutex
  auto keep = [&](ProbeResult result) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(result));
  };
  auto manager = std::make_shared<ProbeMgr>(context);
  dns->run_client([&] {
    for (int i = 0; i < kProbes; ++i) {
      std::shared_ptr<Task> task;
      switch (i % 3) {
        case 0:
          task = std::make_shared<Task>(std::make_shared<PingProbe>(
              context, interfaces, destination(kServerAddress, proto::icmp), keep));
          break;
        case 1:
          task = std::make_shared<Task>(std::make_shared<TCPConnectProbe>(
              context, interfaces, destination(kServerAddress, proto::tcp, proto::internet, 9000),
              keep));
          break;
        default:
          task = std::make_shared<Task>(std::make_shared<DNSProbe>(
              context, interfaces, destination("www.four.test", proto::dns), keep));
      }
      manager->addPendingProbe(std::move(task));
    }
    return 0;
  });
  manager->startPendingProbes();
  ASSERT_EQ(manager->probeCount(), static_cast<std::size_t>(kProbes));

  // The start delay, then one run each (the interval is a minute).
  ASSERT_TRUE(vesk::test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return results.size() == kProbes;
      },
      std::chrono::seconds(60)));
  std::map<int, int> byKind;
  {
    std::lock_guard lock(mutex);
    for (const ProbeResult& result : results) {
      const auto stats = statsOf(result);
      EXPECT_EQ(stats.packet_loss(), 0U) << stats.ShortDebugString();
      EXPECT_GE(stats.rtt(), 2 * kWireDelayMs - lab::kWireDelaySlackMs);
      ++byKind[stats.spm_monitor_type()];
    }
  }
  EXPECT_EQ(byKind[proto::icmp], 34);
  EXPECT_EQ(byKind[proto::tcp], 33);
  EXPECT_EQ(byKind[proto::dns], 33);

  manager->stopRunningProbes();
  EXPECT_TRUE(vesk::test::eventually([&] { return manager->probeCount() == 0; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kProbes));
}

}  // namespace
}  // namespace vesk::dem::test
