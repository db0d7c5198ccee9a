#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PopBlackListMgr.h"
#include "Steering.h"
#include "steering_engine_util.h"
#include "test_support.h"
#include "vesk-errors.h"

namespace {

using namespace vesk::vesklib;
using steering_test::RecordingSettings;
using vesk::test::LogCapture;
using vesk::test::TempDir;
using Clock = PopBlackListMgr::Clock;

sockaddr_storage pop(const char* text, uint16_t port = 443) {
  sockaddr_storage address{};
  if (strchr(text, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
  }
  return address;
}

uint32_t word(const char* ipv4) {
  in_addr addr{};
  inet_pton(AF_INET, ipv4, &addr);
  return addr.s_addr;
}

class BlackListTest : public ::testing::Test {
 protected:
  BlackListTest() : manager_([this] { return now_; }) {}

  void fail(const char* address, int error = ERR_NETWORK_UNREACHABLE, int attempt = 3,
            const nat64_args* nat64 = nullptr) {
    sockaddr_storage a = pop(address);
    EXPECT_FALSE(manager_.onConnectAttemptFailed(error, attempt, &a, nat64));
  }
  // Candidates whose targets hold the given addresses (one target each).
  std::vector<steering_candidate> candidates(const std::vector<std::vector<const char*>>& lists) {
    targets_.clear();
    std::vector<steering_candidate> out(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      SteeringTarget target;
      for (const char* a : lists[i]) target.addresses.push_back(word(a));
      targets_.push_back(target);
      uint32_t first = targets_.back().addresses[0];
      std::memcpy(out[i].ipv4, &first, 4);
      out[i].target = &targets_.back();
      out[i].distance_km = static_cast<int>(i);  // tells the candidates apart
    }
    return out;
  }

  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1800000000));
  PopBlackListMgr manager_;
  SteeringTargetStore targets_;
};

TEST_F(BlackListTest, WhichFailuresListAPopAndForHowLong) {
  sockaddr_storage a = pop("10.1.0.1");
  // A DTLS error may be cured by a retry: not before the third attempt.
  EXPECT_TRUE(manager_.onConnectAttemptFailed(ERR_DTLS_SSL_ERROR, 2, &a, nullptr));
  EXPECT_TRUE(manager_.onConnectAttemptFailed(-ERR_RECONNECT_RECEIVED, 1, &a, nullptr));
  EXPECT_EQ(manager_.size(), 0u);
  EXPECT_FALSE(manager_.onConnectAttemptFailed(ERR_DTLS_SSL_ERROR, 3, &a, nullptr));
  EXPECT_EQ(manager_.size(), 1u);
  // Any other error lists it at once; the same PoP once more replaces its entry.
  fail("10.1.0.2", ERR_SUSPEND_LOOP, 1);
  fail("10.1.0.1", ERR_NETWORK_UNREACHABLE, 1);
  EXPECT_EQ(manager_.size(), 2u);
  fail("10.1.0.3");
  LogCapture log;
  fail("10.1.0.4");
  EXPECT_EQ(manager_.size(), 3u);
  EXPECT_TRUE(log.contains("Black list reached the limit, will remove 10.1.0.2:443"));

  // 1201 s later every entry is gone before the next decision.
  now_ += std::chrono::seconds(1201);
  log.clear();
  fail("10.1.0.5");
  EXPECT_EQ(manager_.size(), 1u);
  EXPECT_TRUE(log.contains("10.1.0.1:443 is outdated"));
  // A login through a PoP takes it off the list.
  sockaddr_storage five = pop("10.1.0.5", 8443);
  manager_.onLoginAttemptSucceeded(&five, nullptr);
  EXPECT_EQ(manager_.size(), 0u);
}

TEST_F(BlackListTest, AFullListBecomesTheCandidates) {
  nat64_args nat64 = steering_test::nat64_block(1);
  fail("10.1.0.1");
  fail("64:ff9b::a01:2", ERR_NETWORK_UNREACHABLE, 3, &nat64);  // 10.1.0.2 through NAT64
  fail("fd00::3");  // a native IPv6 PoP has no IPv4 form and gives no candidate
  std::vector<steering_candidate> list(8);
  uint32_t count = 0;
  auto store = std::make_unique<SteeringTargetStore>();
  manager_.steeringCallbacks()->onSteeringAllocateCandidates(list.data(), &count, 8, store.get());
  ASSERT_EQ(count, 2u);
  uint32_t first = 0;
  std::memcpy(&first, list[0].ipv4, 4);
  EXPECT_EQ(first, word("10.1.0.1"));
  EXPECT_EQ(list[0].location, nullptr);
  EXPECT_EQ(list[1].target->addresses, (std::vector<uint32_t>{word("10.1.0.2")}));

  // The targets belong to the run: they outlive the entries (pruned here), and a second run
  // does not find them grown.
  now_ += std::chrono::seconds(1300);
  fail("10.1.0.9");
  EXPECT_EQ(list[0].target->addresses, (std::vector<uint32_t>{word("10.1.0.1")}));
  count = 0;
  manager_.steeringCallbacks()->onSteeringAllocateCandidates(list.data(), &count, 8, store.get());
  EXPECT_EQ(count, 0u);  // one entry only: the list is not full
}

TEST_F(BlackListTest, BuiltCandidatesAreFilteredOrTakenInListOrder) {
  fail("10.1.0.3");
  fail("10.1.0.1");
  ISteeringCallbacks* callbacks = manager_.steeringCallbacks();
  std::vector<steering_candidate> list =
      candidates({{"10.1.0.1", "10.1.0.7"}, {"10.2.0.1"}, {"10.1.0.3"}, {"10.2.0.2"}});
  uint32_t count = 4;
  bool skip = false;
  callbacks->onSteeringBuildCandidates(list.data(), &count, 4, &skip);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0].distance_km, 1);
  EXPECT_EQ(list[1].distance_km, 3);
  EXPECT_FALSE(skip);

  // Every candidate listed: probing is skipped and the candidates come in the list's order.
  list = candidates({{"10.1.0.1"}, {"10.9.0.9", "10.1.0.3"}, {"10.1.0.1"}});
  count = 3;
  LogCapture log;
  callbacks->onSteeringBuildCandidates(list.data(), &count, 3, &skip);
  EXPECT_TRUE(log.contains("All candidates are in the Black List"));
  EXPECT_TRUE(skip);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0].distance_km, 1);  // 10.1.0.3 was listed first
  EXPECT_EQ(list[1].distance_km, 0);

  // A failed connect in steering takes the PoP off; through its NAT64 form too.
  nat64_args nat64 = steering_test::nat64_block(1);
  sockaddr_storage v6 = pop("64:ff9b::a01:3");
  callbacks->onConnectAttemptFailed(&v6, ERR_SSL, &nat64);
  EXPECT_EQ(manager_.size(), 1u);
  callbacks->onConnectAttemptFailed(&v6, 0, &nat64);  // no error: nothing to do
  count = 0;
  log.clear();
  callbacks->onSteeringBuildCandidates(list.data(), &count, 3, &skip);
  EXPECT_TRUE(log.contains("Recived 0 candidates"));
}

TEST_F(BlackListTest, WaitsOutTheMinuteAfterTheNewestEntry) {
  fail("10.1.0.1");
  now_ += std::chrono::seconds(10);
  std::vector<uint32_t> waits;
  ISteeringCallbacks::WaitFunction wait = [&](uint32_t ms) {
    waits.push_back(ms);
    return true;
  };
  ISteeringCallbacks* callbacks = manager_.steeringCallbacks();
  std::vector<steering_candidate> listed = candidates({{"10.1.0.1"}, {"10.2.0.1"}});
  callbacks->waitOnConnectAttempt(listed.data(), nullptr, wait);
  sockaddr_storage same = pop("10.1.0.1", 1337);
  callbacks->waitOnConnectAttempt(&same, nullptr, wait);
  sockaddr_storage other = pop("10.2.0.1");
  callbacks->waitOnConnectAttempt(&other, nullptr, wait);
  std::vector<steering_candidate> clean = candidates({{"10.2.0.1"}, {"10.1.0.1"}});
  callbacks->waitOnConnectAttempt(clean.data(), nullptr, wait);
  EXPECT_EQ(waits, (std::vector<uint32_t>{50000, 50000}));
  now_ += std::chrono::seconds(51);
  callbacks->waitOnConnectAttempt(&same, nullptr, wait);
  EXPECT_EQ(waits.size(), 2u);
  LogCapture log;
  callbacks->waitOnConnectAttempt(&same, nullptr, {});
  EXPECT_TRUE(log.contains("waitOnConnectAttempt: no wait function"));
}

TEST_F(BlackListTest, SteeringConnectsToAFullListWithoutLoadingAnything) {
  fail("10.1.0.1");
  fail("10.1.0.2");
  fail("10.1.0.3");
  TempDir empty;  // no segment, geolocation or limitations: nothing may be loaded
  RecordingSettings settings(empty.path());
  Steering steering(&settings);
  steering.setSteeringCallbacks(manager_.steeringCallbacks());
  steering_test::RunResult r = steering_test::run(steering);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.count, 3u);
  EXPECT_FALSE(r.probed_ok);
  EXPECT_FALSE(r.segment);
  std::string listing;
  vesk::test::run_command("ls -A " + empty.path(), &listing);
  EXPECT_EQ(listing, "");
}

TEST(BlackListSwitch, OffByDefaultAndAManagerOutlivesItsReplacement) {
  EXPECT_FALSE(black_list_is_enabled());
  initPopBlackListMgr();
  EXPECT_EQ(black_list_get_steering_callbacks(), nullptr);
  sockaddr_storage a = pop("10.1.0.1");
  EXPECT_FALSE(black_list_on_connect_attempt_failed(ERR_SSL, 3, &a, nullptr));

  black_list_set_enabled(true);
  initPopBlackListMgr();
  std::shared_ptr<ISteeringCallbacks> held = black_list_get_steering_callbacks();
  ASSERT_NE(held, nullptr);
  black_list_on_connect_attempt_failed(ERR_SSL, 3, &a, nullptr);
  // A new manager replaces the process's one; the run holding the old one can still use it.
  initPopBlackListMgr();
  std::vector<steering_candidate> list(1);
  uint32_t count = 1;
  bool skip = false;
  held->onSteeringBuildCandidates(list.data(), &count, 1, &skip);
  EXPECT_EQ(count, 1u);
  black_list_on_login_attempt_succeeded(&a, nullptr);
  black_list_set_enabled(false);
  EXPECT_EQ(black_list_get_steering_callbacks(), nullptr);
}

}  // namespace
