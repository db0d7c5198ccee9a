#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NotificationsTopic.h"
#include "test_support.h"

namespace notifications_topic_test {

using vesk::rt::NotificationsTopicPublisher;
using vesk::rt::Subscription;

TEST(NotificationsTopic, CallsSubscribersInOrderUntilReset) {
  NotificationsTopicPublisher<int> publisher;
  std::vector<std::string> calls;
  Subscription first = publisher.topic().subscribe(
      [&](const int& v) { calls.push_back("first " + std::to_string(v)); });
  Subscription second = publisher.topic().subscribe(
      [&](const int& v) { calls.push_back("second " + std::to_string(v)); });
  publisher.publish(1);
  first.reset();
  first.reset();
  publisher.publish(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1", "second 2"}));
  EXPECT_FALSE(first.active());

  // Moving a handle keeps the subscription; the moved-from handle is inert.
  Subscription moved = std::move(second);
  publisher.publish(3);
  EXPECT_EQ(calls.back(), "second 3");
  moved = Subscription();
  publisher.publish(4);
  EXPECT_EQ(calls.size(), 4u);
}

TEST(NotificationsTopic, HandleMayOutliveTheTopic) {
  Subscription handle;
  {
    NotificationsTopicPublisher<int> publisher;
    handle = publisher.topic().subscribe([](const int&) {});
  }
  handle.reset();
  EXPECT_FALSE(handle.active());
}

// One subscriber that throws neither stops the others nor reaches the publisher.
TEST(NotificationsTopic, ThrowingSubscriberIsReportedAndSkipped) {
  std::vector<std::string> failures;
  NotificationsTopicPublisher<int> publisher(
      [&](const char* what) { failures.emplace_back(what); });
  int after = 0;
  Subscription a =
      publisher.topic().subscribe([](const int&) { throw std::runtime_error("subscriber broke"); });
  Subscription b = publisher.topic().subscribe([](const int&) { throw 7; });
  Subscription c = publisher.topic().subscribe([&](const int&) { ++after; });
  EXPECT_NO_THROW(publisher.publish(1));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(failures, (std::vector<std::string>{"subscriber broke", "unknown exception"}));

  NotificationsTopicPublisher<int> silent;
  Subscription d = silent.topic().subscribe([](const int&) { throw std::logic_error("x"); });
  EXPECT_NO_THROW(silent.publish(1));
}

// Callbacks run outside the topic's lock: they may subscribe, unsubscribe (themselves too) and
// publish again without deadlock.
TEST(NotificationsTopic, CallbackMayChangeSubscriptions) {
  NotificationsTopicPublisher<int> publisher;
  Subscription self;
  Subscription added;
  int self_calls = 0;
  int added_calls = 0;
  self = publisher.topic().subscribe([&](const int& v) {
    ++self_calls;
    self.reset();
    added = publisher.topic().subscribe([&](const int&) { ++added_calls; });
    if (v == 1) publisher.publish(2);
  });
  publisher.publish(1);
  EXPECT_EQ(self_calls, 1);
  // The nested publish saw the new subscriber, the outer one only its snapshot.
  EXPECT_EQ(added_calls, 1);
  publisher.publish(3);
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(added_calls, 2);
}

// A reset on one thread waits for a call that runs on another, so the subscriber may destroy
// what its callback uses as soon as reset returns.
TEST(NotificationsTopic, ResetWaitsForACallInProgress) {
  NotificationsTopicPublisher<int> publisher;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  Subscription handle = publisher.topic().subscribe([&](const int&) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread publishing([&] { publisher.publish(1); });
  ASSERT_TRUE(vesk::test::eventually([&] { return entered.load(); }));
  bool finished_when_reset_returned = false;
  std::thread resetting([&] {
    handle.reset();
    finished_when_reset_returned = finished;
  });
  // Gives a reset that does not wait the time to return early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  resetting.join();
  publishing.join();
  EXPECT_TRUE(finished_when_reset_returned);
}

TEST(NotificationsTopic, ConcurrentPublishAndSubscribe) {
  NotificationsTopicPublisher<int> publisher;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread publishing([&] {
    for (int i = 0; i < 2000; ++i) publisher.publish(i);
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) {
    Subscription s = publisher.topic().subscribe([&](const int&) { ++calls; });
  }
  publishing.join();
  Subscription last = publisher.topic().subscribe([&](const int&) { ++calls; });
  int before = calls;
  publisher.publish(0);
  EXPECT_EQ(calls, before + 1);
}

}  // namespace notifications_topic_test
