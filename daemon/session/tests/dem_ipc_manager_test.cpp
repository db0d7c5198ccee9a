// The DEM IPC manager against a real peer on the tree's IPC (tests/dem-peer): lazy connects,
// reconnects, a peer that is missing, wedged, stops reading or runs as another user, malformed
// frames, and stop. Its log is the real "vesk_dem.log" in the test's directory.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemIpcManager.h"
#include "dem_peer.h"
#include "dem_test_util.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using vesk::dem::DemIpcManager;
using vesk::dem::DemIpcSettings;
using vesk::test::DemPeer;
using vesk::test::eventually;
using vesk::test::TempDir;

constexpr const char* kServer = "vesk-sdp-dem-server";
constexpr const char* kPeer = "dem-app";

dembus::Sdp2DemMsg message_of(dembus::Sdp2DemMsg::MsgType type) {
  dembus::Sdp2DemMsg m;
  m.set_type(type);
  return m;
}

dembus::Sdp2DemMsg private_ip(bool on) {
  dembus::Sdp2DemMsg m = message_of(dembus::Sdp2DemMsg::tunnelApiIgnorePrivateIp);
  m.mutable_tunnel_api_ignore_private_ip()->set_enabled(on);
  return m;
}

class DemIpcManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<DemIpcManager> make(DemIpcManager::MessageCallback callback = {},
                                      size_t max_queued = 64u << 10,
                                      milliseconds connect_timeout = milliseconds(300)) {
    DemIpcSettings settings;
    settings.socketDirectory = dir_.path();
    settings.connectTimeout = connect_timeout;
    settings.maxQueuedBytes = max_queued;
    auto manager =
        std::make_unique<DemIpcManager>(dir_.path(), kServer, kPeer, std::move(callback), settings);
    // Each line reaches "vesk_dem.log" at once rather than with the next periodic flush.
    spdlog::flush_on(spdlog::level::info);
    return manager;
  }
  size_t log_count(const std::string& text) const {
    return vesk::dem_test::count_in_file(dir_.file("vesk_dem.log"), text);
  }
  bool log_has(const std::string& text, size_t times = 1) const {
    return eventually([&] { return log_count(text) >= times; });
  }
  std::string path(const std::string& name) const { return dir_.file(name + ".sock"); }

  TempDir dir_;
};

// Nobody at "dem-app": the send is logged, dropped once the connect fails, and nothing waits.
// Once the peer serves, the next send connects and later ones reuse that connection.
TEST_F(DemIpcManagerTest, ConnectsLazilyWhenThePeerAppearsAndAgainAfterItCloses) {
  auto manager = make();
  struct stat st {};
  ASSERT_EQ(stat(path(kServer).c_str(), &st), 0);
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  EXPECT_TRUE(log_has("Send msg to DEM: type: start"));
  EXPECT_TRUE(log_has("Failed connecting to DEM service 'dem-app': Failed to connect to socket"));
  EXPECT_TRUE(log_has("Dropped 1 DEM messages"));

  {
    DemPeer peer(dir_.path());
    // The first send waits for the connect; the rest of the burst follows it, in order.
    EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
    ASSERT_TRUE(log_has("Connected to DEM service 'dem-app'"));
    EXPECT_TRUE(manager->sendMessageToDem(private_ip(true)));
    EXPECT_TRUE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::stop)));
    ASSERT_TRUE(peer.wait_for(3));
    EXPECT_EQ(peer.received(),
              (std::vector<std::string>{"\x08\x02", "\x08\x0c\x52\x02\x08\x01", "\x08\x03"}));
    EXPECT_EQ(log_count("Connected to DEM service 'dem-app'"), 1u);
    EXPECT_EQ(peer.inbound_connections(), 1);
  }
  // The peer went: the close is logged and the next send connects anew.
  ASSERT_TRUE(log_has("DEM IPC connection closed: "));
  DemPeer again(dir_.path());
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  ASSERT_TRUE(again.wait_for(1));
  EXPECT_EQ(again.received()[0], "\x08\x02");
  EXPECT_TRUE(log_has("Connected to DEM service 'dem-app'", 2));
}

// A frame that is no Dem2SdpMsg is logged and dropped; the connection goes on carrying messages.
TEST_F(DemIpcManagerTest, MalformedFramesAreDroppedAndTheConnectionStaysUsable) {
  std::mutex mutex;
  std::vector<std::string> got;
  auto manager = make([&](const dembus::Dem2SdpMsg& m) {
    std::lock_guard lock(mutex);
    got.push_back(m.ShortDebugString());
  });
  DemPeer peer(dir_.path());
  ASSERT_TRUE(peer.connect());  // announced with ready: an empty frame
  ASSERT_TRUE(peer.send(std::string("\x0a\xff", 2)));
  ASSERT_TRUE(peer.send(std::string("\x08\x02\x12\x02\x08\x01", 6)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() == 2;
  }));
  EXPECT_EQ(got,
            (std::vector<std::string>{"", "type: serviceEnabled svc_enabled { enabled: true }"}));
  EXPECT_TRUE(log_has("Failed parsing Dem2SdpMsg from connection "));
  EXPECT_TRUE(log_has("New inbound DEM IPC connection: "));
}

// A peer that accepts nothing holds neither the sender nor the sends behind it: each returns at
// once, and the batch is dropped when the connect times out.
TEST_F(DemIpcManagerTest, AWedgedPeerNeverHoldsTheSender) {
  auto manager = make();
  vesk::test::WedgedPeer wedged(path(kPeer));
  ASSERT_TRUE(wedged.ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::stop)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(100));
  EXPECT_TRUE(log_has("Failed to connect to socket: dem-app, error: Connection timed out"));
  EXPECT_TRUE(log_has("Dropped 2 DEM messages"));
}

// A stop while a connect waits: the connection that comes through after it is closed again,
// and the stop returns.
TEST_F(DemIpcManagerTest, AConnectThatEndsAfterTheStopIsClosed) {
  auto manager = make({}, 64u << 10, std::chrono::seconds(10));
  vesk::test::WedgedPeer wedged(path(kPeer));
  ASSERT_TRUE(wedged.ok());
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  ASSERT_TRUE(log_has("Connecting to service: dem-app"));
  std::thread stopper([&] { manager->stop(); });  // joins the thread that connects
  ASSERT_TRUE(log_has("Stopping IpcMgr"));
  ASSERT_TRUE(wedged.accept_one());
  stopper.join();
  EXPECT_TRUE(log_has("Closing connection: "));
  EXPECT_EQ(log_count("Connected to DEM service"), 0u);
}

// A peer that stops reading is closed once the bytes waiting for it pass the limit; after it
// reads again the next send reaches it on a new connection.
TEST_F(DemIpcManagerTest, APeerThatStopsReadingIsClosed) {
  auto manager = make({}, 4096);
  DemPeer peer(dir_.path());
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  ASSERT_TRUE(peer.wait_for(1));
  peer.pause();
  dembus::Sdp2DemMsg big = message_of(dembus::Sdp2DemMsg::init);
  big.mutable_dem_init()->set_version(std::string(1000, 'v'));
  // Sends go to the connection until it is closed (far less than the socket's buffer and the
  // queue hold together); the next one waits for a new connection.
  int sent = 0;
  while (sent < 2000 && manager->sendMessageToDem(big)) ++sent;
  EXPECT_LT(sent, 2000);
  EXPECT_TRUE(log_has("Write queue full ("));
  EXPECT_TRUE(log_has("DEM IPC connection closed: 0"));
  peer.resume();
  ASSERT_TRUE(eventually([&] { return peer.closed_connections() == 1; }));
  manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::stop));
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> got = peer.received();
    return !got.empty() && got.back() == "\x08\x03";
  }));
  EXPECT_EQ(peer.inbound_connections(), 2);
}

// What waits for the connection may fill the queue to its last byte: a message of exactly the
// queue's size is kept and delivered, one byte more drops it.
TEST_F(DemIpcManagerTest, TheQueueHoldsUpToItsSize) {
  dembus::Sdp2DemMsg init = message_of(dembus::Sdp2DemMsg::init);
  init.mutable_dem_init()->set_version(std::string(100, 'v'));
  const size_t size = init.SerializeAsString().size();
  {
    auto manager = make({}, size);
    DemPeer peer(dir_.path());
    EXPECT_FALSE(manager->sendMessageToDem(init));  // waits for the connection it starts
    ASSERT_TRUE(peer.wait_for(1));
    EXPECT_EQ(peer.received().front(), init.SerializeAsString());
    EXPECT_EQ(log_count("waiting messages"), 0u);
  }
  auto manager = make({}, size - 1);
  DemPeer peer(dir_.path());
  EXPECT_FALSE(manager->sendMessageToDem(init));
  EXPECT_TRUE(log_has("not connected yet; dropping 1 waiting messages"));
}

TEST_F(DemIpcManagerTest, StopIsOnceAndSendsAfterItGoNowhere) {
  auto manager = make();
  DemPeer peer(dir_.path());
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  ASSERT_TRUE(peer.wait_for(1));
  manager->stop();
  manager->stop();
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::stop)));
  EXPECT_TRUE(eventually([&] { return peer.closed_connections() == 1; }));
  EXPECT_TRUE(log_has("Send msg to DEM: type: stop"));  // logged, never sent
  EXPECT_EQ(log_count("Connected to DEM service"), 1u);
  manager.reset();
  struct stat st {};
  EXPECT_NE(stat(path(kServer).c_str(), &st), 0);
}

// No other user can pose as vesk-demd: its connection in is refused, and so is its socket when
// the manager connects out to it.
TEST_F(DemIpcManagerTest, OnlyRootPeersAreTaken) {
  VESK_NEED_ROOT();
  struct stat parent {};
  if (stat(std::filesystem::path(dir_.path()).parent_path().c_str(), &parent) != 0 ||
      (parent.st_mode & S_IXOTH) == 0) {
    GTEST_SKIP() << "another user cannot reach the test's directory (run it under ctest)";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  auto manager = make();
  // The socket file's mode keeps other users out already; opened up, the peer check still does.
  ASSERT_EQ(chmod(path(kServer).c_str(), 0666), 0);
  vesk::test::Child other_user;
  ASSERT_TRUE(other_user.start("setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                                   std::string(VESK_DEM_PEER) + " --socket-dir " + dir_.path(),
                               dir_.file("peer.out")));
  ASSERT_TRUE(other_user.wait_output("peer: serving dem-app", std::chrono::seconds(10)))
      << other_user.output();
  EXPECT_TRUE(log_has("Refused inbound DEM IPC peer: uid=65534"));
  EXPECT_FALSE(manager->sendMessageToDem(message_of(dembus::Sdp2DemMsg::start)));
  EXPECT_TRUE(log_has("Refused outbound DEM IPC peer: uid=65534"));
  EXPECT_TRUE(log_has("Failed connecting to DEM service 'dem-app': Server refused"));
  other_user.stop();
  EXPECT_EQ(other_user.output().find("recv"), std::string::npos) << other_user.output();
}

}  // namespace
