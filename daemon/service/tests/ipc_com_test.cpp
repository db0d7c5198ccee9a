// The callers' waiting room and the service thread's wake-up: turns by user, the caps of one
// user's share, and the wait's results.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ipc-com.h"
#include "vesk-unique.h"

namespace {

caller_request from(uid_t uid, std::string frame, int32_t connection = 0) {
  return caller_request{std::move(frame), uid, connection, 0};
}

// The order the requests are served in, as "uid:frame".
std::vector<std::string> drain(CallerQueue* queue) {
  std::vector<std::string> order;
  while (auto next = queue->pop()) order.push_back(std::to_string(next->uid) + ":" + next->frame);
  return order;
}

// A member who queued a flood first still lets every other member in after one of its own
// requests; each user's requests keep their order.
TEST(CallerQueue, UsersTakeTurns) {
  CallerQueue queue;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(from(1001, "flood" + std::to_string(i))));
  ASSERT_TRUE(queue.push(from(1000, "status")));
  ASSERT_TRUE(queue.push(from(0, "root")));
  ASSERT_TRUE(queue.push(from(1000, "users")));
  EXPECT_EQ(queue.size(), 8u);
  EXPECT_EQ(drain(&queue),
            (std::vector<std::string>{"1001:flood0", "1000:status", "0:root", "1001:flood1",
                                      "1000:users", "1001:flood2", "1001:flood3", "1001:flood4"}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
  // A user who comes back later waits behind those already waiting.
  ASSERT_TRUE(queue.push(from(1001, "a")));
  ASSERT_TRUE(queue.push(from(1000, "b")));
  ASSERT_TRUE(queue.push(from(1001, "c")));
  EXPECT_EQ(drain(&queue), (std::vector<std::string>{"1001:a", "1000:b", "1001:c"}));
}

// One user's share is capped in requests and bytes, and all of them in bytes: past a cap that
// user's request is refused while the others still get in.
TEST(CallerQueue, OneUsersShareIsCapped) {
  CallerQueue queue(CallerQueue::Limits{3, 10, 16});
  EXPECT_TRUE(queue.push(from(1001, "1")));
  EXPECT_TRUE(queue.push(from(1001, "2")));
  EXPECT_TRUE(queue.push(from(1001, "3")));
  EXPECT_FALSE(queue.push(from(1001, "4"))) << "four requests";
  EXPECT_TRUE(queue.push(from(1000, "123456789")));
  EXPECT_FALSE(queue.push(from(1000, "xx"))) << "eleven bytes of one user";
  EXPECT_TRUE(queue.push(from(1002, "abc")));
  EXPECT_FALSE(queue.push(from(1003, "abcd"))) << "seventeen bytes of all";
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue.bytes(), 15u);
  ASSERT_TRUE(queue.pop());
  EXPECT_TRUE(queue.push(from(1003, "d")));
  queue.clear();
  EXPECT_FALSE(queue.pop());
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(IpcCom, WakeUpAndWait) {
  vesk::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake.valid());
  EXPECT_EQ(ipc_wait_for_wake(-1), -EBADF);
  // Two wake-ups before a wait are one; the wait drains them.
  EXPECT_EQ(ipc_wake(wake.get()), 0);
  EXPECT_EQ(ipc_wake(wake.get()), 0);
  EXPECT_EQ(ipc_wait_for_wake(wake.get()), 0);
  eventfd_t left = 0;
  EXPECT_NE(::eventfd_read(wake.get(), &left), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ipc_wake(1 << 20), -EBADF);
}

}  // namespace
