#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SiteBlacklist.h"
#include "test_support.h"
#include "vesk-context.h"

namespace {

using namespace vesk::vesklib;
using vesk::test::LogCapture;
using vesk::test::TempDir;

void set_pop(VeskContext* context, const char* ipv4) {
  auto* in = reinterpret_cast<sockaddr_in*>(&context->tunnel.server_addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(443);
  inet_pton(AF_INET, ipv4, &in->sin_addr);
}

class SiteBlacklistTest : public ::testing::Test {
 protected:
  SiteBlacklistTest() {
    settings_.enabled = true;
    settings_.now = [this] { return now_; };
    set_pop(&context_, "10.9.0.1");
  }

  int notice(const SiteBlacklistIdentity& who) {
    return handleNotice(&context_, dir_.path(), nullptr, who, settings_,
                        [this](const char* text) { notices_.push_back(text); });
  }
  std::string store_path() const { return dir_.file(SITE_BLACKLIST_FILE_NAME); }

  TempDir dir_;
  VeskContext context_;
  SiteBlacklistSettings settings_;
  int64_t now_ = 1700000000;
  SiteBlacklistIdentity alice_{"1234", "alice"};
  std::vector<std::string> notices_;
};

TEST_F(SiteBlacklistTest, PinsTheFirstPopForTheWindowThenGivesUp) {
  LogCapture log;
  EXPECT_EQ(notice(alice_), SITE_BLACKLIST_KEEP_RETRYING);
  EXPECT_TRUE(log.contains("First SITE_IN_BLACKLIST notice, pinning PoP=10.9.0.1"));
  EXPECT_EQ(notices_,
            (std::vector<std::string>{"Connection is temporarily unavailable. Retrying..."}));
  struct stat st {};
  ASSERT_EQ(stat(store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::optional<SiteBlacklistRecord> stored = SiteBlacklistStore(dir_.path(), nullptr).load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pop_ip, "10.9.0.1");
  EXPECT_EQ(stored->ts, now_);

  // 100 s later, on another PoP: the pin and the window start stay those of the first notice.
  now_ += 100;
  set_pop(&context_, "10.9.0.2");
  log.clear();
  EXPECT_EQ(notice(alice_), SITE_BLACKLIST_KEEP_RETRYING);
  EXPECT_TRUE(log.contains("still within budget (3500 left), keep retrying PoP=10.9.0.1"));
  std::optional<SiteBlacklistPin> pin = activePin(dir_.path(), nullptr, alice_, settings_);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pop_ip, "10.9.0.1");
  EXPECT_EQ(pin->seconds_left, 3500);
  EXPECT_EQ(SiteBlacklistStore(dir_.path(), nullptr).load()->ts, now_ - 100);

  // At the end of the window the pin is gone, and the next notice gives up and deletes it.
  now_ += 3500;
  EXPECT_FALSE(activePin(dir_.path(), nullptr, alice_, settings_));
  EXPECT_FALSE(nextRetryDelay(dir_.path(), nullptr, alice_, settings_));
  EXPECT_EQ(notice(alice_), SITE_BLACKLIST_GIVE_UP);
  EXPECT_NE(access(store_path().c_str(), F_OK), 0);
  EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(SiteBlacklistTest, AlwaysOnKeepsThePinPastTheWindow) {
  settings_.always_on = true;
  EXPECT_EQ(notice(alice_), SITE_BLACKLIST_KEEP_RETRYING);
  now_ += 4000;
  EXPECT_EQ(notice(alice_), SITE_BLACKLIST_KEEP_RETRYING);
  std::optional<SiteBlacklistPin> pin = activePin(dir_.path(), nullptr, alice_, settings_);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->seconds_left, 0);
}

TEST_F(SiteBlacklistTest, AnotherUserStartsANewWindow) {
  EXPECT_EQ(notice(alice_), SITE_BLACKLIST_KEEP_RETRYING);
  now_ += 3000;
  set_pop(&context_, "10.9.0.3");
  SiteBlacklistIdentity bob{"1234", "bob"};
  EXPECT_FALSE(activePin(dir_.path(), nullptr, bob, settings_));
  EXPECT_EQ(notice(bob), SITE_BLACKLIST_KEEP_RETRYING);
  std::optional<SiteBlacklistRecord> stored = SiteBlacklistStore(dir_.path(), nullptr).load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user, "bob");
  EXPECT_EQ(stored->pop_ip, "10.9.0.3");
  EXPECT_EQ(stored->ts, now_);
  EXPECT_FALSE(activePin(dir_.path(), nullptr, alice_, settings_));
  clearSiteBlacklistStore(dir_.path(), nullptr);
  EXPECT_FALSE(activePin(dir_.path(), nullptr, bob, settings_));
}

TEST_F(SiteBlacklistTest, RetryDelayIsTheRetryPlusAJitter) {
  ASSERT_EQ(notice(alice_), SITE_BLACKLIST_KEEP_RETRYING);
  int64_t lowest = INT64_MAX;
  int64_t highest = 0;
  for (int i = 0; i < 400; ++i) {
    std::optional<int64_t> delay = nextRetryDelay(dir_.path(), nullptr, alice_, settings_);
    ASSERT_TRUE(delay);
    ASSERT_EQ(*delay % 1000, 0);
    lowest = std::min(lowest, *delay);
    highest = std::max(highest, *delay);
  }
  EXPECT_EQ(lowest, 60000);
  EXPECT_EQ(highest, 70000);
  settings_.jitter_seconds = 0;
  EXPECT_EQ(nextRetryDelay(dir_.path(), nullptr, alice_, settings_), 60000);
}

TEST_F(SiteBlacklistTest, RefusalsAndBrokenStores) {
  SiteBlacklistSettings off = settings_;
  off.enabled = false;
  EXPECT_EQ(handleNotice(&context_, dir_.path(), nullptr, alice_, off, {}),
            SITE_BLACKLIST_DISABLED);
  EXPECT_EQ(handleNotice(nullptr, dir_.path(), nullptr, alice_, settings_, {}),
            SITE_BLACKLIST_CANNOT_HANDLE);
  VeskContext v6;
  v6.tunnel.server_addr.ss_family = AF_INET6;
  EXPECT_EQ(handleNotice(&v6, dir_.path(), nullptr, alice_, settings_, {}),
            SITE_BLACKLIST_CANNOT_HANDLE);
  EXPECT_TRUE(notices_.empty());

  const char* malformed[] = {
      "",
      "[]",
      "{\"account\":\"1234\",\"user\":\"alice\",\"pop_ip\":\"10.9.0.1\"}",
      "{\"account\":1234,\"user\":\"alice\",\"pop_ip\":\"10.9.0.1\",\"ts\":1}",
      "{\"account\":\"1234\",\"user\":\"alice\",\"pop_ip\":\"10.9.0.1\",\"ts\":1.5}",
      // One text over two lines.
      ("{\"account\":\"1234\",\"user\":\"alice\",\"pop_ip\":\"10.9.0.1\",\"ts\":"
       "18446744073709551615}"),
  };
  for (const char* text : malformed) {
    vesk::test::write_file(store_path(), text);
    LogCapture log;
    EXPECT_FALSE(activePin(dir_.path(), nullptr, alice_, settings_)) << text;
    EXPECT_TRUE(log.contains("Malformed site blacklist store, discarding")) << text;
    EXPECT_NE(access(store_path().c_str(), F_OK), 0) << text;
  }
  // An unreadable store (a directory in its place) gives no pin and is left alone.
  ASSERT_EQ(mkdir(store_path().c_str(), 0700), 0);
  LogCapture log;
  EXPECT_FALSE(activePin(dir_.path(), nullptr, alice_, settings_));
  EXPECT_TRUE(log.contains("Failed to open site blacklist store"));
  rmdir(store_path().c_str());
}

}  // namespace
