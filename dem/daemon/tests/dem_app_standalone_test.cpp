// The monitoring application without the client daemon: it sets the module up itself.
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DemApp.h"
#include "dem-common.h"
#include "demd_test_support.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;

TEST(DemAppStandalone, InitialisesSwitchesStartsAndUpdatesTheModuleItself) {
  auto record = std::make_shared<test::ModuleRecord>();
  auto logs = std::make_shared<test::RecordingLogManager>();
  auto host = platform::ApplicationHost::create<platform::impl::ConsoleApplicationHost>("dem-app");
  host->setLogManager(logs);
  CommandLineArguments args;
  args.standalone = true;
  auto app = host->createApplication<DemApp>(args, test::recordingFactory(record));
  host->init();
  {
    test::HostThread thread(host);
    ASSERT_TRUE(vesk::test::eventually([&] { return record->snapshot().size() >= 6; }, 5s));
  }
  const std::vector<std::string> calls = record->snapshot();
  ASSERT_EQ(calls.size(), 7u);  // the last one the shutdown's stop
  // The executable's own directory holds the log; a random device id; this machine's name.
  const std::string init_prefix = "init ";
  EXPECT_EQ(calls[0].rfind(init_prefix, 0), 0u);
  EXPECT_NE(
      calls[0].find(" " + executablePath().parent_path().string() +
                    " DEM_STANDALONE_0.0.1 standalone " + boost::asio::ip::host_name() + " -"),
      std::string::npos)
      << calls[0];
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"spm_enabled on", "hw_enabled on", "init_hardware_counters 5",
                                      "start", "update on", "stop"}));
  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->updates.size(), 1u);
  EXPECT_EQ(record->updates[0].tunnel_state, dembus::connected);
  EXPECT_EQ(record->updates[0].configure_interval, 10u);
  EXPECT_EQ(record->updates[0].pop_id, 0u);
  EXPECT_FALSE(record->updates[0].oot_interface_mac_address);
  // No bus: nothing was subscribed or connected, and nothing asked for an IPC manager.
  EXPECT_EQ(logs->count("Established persistent connection to SDP"), 0);
}

}  // namespace
}  // namespace vesk::dem
