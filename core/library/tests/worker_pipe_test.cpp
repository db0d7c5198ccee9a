#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "TimeMeasure.h"
#include "VeskContext.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-worker-pipe.h"

namespace {

struct ContextHolder {
  ContextHolder() {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    create_context_args args{};
    ctx = veskCreateContext(&args, &cb, nullptr);
  }
  ~ContextHolder() { vesk_delete_context(ctx); }
  callbacks cb{};
  VeskContext* ctx;
};

// Every record the pipe holds now, as (internal type, local type or command id).
std::vector<std::pair<int, int>> drain(VeskContext* ctx) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < 16; ++i) {
    const int n = worker_pipe_read_records(ctx, [&](const internal_msg& msg) {
      int32_t sub = -1;
      if (msg.type == INTERNAL_MSG_LOCAL) std::memcpy(&sub, msg.payload, 4);
      if (msg.type == INTERNAL_MSG_TUNNEL_CMD) {
        tunnel_cmd_msg head;
        std::memcpy(&head, msg.payload, sizeof(head));
        sub = head.command_id;
      }
      out.emplace_back(msg.type, sub);
      return true;
    });
    if (n <= 0) break;
  }
  return out;
}

TEST(WorkerPipe, RecordsFromManyThreadsArriveWholeAndInOrder) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  ASSERT_NE(ctx, nullptr);
  constexpr int kWriters = 4, kPerWriter = 300;
  std::atomic<bool> writers_done{false};
  std::map<int, int> next_seq;
  int received = 0;
  bool whole = true;

  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received < kWriters * kPerWriter && std::chrono::steady_clock::now() < deadline) {
      fd_set rfds;
      FD_ZERO(&rfds);
      FD_SET(ctx->pipe.read_fd, &rfds);
      timeval tv{0, 100000};
      if (::select(ctx->pipe.read_fd + 1, &rfds, nullptr, nullptr, &tv) <= 0) continue;
      worker_pipe_read_records(ctx, [&](const internal_msg& msg) {
        tunnel_cmd_msg head;
        std::memcpy(&head, msg.payload, sizeof(head));
        const int writer = head.command_id, seq = static_cast<int>(head.correlation_id);
        // The packed part is (writer, seq) repeated: any cut or mixed record shows.
        const uint8_t* packed = msg.payload + sizeof(head);
        for (uint32_t i = 0; i < head.packed_length; ++i) {
          if (packed[i] != static_cast<uint8_t>(writer * 31 + seq + i)) whole = false;
        }
        if (seq != next_seq[writer]) whole = false;
        next_seq[writer] = seq + 1;
        ++received;
        return true;
      });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([ctx, w] {
      for (int seq = 0; seq < kPerWriter; ++seq) {
        std::vector<uint8_t> packed(static_cast<size_t>((seq * 97 + w * 13) % 1900));
        for (size_t i = 0; i < packed.size(); ++i) {
          packed[i] = static_cast<uint8_t>(w * 31 + seq + static_cast<int>(i));
        }
        // A full pipe refuses the record whole; the writer tries again (bounded).
        for (int attempt = 0; attempt < 5000; ++attempt) {
          if (dispatch_tunnel_cmd_to_worker_thread(ctx, packed.data(), packed.size(), w,
                                                   static_cast<uint32_t>(seq), 0, nullptr,
                                                   nullptr) == 0) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  writers_done = true;
  reader.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(received, kWriters * kPerWriter);
}

TEST(WorkerPipe, RecordCutAcrossReadsIsKeptUntilWhole) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  internal_msg msg{};
  msg.type = INTERNAL_MSG_LOCAL;
  msg.length = 4 + 100;
  const int32_t local = LOCAL_MSG_REQUEST_CONFIG_UPDATE;
  std::memcpy(msg.payload, &local, 4);
  for (int i = 0; i < 100; ++i) msg.payload[4 + i] = static_cast<uint8_t>(i);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
  const size_t size = INTERNAL_MSG_HEADER_LENGTH + msg.length;

  for (const size_t cut : {size_t{5}, size_t{16}, size_t{60}}) {
    ASSERT_EQ(::write(ctx->pipe.write_fd, bytes, cut), static_cast<ssize_t>(cut));
    int seen = 0;
    const auto count = [&](const internal_msg& m) {
      EXPECT_EQ(std::memcmp(&m, &msg, size), 0);
      ++seen;
      return true;
    };
    EXPECT_EQ(worker_pipe_read_records(ctx, count), 0);
    EXPECT_EQ(ctx->pipe.tail.size(), cut);
    ASSERT_EQ(::write(ctx->pipe.write_fd, bytes + cut, size - cut),
              static_cast<ssize_t>(size - cut));
    EXPECT_EQ(worker_pipe_read_records(ctx, count), 1);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(ctx->pipe.tail.empty());
  }

  // Bytes that cannot start a record drop what is buffered instead of being trusted.
  vesk::test::LogCapture log;
  const uint8_t junk[16] = {9, 9, 9, 9};
  ASSERT_EQ(::write(ctx->pipe.write_fd, junk, sizeof(junk)), 16);
  EXPECT_EQ(worker_pipe_read_records(ctx, [](const internal_msg&) { return true; }), -1);
  EXPECT_TRUE(log.contains("worker pipe holds a malformed record"));
}

TEST(WorkerPipe, ShortWriteIsAFailureAndNothingIsPadded) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  // A loopback TCP stream with small buffers takes part of a record when it is nearly full,
  // which a pipe never does.
  int sv[2];
  const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  sv[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ASSERT_EQ(::connect(sv[0], reinterpret_cast<sockaddr*>(&addr), len), 0);
  sv[1] = ::accept(lst, nullptr, nullptr);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  ::close(lst);
  const int saved = ctx->pipe.write_fd;
  ctx->pipe.write_fd = sv[0];
  std::vector<uint8_t> filler(1500, 0xAB);
  size_t accepted = 0;
  vesk::test::LogCapture log;
  int rc = 0;
  for (int i = 0; i < 2000 && rc == 0; ++i) {
    rc = dispatch_internal_msg_to_worker_thread(ctx, INTERNAL_MSG_LOCAL, filler.size(),
                                                filler.data());
    if (rc == 0) accepted += INTERNAL_MSG_HEADER_LENGTH + filler.size();
  }
  ctx->pipe.write_fd = saved;
  EXPECT_EQ(rc, -1);
  // Count what reached the other end: whole records, plus at most the cut part of the last
  // one, never a second copy of its start.
  size_t got = 0;
  uint8_t buf[8192];
  ssize_t n;
  while ((n = ::recv(sv[1], buf, sizeof(buf), 0)) > 0) got += static_cast<size_t>(n);
  EXPECT_GE(got, accepted);
  EXPECT_LT(got, accepted + INTERNAL_MSG_HEADER_LENGTH + filler.size());
  EXPECT_FALSE(log.contains("dummy bytes"));
  EXPECT_TRUE(log.contains("pipe_write wanted to write")) << "no short write happened";
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(WorkerPipe, LargestPayloadAndUnknownLocalTypes) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  std::vector<uint8_t> payload(2032, 1);
  EXPECT_EQ(dispatch_internal_msg_to_worker_thread(ctx, INTERNAL_MSG_LOCAL, 2032, payload.data()),
            0);
  vesk::test::LogCapture log;
  EXPECT_EQ(dispatch_local_msg_to_worker_thread(ctx, 15, 0, nullptr), 0);
  EXPECT_TRUE(log.contains("dispatch_local_msg_to_worker_thread wrong type! check this!"));
  const auto records = drain(ctx);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (std::pair<int, int>{INTERNAL_MSG_LOCAL, 15}));
}

TEST(WorkerPipeDeathTest, PayloadAboveTheRecordSizeStops) {
  ContextHolder holder;
  std::vector<uint8_t> payload(2033, 1);
  EXPECT_DEATH(
      dispatch_internal_msg_to_worker_thread(holder.ctx, INTERNAL_MSG_LOCAL, 2033, payload.data()),
      "");
}

void count_call(void* arg) { ++*static_cast<int*>(arg); }
int g_fallbacks = 0;
void fallback() { ++g_fallbacks; }

TEST(WorkerPipe, CallbacksGoToTheWorkerOnlyWhileConnected) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  int calls = 0;
  EXPECT_EQ(send_local_msg_with_callback(ctx, count_call, &calls, fallback), 0);
  EXPECT_EQ(g_fallbacks, 1);
  EXPECT_FALSE(dispatch_callback_to_worker_thread(ctx, count_call, &calls));
  ctx->state = STATE_AUTHENTICATED;
  EXPECT_FALSE(dispatch_callback_to_worker_thread(ctx, nullptr, &calls));
  EXPECT_TRUE(dispatch_callback_to_worker_thread(ctx, count_call, &calls));
  // The worker side: function and argument travel in the record.
  worker_pipe_read_records(ctx, [](const internal_msg& msg) {
    worker_callback_fn fn;
    void* arg;
    std::memcpy(&fn, msg.payload + 4, 8);
    std::memcpy(&arg, msg.payload + 12, 8);
    fn(arg);
    return true;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_LT(make_correlation_id(), 64u * 1000000u);
}

TEST(WorkerPipe, SleepReturnsAtOnceWhenAlreadyInterrupted) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  ASSERT_EQ(dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_RECONNECT, 0, nullptr), 0);
  ctx->is_interrupted.set();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk_sleep_with_reason(ctx, 30, 36), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(drain(ctx).size(), 1u);  // the pipe was not touched
}

TEST(WorkerPipe, SleepKeepsGoingOverUnrelatedMessages) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  std::atomic<bool> done{false};
  std::thread noise([&] {
    for (int i = 0; i < 30 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_REQUEST_CONFIG_UPDATE, 0, nullptr);
    }
  });
  vesk::test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk_sleep_with_reason(ctx, 1, 36), 0);
  const auto slept = std::chrono::steady_clock::now() - start;
  done = true;
  noise.join();
  EXPECT_GE(slept, std::chrono::milliseconds(990));
  EXPECT_LT(slept, std::chrono::milliseconds(1500));
  EXPECT_TRUE(log.contains("timeout! (after read unrelated data)") ||
              log.contains("vesk_sleep timeout! (good, finished sleep)"));
}

TEST(WorkerPipe, SleepTimeGoesToTheAttachedMeasurementUnderItsReason) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  std::unique_ptr<vesk::rt::TimeMeasure, decltype(&time_measure_destroy_context)> measure(
      time_measure_create_context(), &time_measure_destroy_context);
  context_set_time_measure(&ctx->time_measure, measure.get());
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    vesk_stop(ctx);
  });
  EXPECT_EQ(vesk_sleep_with_reason(ctx, 10, 36), 1);
  stopper.join();
  std::ostringstream text;
  measure->print(text);
  std::smatch m;
  const std::string printed = text.str();
  ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(36\. +with duration: (\d+)ms)")))
      << printed;
  EXPECT_GE(std::stoi(m[1]), 100);
  EXPECT_LT(std::stoi(m[1]), 2000);
  context_set_time_measure(&ctx->time_measure, nullptr);
}

TEST(WorkerPipe, SleepEndsPromptlyOnStopInEveryState) {
  for (const int32_t state : {STATE_DISCONNECTED, STATE_CONNECTING, STATE_AUTHENTICATED}) {
    ContextHolder holder;
    VeskContext* ctx = holder.ctx;
    ctx->state = state;
    std::thread stopper([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      vesk_stop(ctx);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vesk_sleep_with_reason(ctx, 10, 36), 1) << state;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << state;
    stopper.join();
  }
  // A resume from the device ends the sleep too.
  ContextHolder holder;
  std::thread resumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dispatch_local_msg_to_worker_thread(holder.ctx, LOCAL_MSG_RESUME, 0, nullptr);
  });
  EXPECT_EQ(vesk_sleep_with_reason(holder.ctx, 10, 36), 1);
  resumer.join();
}

}  // namespace
