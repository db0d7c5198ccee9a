/*
 * Checks how long the application host lives, in which order it drives its applications, and who
 * owns them. RecordingApp writes each lifecycle call into a vector of the test, so a whole run is
 * compared as one list. That vector is declared before the host, because application destructors
 * still write to it while the host goes down. Handlers are posted before run(), which works
 * through them on the test's own thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationHost.h"
#include "demd_test_support.h"

namespace vesk::platform {
namespace {

using Host = impl::ConsoleApplicationHost;

// Adds nothing to the base: it is here only to be a type other than Host when create() compares
// types.
class OtherHost : public ApplicationHost {
 public:
  explicit OtherHost(std::string name) : ApplicationHost(std::move(name)) {}
};

class RecordingApp : public Application {
 public:
  RecordingApp(ApplicationHost& host, std::string name, std::vector<std::string>& calls)
      : Application(host, std::move(name)), calls_(calls) {}
  ~RecordingApp() override { calls_.push_back(name_ + " destroyed"); }
  void init() override { calls_.push_back(name_ + " init"); }
  void start() override {
    calls_.push_back(name_ + " start");
    // The throw follows the record, so "bad start" is in the list even though the start failed.
    if (name_ == "bad") throw std::runtime_error("start refused");
  }
  void shutdown() override { calls_.push_back(name_ + " shutdown"); }

 private:
  std::vector<std::string>& calls_;
};

// While an instance lives, create() returns it and ignores the new name; asking for another type
// throws and leaves the instance as it was.
TEST(DemdApplicationHost, OneHostPerProcessOfOneType) {
  auto first = ApplicationHost::create<Host>("dem-app");
  auto second = ApplicationHost::create<Host>("ignored");
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->name(), "dem-app");
  try {
    ApplicationHost::create<OtherHost>("other");
    ADD_FAILURE() << "a host of another type was made";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "ApplicationHost::create: requested different type from the existing instance");
  }
  EXPECT_EQ(first->name(), "dem-app");
  // Both owners have to let go before a host of another type can be made.
  first.reset();
  second.reset();
  auto fresh = ApplicationHost::create<OtherHost>("other");
  EXPECT_EQ(fresh->name(), "other");
}

TEST(DemdApplicationHost, RunStartsLoopsAndShutsDownInOrderAndSurvivesThrows) {
  auto logs = std::make_shared<dem::test::RecordingLogManager>();
  std::vector<std::string> calls;
  {
    auto host = ApplicationHost::create<Host>("dem-app");
    host->setLogManager(logs);
    EXPECT_EQ(host->logger(), nullptr);
    host->init();
    EXPECT_NE(host->logger(), nullptr);
    // The returned pointer is dropped, which leaves the host as owner.
    host->createApplication<RecordingApp>("bad", calls);
    std::weak_ptr<RecordingApp> good = host->createApplication<RecordingApp>("good", calls);
    // A handler that throws costs that event only; the next one still runs.
    boost::asio::post(host->ioContext(), [] { throw std::runtime_error("handler broke"); });
    boost::asio::post(host->ioContext(), [&] { calls.push_back("handler ran"); });
    host->run();
    EXPECT_TRUE(good.expired());  // the host was its only owner
    // A failed start does not spare "bad" its shutdown, and each application is destroyed before
    // the next one is shut down.
    EXPECT_EQ(calls, (std::vector<std::string>{"bad init", "good init", "bad start", "good start",
                                               "handler ran", "bad shutdown", "bad destroyed",
                                               "good shutdown", "good destroyed"}));
  }
  EXPECT_EQ(logs->count("start failed: start refused"), 1);
  EXPECT_EQ(logs->count("run failed: handler broke"), 1);
}

// An application must bear a second shutdown: stop() gives the first, the end of run() the other.
TEST(DemdApplicationHost, StopShutsDownThenTheRunsEndDoesAgain) {
  std::vector<std::string> calls;
  auto host = ApplicationHost::create<Host>("dem-app");
  auto app = host->createApplication<RecordingApp>("app", calls);
  boost::asio::post(host->ioContext(), [&] { host->stop(); });
  host->run();
  EXPECT_EQ(calls,
            (std::vector<std::string>{"app init", "app start", "app shutdown", "app shutdown"}));
  // The host no longer holds it; destroying it finds no entry.
  app.reset();
  EXPECT_EQ(calls.back(), "app destroyed");

  // A removed application is no longer the host's.
  auto other = host->createApplication<RecordingApp>("other", calls);
  // One reference is the test's and one the host's, so the removal brings the count from 2 to 1.
  EXPECT_EQ(other.use_count(), 2);
  host->removeApplication(other.get());
  EXPECT_EQ(other.use_count(), 1);
}

TEST(DemdApplicationHost, AnApplicationHeldByAQueuedHandlerGoesWhileTheHostIsWhole) {
  std::vector<std::string> calls;
  auto host = ApplicationHost::create<Host>("dem-app");
  auto app = host->createApplication<RecordingApp>("late", calls);
  // A handler that never ran holds the last reference (a telemetry send posted at the end).
  boost::asio::post(host->ioContext(), [app] {});
  app.reset();
  host.reset();  // the application's destructor reaches the host's list while it still exists
  EXPECT_EQ(calls.back(), "late destroyed");
}

}  // namespace
}  // namespace vesk::platform
