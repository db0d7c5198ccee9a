#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DualContext.h"
#include "dem_logs.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using ::vesk::test::eventually;

bool threadAlive(pid_t tid) {
  struct stat st {};
  return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// The kernel ids of the loop thread and of both pool threads; the two pool handlers wait for
// each other, so they must be on different threads.
std::vector<pid_t> contextThreads(DualContext& ctx) {
  std::promise<pid_t> loop;
  boost::asio::post(ctx.ioContext(), [&] { loop.set_value(gettid()); });
  std::latch both(2);
  std::promise<pid_t> first;
  std::promise<pid_t> second;
  boost::asio::post(ctx.threadPool(), [&] {
    both.arrive_and_wait();
    first.set_value(gettid());
  });
  boost::asio::post(ctx.threadPool(), [&] {
    both.arrive_and_wait();
    second.set_value(gettid());
  });
  return {loop.get_future().get(), first.get_future().get(), second.get_future().get()};
}

// Runs fn on the loop thread and waits for it.
template <typename F>
void onLoop(DualContext& ctx, F fn) {
  std::promise<void> done;
  boost::asio::post(ctx.ioContext(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

TEST(DualContext, ThreadIdOnlyWhileItRuns) {
  DualContext ctx;
  EXPECT_THROW(
      {
        try {
          (void)ctx.threadId();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ("thread is uninitialized", e.what());
          throw;
        }
      },
      std::runtime_error);
  ctx.run();
  std::thread::id loop;
  onLoop(ctx, [&] { loop = std::this_thread::get_id(); });
  EXPECT_EQ(loop, ctx.threadId());
  ctx.run();  // a second run changes nothing
  EXPECT_EQ(loop, ctx.threadId());
  ctx.stop();
  EXPECT_THROW((void)ctx.threadId(), std::runtime_error);
}

TEST(DualContext, AThrowingHandlerIsLoggedAndTheNextStillRuns) {
  test::DemLogs logs;
  DualContext ctx;
  ctx.run();
  boost::asio::post(ctx.ioContext(), [] { throw std::runtime_error("boom"); });
  boost::asio::post(ctx.ioContext(), [] { throw 7; });
  std::atomic<bool> after{false};
  boost::asio::post(ctx.ioContext(), [&] { after = true; });
  ASSERT_TRUE(eventually([&] { return after.load(); }));
  const auto caught = logs.sink().find("Caught Exception boom");
  ASSERT_EQ(1U, caught.size());
  EXPECT_EQ(spdlog::level::err, caught[0].level);
  EXPECT_EQ("main", caught[0].logger);
  EXPECT_EQ(1U, logs.sink().count("Unknown exception caught"));
  EXPECT_EQ(0U, logs.sink().count("io_context stopped"));  // the keep-alive holds it in run
}

TEST(DualContext, StoppingTheIoContextItselfResumesIt) {
  test::DemLogs logs;
  DualContext ctx;
  ctx.run();
  boost::asio::post(ctx.ioContext(), [&] { ctx.ioContext().stop(); });
  ASSERT_TRUE(eventually([&] { return logs.sink().count("io_context stopped") == 1; }));
  std::atomic<bool> ran{false};
  boost::asio::post(ctx.ioContext(), [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  const auto stopped = logs.sink().find("io_context stopped");
  ASSERT_EQ(1U, stopped.size());
  EXPECT_EQ(spdlog::level::info, stopped[0].level);
}

TEST(DualContext, StopReturnsWhenAllThreeThreadsHaveEnded) {
  test::DemLogs logs;
  DualContext ctx;
  ctx.stop();  // before any run: nothing, and the pool keeps its threads
  std::promise<void> pooled;
  boost::asio::post(ctx.threadPool(), [&] { pooled.set_value(); });
  pooled.get_future().get();

  ctx.run();
  const std::vector<pid_t> threads = contextThreads(ctx);
  for (pid_t tid : threads) EXPECT_TRUE(threadAlive(tid));
  ctx.stop();
  // A joined thread has ended; the kernel takes its entry out of /proc a moment later.
  for (pid_t tid : threads) {
    EXPECT_TRUE(eventually([tid] { return !threadAlive(tid); }, std::chrono::seconds(1))) << tid;
  }
  EXPECT_EQ(1U, logs.sink().count("io_context stopped"));
  ctx.stop();  // a second stop returns at once
}

TEST(DualContext, ARunAfterAStopServesFreshContextAndPool) {
  DualContext ctx;
  ctx.run();
  // A handler that is still queued when the stop comes (a task that did not stop in time).
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> leftOver{false};
  boost::asio::post(ctx.ioContext(), [&] {
    entered.set_value();
    release.get_future().wait();
  });
  boost::asio::post(ctx.ioContext(), [&] { leftOver = true; });
  entered.get_future().wait();
  std::thread stopper([&] { ctx.stop(); });
  // stop() waits for the handler in progress; let it go once the stop has been asked.
  ASSERT_TRUE(eventually([&] { return ctx.ioContext().stopped(); }));
  release.set_value();
  stopper.join();

  ctx.run();
  std::promise<void> pooled;
  boost::asio::post(ctx.threadPool(), [&] { pooled.set_value(); });
  EXPECT_EQ(std::future_status::ready, pooled.get_future().wait_for(std::chrono::seconds(10)));
  onLoop(ctx, [] {});
  EXPECT_FALSE(leftOver.load());
  ctx.stop();
}

TEST(DualContext, StopOnItsOwnThreadIsRefused) {
  test::DemLogs logs;
  DualContext ctx;
  ctx.run();
  onLoop(ctx, [&] { ctx.stop(); });
  std::promise<void> fromPool;
  boost::asio::post(ctx.threadPool(), [&] {
    ctx.stop();
    fromPool.set_value();
  });
  fromPool.get_future().get();
  EXPECT_EQ(2U, logs.sink().count("DualContext stop refused: called on one of its own threads"));
  EXPECT_NO_THROW((void)ctx.threadId());  // still running
  onLoop(ctx, [] {});
  ctx.stop();
}

// The last reference dropped by a handler: the destructor cannot join the thread it runs on, so
// another thread ends the context; every thread of it goes.
TEST(DualContext, LastReferenceDroppedOnItsOwnThread) {
  for (bool onPool : {true, false}) {
    SCOPED_TRACE(onPool ? "pool thread" : "loop thread");
    auto ctx = std::make_shared<DualContext>();
    ctx->run();
    const std::vector<pid_t> threads = contextThreads(*ctx);
    DualContext& raw = *ctx;
    // The handler waits until the post has returned: the post itself still uses the context.
    std::promise<void> posted;
    std::promise<void> dropped;
    auto drop = [last = std::move(ctx), wait = posted.get_future(), &dropped]() mutable {
      wait.wait();
      last.reset();
      dropped.set_value();
    };
    if (onPool) {
      boost::asio::post(raw.threadPool(), std::move(drop));
    } else {
      boost::asio::post(raw.ioContext(), std::move(drop));
    }
    posted.set_value();
    dropped.get_future().get();
    EXPECT_TRUE(eventually([&] {
      for (pid_t tid : threads) {
        if (threadAlive(tid)) return false;
      }
      return true;
    }));
  }
}

}  // namespace
}  // namespace vesk::dem
