/*
 * Exercises the pipe that carries messages to the library's worker thread: whole records, their
 * order, malformed headers, flushing, and the sleep that waits on the pipe. Most tests make a
 * fresh context, put records in with the dispatch functions or with raw writes, and take them out
 * with worker_pipe_read_records, which hands each whole record to a callback and keeps left-over
 * bytes in the pipe's tail. The tests that interrupt a running sleep use a second thread that
 * waits for a log line before it acts, since that line is the sign that the sleep has begun.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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

// Owns one context for the length of a test. The library is initialized by the first holder and
// left so for the later ones. The callbacks record is a member because its address goes to the
// context; the destructor body deletes the context before the members go.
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
  // A result of 0 means no whole record is left and a negative one a malformed header; both end
  // the loop. The bound of 16 passes keeps it finite if records keep coming.
  for (int i = 0; i < 16; ++i) {
    const int n = worker_pipe_read_records(&ctx->pipe, [&](const internal_msg& msg) {
      out.emplace_back(msg.type, internal_msg_kind(msg));
      return true;
    });
    if (n <= 0) break;
  }
  return out;
}

// What the reader saw: a record is whole when its packed part is (writer, seq) repeated, so any
// cut or mixed record shows, and in order when each writer's seq counts up from 0.
struct ReceivedRecords {
  // A writer seen for the first time gets 0 from operator[], so its first record must carry seq 0.
  std::map<int, int> next_seq;
  int received = 0;
  bool whole = true;

  // The payload is a command header followed by the packed bytes. The writer's number travels as
  // the command id and its seq as the correlation id, so each record says what its bytes must be.
  void take(const internal_msg& msg) {
    tunnel_cmd_msg head;
    std::memcpy(&head, msg.payload, sizeof(head));
    const int writer = head.command_id, seq = static_cast<int>(head.correlation_id);
    const uint8_t* packed = msg.payload + sizeof(head);
    for (uint32_t i = 0; i < head.packed_length; ++i) {
      // Must stay the same formula as in write_records, taken modulo 256. For writer 2, seq 3,
      // byte 4 it gives 62 + 3 + 4 = 69.
      if (packed[i] != static_cast<uint8_t>(writer * 31 + seq + i)) whole = false;
    }
    // A lost, repeated or swapped record clears the flag, and nothing sets it again.
    if (seq != next_seq[writer]) whole = false;
    next_seq[writer] = seq + 1;
    ++received;
  }
};

// Reads until expected records came, for at most 10 seconds.
void read_records(VeskContext* ctx, int expected, ReceivedRecords* records) {
  // With a deadline, a lost record ends as a wrong count in the test and not as a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (records->received < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{ctx->pipe.read_fd.get(), POLLIN, 0};
    // The 100 ms limit brings the loop back to its deadline check even when nothing arrives.
    if (::poll(&readable, 1, 100) <= 0) continue;
    worker_pipe_read_records(&ctx->pipe, [&](const internal_msg& msg) {
      records->take(msg);
      return true;
    });
  }
}

// One writer's records, of sizes from 0 to 1899 bytes.
void write_records(VeskContext* ctx, int writer, int count) {
  for (int seq = 0; seq < count; ++seq) {
    // Spreads the sizes without randomness: writer 0, seq 0 gives an empty record, and writer 1,
    // seq 20 gives (1940 + 13) % 1900 = 53 bytes.
    std::vector<uint8_t> packed(static_cast<size_t>((seq * 97 + writer * 13) % 1900));
    for (size_t i = 0; i < packed.size(); ++i) {
      packed[i] = static_cast<uint8_t>(writer * 31 + seq + static_cast<int>(i));
    }
    // A full pipe refuses the record whole; the writer waits until it takes more.
    for (int attempt = 0; attempt < 5000; ++attempt) {
      if (dispatch_tunnel_cmd_to_worker_thread(ctx, packed.data(), packed.size(), writer,
                                               static_cast<uint32_t>(seq), 0, nullptr,
                                               nullptr) == 0) {
        break;
      }
      // Waits for room for up to 100 ms so as not to spin; whatever poll returns, the next attempt
      // decides. A record still refused after 5000 attempts is given up, and shows on the reader's
      // side as a gap or a short count.
      pollfd writable{ctx->pipe.write_fd.get(), POLLOUT, 0};
      ::poll(&writable, 1, 100);
    }
  }
}

TEST(WorkerPipe, RecordsFromManyThreadsArriveWholeAndInOrder) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  ASSERT_NE(ctx, nullptr);
  constexpr int kWriters = 4, kPerWriter = 300;
  ReceivedRecords records;

  // Only the reader thread touches records until it is joined, so the struct needs no lock.
  std::thread reader([&] { read_records(ctx, kWriters * kPerWriter, &records); });
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([ctx, w] { write_records(ctx, w, kPerWriter); });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_TRUE(records.whole);
  EXPECT_EQ(records.received, kWriters * kPerWriter);
}

TEST(WorkerPipe, RecordCutAcrossReadsIsKeptUntilWhole) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  internal_msg msg{};
  msg.type = INTERNAL_MSG_LOCAL;
  // The length counts the payload alone: 4 bytes of local type and 100 bytes of pattern. The
  // header is added to it for the size on the wire.
  msg.length = 4 + 100;
  const int32_t local = LOCAL_MSG_REQUEST_CONFIG_UPDATE;
  std::memcpy(msg.payload, &local, 4);
  for (int i = 0; i < 100; ++i) msg.payload[4 + i] = static_cast<uint8_t>(i);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
  const size_t size = INTERNAL_MSG_HEADER_LENGTH + msg.length;
  const int write_fd = ctx->pipe.write_fd.get();

  // The cuts go from a few bytes at the start to a place further into the record. Each round must
  // leave the tail empty, so the next can use the same context.
  for (const size_t cut : {size_t{5}, size_t{16}, size_t{60}}) {
    ASSERT_EQ(::write(write_fd, bytes, cut), static_cast<ssize_t>(cut));
    int seen = 0;
    const auto count = [&](const internal_msg& m) {
      // Compares header and payload, so a byte lost or doubled where the two parts meet would
      // show.
      EXPECT_EQ(std::memcmp(&m, &msg, size), 0);
      ++seen;
      return true;
    };
    EXPECT_EQ(worker_pipe_read_records(&ctx->pipe, count), 0);
    // The cut part has left the pipe and waits in the tail, to be joined with the next read.
    EXPECT_EQ(ctx->pipe.tail.size(), cut);
    ASSERT_EQ(::write(write_fd, bytes + cut, size - cut), static_cast<ssize_t>(size - cut));
    EXPECT_EQ(worker_pipe_read_records(&ctx->pipe, count), 1);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(ctx->pipe.tail.empty());
  }
}

TEST(WorkerPipe, HeadersThatCannotStartARecordDropWhatIsBuffered) {
  struct Case {
    const char* what;
    int32_t type;
    int32_t reserved;
    uint64_t length;
  } cases[] = {
      {"an unknown type", 9, 0, 4},
      {"a reserved field that is not zero", INTERNAL_MSG_LOCAL, 1, 4},
      {"a length past one record", INTERNAL_MSG_TUNNEL_CMD, 0, MAX_INTERNAL_MSG_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A context per case, so that nothing left from one bad header can affect the next.
    ContextHolder holder;
    VeskContext* ctx = holder.ctx;
    // A good record first: it is handed over; the bad header after it drops the rest.
    ASSERT_EQ(dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_RESUME, 0, nullptr), 0);
    internal_msg bad{};
    bad.type = c.type;
    bad.reserved = c.reserved;
    bad.length = c.length;
    // Only the header and 4 payload bytes are written, which agrees with the length of 4 in the
    // first two cases; there the type or the reserved field alone is wrong.
    ASSERT_EQ(::write(ctx->pipe.write_fd.get(), &bad, INTERNAL_MSG_HEADER_LENGTH + 4),
              static_cast<ssize_t>(INTERNAL_MSG_HEADER_LENGTH + 4));
    // A valid record behind the bad one must be lost as well, since a header that cannot be
    // believed does not tell where the next record starts.
    ASSERT_EQ(dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_STOP, 0, nullptr), 0);
    vesk::test::LogCapture log;
    int handed = 0;
    // The callback's count is never 0, so it converts to true and would let the reader go on. The
    // result is -1 although one record was handed over.
    EXPECT_EQ(worker_pipe_read_records(&ctx->pipe, [&](const internal_msg&) { return ++handed; }),
              -1);
    EXPECT_EQ(handed, 1);
    EXPECT_TRUE(ctx->pipe.tail.empty());
    EXPECT_TRUE(log.contains("worker pipe holds a malformed record"));
  }
}

TEST(WorkerPipe, ReaderThatStopsLeavesTheRestForTheNextRead) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  for (int32_t type : {LOCAL_MSG_STOP, LOCAL_MSG_RECONNECT, LOCAL_MSG_RESUME}) {
    ASSERT_EQ(dispatch_local_msg_to_worker_thread(ctx, type, 0, nullptr), 0);
  }
  // The record for which the callback returns false counts as read: the result is 1, and STOP does
  // not come back in the drain below.
  EXPECT_EQ(worker_pipe_read_records(&ctx->pipe, [](const internal_msg&) { return false; }), 1);
  EXPECT_EQ(drain(ctx), (std::vector<std::pair<int, int>>{{INTERNAL_MSG_LOCAL, LOCAL_MSG_RECONNECT},
                                                          {INTERNAL_MSG_LOCAL, LOCAL_MSG_RESUME}}));
}

// Collects completion calls as (correlation id, timed out). The function is static to fit the
// plain function pointer, with the object passed through arg. It also checks that no response
// comes with a call, as expected for dropped commands.
struct Dropped {
  std::vector<std::pair<uint32_t, bool>> calls;
  static void cb(uint32_t corr, bool timed_out, void* arg, const void* response) {
    EXPECT_EQ(response, nullptr);
    static_cast<Dropped*>(arg)->calls.emplace_back(corr, timed_out);
  }
};

TEST(WorkerPipe, FlushCompletesTheTunnelCommandsItDropsAsTimedOut) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  Dropped dropped;
  const uint8_t packed[3] = {1, 2, 3};
  // The queue becomes command 41, a local message, command 42. Only the commands have a completion
  // to call.
  ASSERT_EQ(dispatch_tunnel_cmd_to_worker_thread(ctx, packed, sizeof(packed), 25, 41, 5,
                                                 Dropped::cb, &dropped),
            0);
  ASSERT_EQ(dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_RECONNECT, 0, nullptr), 0);
  ASSERT_EQ(dispatch_tunnel_cmd_to_worker_thread(ctx, packed, sizeof(packed), 11, 42, 5,
                                                 Dropped::cb, &dropped),
            0);
  // One record is already kept by a reader that stopped; the flush takes it too.
  EXPECT_EQ(worker_pipe_read_records(&ctx->pipe, [](const internal_msg&) { return false; }), 1);
  // Forgets earlier calls, so that what is compared below comes from the flush alone.
  dropped.calls.clear();
  flush_worker_pipe(ctx);
  // Command 41 was already handed to the reader, so the flush leaves it alone. Command 42 is
  // reported as timed out, and the local message goes without a call.
  EXPECT_EQ(dropped.calls, (std::vector<std::pair<uint32_t, bool>>{{42, true}}));
  EXPECT_TRUE(drain(ctx).empty());
  EXPECT_TRUE(ctx->pipe.tail.empty());
}

TEST(WorkerPipe, ShortWriteIsAFailureAndNothingIsPadded) {
  // A loopback TCP stream with small buffers takes part of a record when it is nearly full,
  // which a pipe never does.
  vesk::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port is 0, so the kernel picks a free one; getsockname then puts it in addr for the
  // connect.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  vesk::UniqueFd writer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ASSERT_EQ(::connect(writer.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  vesk::UniqueFd reader(::accept(listener.get(), nullptr, nullptr));
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  std::vector<uint8_t> filler(1500, 0xAB);
  // Bytes of the records reported as written whole; the cut record is not in it.
  size_t accepted = 0;
  vesk::test::LogCapture log;
  int rc = 0;
  // The writer's socket is non-blocking, so full buffers make the write fail where it would
  // otherwise wait for a reader that reads nothing yet. The loop stops at the first failure.
  for (int i = 0; i < 2000 && rc == 0; ++i) {
    rc = worker_pipe_write_record(writer.get(), INTERNAL_MSG_LOCAL, filler.size(), filler.data());
    if (rc == 0) accepted += INTERNAL_MSG_HEADER_LENGTH + filler.size();
  }
  EXPECT_EQ(rc, -1);
  // Count what reached the other end: whole records, plus at most the cut part of the last
  // one, never a second copy of its start.
  size_t got = 0;
  uint8_t buf[8192];
  // The reader's socket is non-blocking too: recv returns -1 once nothing is left, although the
  // writer is still open.
  ssize_t n;
  while ((n = ::recv(reader.get(), buf, sizeof(buf), 0)) > 0) got += static_cast<size_t>(n);
  EXPECT_GE(got, accepted);
  // A full extra record's worth of bytes would mean that the cut record had been completed or
  // padded after the failure.
  EXPECT_LT(got, accepted + INTERNAL_MSG_HEADER_LENGTH + filler.size());
  EXPECT_FALSE(log.contains("dummy bytes"));
  EXPECT_TRUE(log.contains("pipe_write wanted to write")) << "no short write happened";
}

TEST(WorkerPipe, LargestPayloadAndUnknownLocalTypes) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  // 2032 bytes is the largest payload a record takes; the death test below shows that one byte
  // more ends the process.
  std::vector<uint8_t> payload(2032, 1);
  EXPECT_EQ(dispatch_internal_msg_to_worker_thread(ctx, INTERNAL_MSG_LOCAL, 2032, payload.data()),
            0);
  vesk::test::LogCapture log;
  // An unknown local type is logged but still queued, so the reader has to cope with it.
  EXPECT_EQ(dispatch_local_msg_to_worker_thread(ctx, 15, 0, nullptr), 0);
  EXPECT_TRUE(log.contains("dispatch_local_msg_to_worker_thread wrong type! check this!"));
  const auto records = drain(ctx);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (std::pair<int, int>{INTERNAL_MSG_LOCAL, 15}));
}

TEST(WorkerPipeDeathTest, PayloadAboveTheRecordSizeStops) {
  ContextHolder holder;
  std::vector<uint8_t> payload(2033, 1);
  // The statement runs in a child process, so its end does not take the test down. The empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH(
      dispatch_internal_msg_to_worker_thread(holder.ctx, INTERNAL_MSG_LOCAL, 2033, payload.data()),
      "");
}

void count_call(void* arg) { ++*static_cast<int*>(arg); }
// A global, because the fallback takes no argument through which it could reach a local counter.
int g_fallbacks = 0;
void fallback() { ++g_fallbacks; }

TEST(WorkerPipe, CallbacksGoToTheWorkerOnlyWhileConnected) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  int calls = 0;
  // The new context is not connected, so the fallback runs in place of count_call and the call
  // still returns 0.
  EXPECT_EQ(send_local_msg_with_callback(ctx, count_call, &calls, fallback), 0);
  EXPECT_EQ(g_fallbacks, 1);
  EXPECT_FALSE(dispatch_callback_to_worker_thread(ctx, count_call, &calls));
  // Sets the state by hand to stand for a connected tunnel without making one.
  ctx->tunnel.state = STATE_AUTHENTICATED;
  // A null function is refused even while connected.
  EXPECT_FALSE(dispatch_callback_to_worker_thread(ctx, nullptr, &calls));
  EXPECT_TRUE(dispatch_callback_to_worker_thread(ctx, count_call, &calls));
  // The worker side: function and argument travel in the record.
  worker_pipe_read_records(&ctx->pipe, [](const internal_msg& msg) {
    worker_callback_fn fn;
    void* arg;
    // The payload holds 4 bytes of local type, then the function pointer at 4 and its argument at
    // 12, 8 bytes each. They are copied out because those offsets need not be aligned for a
    // pointer.
    std::memcpy(&fn, msg.payload + 4, 8);
    std::memcpy(&arg, msg.payload + 12, 8);
    fn(arg);
    return true;
  });
  // One call in all: the refused dispatches and the one that took the fallback left no record
  // behind.
  EXPECT_EQ(calls, 1);
}

TEST(WorkerPipe, SleepReturnsAtOnceWhenAlreadyInterrupted) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  ASSERT_EQ(dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_RECONNECT, 0, nullptr), 0);
  // Raises the flag directly, as vesk_stop would also post a message and blur the check on the
  // pipe below.
  ctx->tunnel.is_interrupted.set();
  const auto start = std::chrono::steady_clock::now();
  // The result is 1 for a sleep cut short and 0 for one that ran its full time.
  EXPECT_EQ(vesk_sleep_with_reason(ctx, 30, 36), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(drain(ctx).size(), 1u);  // the pipe was not touched
}

// The sleep reads the pipe each time a record arrives; counts those reads in the log.
int sleep_reads(const vesk::test::LogCapture& log) {
  int n = 0;
  for (const std::string& line : log.lines()) {
    n += line.find("is_stop_req_from_user - check stop request") != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(WorkerPipe, SleepKeepsGoingOverUnrelatedMessagesUntilItsTimeIsOver) {
  // The sleep's time moves only when the test advances this clock, so a slow machine cannot end it
  // early.
  vesk::test::ManualClock clock;
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  vesk::test::LogCapture log;
  std::thread noise([&] {
    // Three unrelated messages while the sleep's time stands still, each read by the sleep;
    // then its whole time passes and one more wakes it. The sleep flushes the pipe before it
    // starts, so the first comes once it has.
    EXPECT_TRUE(
        vesk::test::eventually([&] { return log.contains("vesk_sleep: prepare to sleep"); }));
    for (int i = 1; i <= 3; ++i) {
      dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_REQUEST_CONFIG_UPDATE, 0, nullptr);
      // Waits for each read before the next message is posted; otherwise one read could take
      // several messages and the count would fall short.
      EXPECT_TRUE(vesk::test::eventually([&] { return sleep_reads(log) >= i; }));
    }
    // The clock moves before the last message. The other way round, the sleep could read that
    // message with time still left and go back to waiting.
    clock.advance(std::chrono::seconds(30));
    dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_REQUEST_CONFIG_UPDATE, 0, nullptr);
  });
  EXPECT_EQ(vesk_sleep_with_reason(ctx, 30, 36), 0);
  noise.join();
  // The read is logged before it drains the pipe, so the last message may be drained together
  // with the third; either way the sleep ends after a read, its time over.
  EXPECT_GE(sleep_reads(log), 3);
  EXPECT_LE(sleep_reads(log), 4);
  EXPECT_TRUE(log.contains("timeout! (after read unrelated data)"));
}

// Atomic, because the stopper thread advances it while the sleeping thread may read it through
// measure_clock.
std::atomic<int64_t> g_measure_ms{0};
vesk::rt::TimeMeasure::TimePoint measure_clock() {
  return vesk::rt::TimeMeasure::TimePoint(std::chrono::milliseconds(g_measure_ms.load()));
}

TEST(WorkerPipe, SleepTimeGoesToTheAttachedMeasurementUnderItsReason) {
  ContextHolder holder;
  VeskContext* ctx = holder.ctx;
  std::unique_ptr<vesk::rt::TimeMeasure, decltype(&time_measure_destroy_context)> measure(
      time_measure_create_context(), &time_measure_destroy_context);
  g_measure_ms = 5000;
  measure->setClock(measure_clock);
  context_set_time_measure(&ctx->time_measure, measure.get());
  vesk::test::LogCapture log;
  std::thread stopper([&] {
    EXPECT_TRUE(
        vesk::test::eventually([&] { return log.contains("vesk_sleep: prepare to sleep"); }));
    // The time moves before the stop, so the sleep ends at 6234 after starting at 5000, which
    // makes exactly the 1234 ms looked for below.
    g_measure_ms += 1234;
    vesk_stop(ctx);
  });
  EXPECT_EQ(vesk_sleep_with_reason(ctx, 10, 36), 1);
  stopper.join();
  std::ostringstream text;
  measure->print(text);
  const std::string printed = text.str();
  // 36 is the reason given to the sleep, and the measurement lists the duration under it.
  EXPECT_TRUE(std::regex_search(printed, std::regex(R"(36\. +with duration: 1234ms)"))) << printed;
  // The measurement is destroyed before the holder, as locals go in reverse order; detaching it
  // keeps the context from holding a dangling pointer.
  context_set_time_measure(&ctx->time_measure, nullptr);
}

TEST(WorkerPipe, SleepEndsPromptlyOnStopInEveryState) {
  for (const int32_t state : {STATE_DISCONNECTED, STATE_CONNECTING, STATE_AUTHENTICATED}) {
    ContextHolder holder;
    VeskContext* ctx = holder.ctx;
    // The state is only set, with no tunnel behind it, to show that stopping a sleep does not
    // depend on it.
    ctx->tunnel.state = state;
    vesk::test::LogCapture log;
    std::thread stopper([&] {
      EXPECT_TRUE(
          vesk::test::eventually([&] { return log.contains("vesk_sleep: prepare to sleep"); }));
      vesk_stop(ctx);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vesk_sleep_with_reason(ctx, 10, 36), 1) << state;
    // Far below the 10 seconds asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << state;
    stopper.join();
  }
  // A resume from the device ends the sleep too.
  ContextHolder holder;
  vesk::test::LogCapture log;
  std::thread resumer([&] {
    EXPECT_TRUE(
        vesk::test::eventually([&] { return log.contains("vesk_sleep: prepare to sleep"); }));
    dispatch_local_msg_to_worker_thread(holder.ctx, LOCAL_MSG_RESUME, 0, nullptr);
  });
  // RESUME gives the same result as a stop, unlike the config update request in the earlier test,
  // which the sleep reads and ignores.
  EXPECT_EQ(vesk_sleep_with_reason(holder.ctx, 10, 36), 1);
  resumer.join();
}

}  // namespace
