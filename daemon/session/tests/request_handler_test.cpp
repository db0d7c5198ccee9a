// The request handler over a real client core: what each request is answered with, its
// bounded queue, a stop with requests still waiting, and completions that throw. Completions
// pass a gate the test opens one request at a time, so the worker can be held busy.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlatformAdapter.h"
#include "RequestHandler.h"
#include "VeskContext.h"
#include "common/ipc.pb-c.h"
#include "platform-ops.h"
#include "session-driver.h"
#include "session_fixture.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-errors.h"

namespace {

using vesk::RequestHandler;
using vesk::test::eventually;

constexpr size_t kSecret = 1, kProfile = 2;

std::string command(int id, bool with_cfg = false) {
  IPCCommand cmd = IPC__COMMAND__INIT;
  cmd.command_id = static_cast<IPCCommandId>(id);
  IPCCfg cfg = IPC__CFG__INIT;
  if (with_cfg) cmd.command_cfg = &cfg;
  std::string out(ipc__command__get_packed_size(&cmd), '\0');
  ipc__command__pack(&cmd, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

struct Answer {
  int result;
  std::string reply;
};

// Records completions in order; each waits at the gate until the test lets it through.
class Answers {
 public:
  RequestHandler::Completion completion() {
    return [this](int result, const std::string& reply) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return permits_ > 0; });
      if (permits_ > 0 && permits_ != kOpen) --permits_;
      --waiting_;
      answers_.push_back({result, reply});
      changed_.notify_all();
    };
  }
  void allow(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ = n;
    changed_.notify_all();
  }
  void open() { allow(kOpen); }
  bool wait_waiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ == n; });
  }
  bool wait_count(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return answers_.size() >= n; });
  }
  std::vector<Answer> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  static constexpr int kOpen = 1 << 30;
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = kOpen;
  int waiting_ = 0;
  std::vector<Answer> answers_;
};

// The preflight of a connect holds its run until released or until the run is asked to stop.
std::atomic<bool> g_release{false};
std::atomic<int> g_preflights{0};
int held_preflight(void* context, const connect_arg*, tunnel_info*) {
  ++g_preflights;
  const auto* ctx = static_cast<VeskContext*>(context);
  eventually([ctx] { return g_release.load() || ctx->tunnel.is_interrupted.isStopRequested(); },
             std::chrono::seconds(10));
  return ERR_USER_INTERRUPTED;
}
int no_tunnel(void*, const connect_arg*, tunnel_info*) { return ERR_AUTH_FAILURE; }

struct Handler {
  Handler() {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    g_release = false;
    g_preflights = 0;
    const session_driver_steps steps{held_preflight, no_tunnel};
    session_driver_set_steps(&steps);
    items[kProfile] = R"({"account":"acme","user":"alice","accountId":7,"userId":9})";
    items[kSecret] = "stored-token";
    DeviceInformationCallbacks device{};
    device.fillDeviceInformation = platform_fill_device_information;
    device.fillHostIdentity = platform_fill_host_identity;
    handler = std::make_unique<RequestHandler>(std::make_unique<vesk::PlatformAdapter>(
        std::make_unique<vesk::session_test::NullNetwork>(),
        std::make_unique<vesk::session_test::MapStorage>(&items), device, "/tmp/",
        "http://127.0.0.1"));
  }
  ~Handler() {
    g_release = true;
    answers.open();
    handler.reset();
    session_driver_set_steps(nullptr);
  }
  Answer run(const std::string& request) {
    const size_t before = answers.taken().size();
    EXPECT_EQ(handler->push(std::string(request), answers.completion()), 0);
    EXPECT_TRUE(answers.wait_count(before + 1));
    return answers.taken().back();
  }

  std::map<size_t, std::string> items;
  Answers answers;
  std::unique_ptr<RequestHandler> handler;
};

const char kDisconnectedStatus[] =
    R"({"type":"status","code":0,"state":"STATE_DISCONNECTED","connected_via_office":false})";

TEST(RequestHandler, AnswersEachRequestFromTheCoreOrWithAStatus) {
  struct Row {
    const char* name;
    std::string request;
    int result;
    std::string reply;
    const char* log;
  };
  auto fallback = [](int code, const char* name) {
    return R"({"type":"status","code":)" + std::to_string(code) +
           R"(,"state":"STATE_DISCONNECTED","connected_via_office":false,"message":")" + name +
           "\"}";
  };
  const Row rows[] = {
      {"0 bytes", "", -ERR_ARG, fallback(-ERR_ARG, "ERR_ARG"),
       "Failed to unpack IPC command (0 bytes)"},
      {"status", command(IPC__COMMAND__ID__Status), 0, kDisconnectedStatus, nullptr},
      {"disconnect answers with the status", command(IPC__COMMAND__ID__Disconnect), 0,
       kDisconnectedStatus, nullptr},
      {"id 28", command(28), -ERR_NOT_SUPPORTED, fallback(-ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED"),
       "Unknown command_id=28"},
      {"id 0", command(IPC__COMMAND__ID__ExternalBrowser), -ERR_NOT_SUPPORTED,
       fallback(-ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED"), "Ignoring non-request command_id=0"},
      {"connect without a configuration", command(IPC__COMMAND__ID__Connect), -ERR_ARG,
       fallback(-ERR_ARG, "ERR_ARG"), nullptr},
      {"unsupported command", command(IPC__COMMAND__ID__set_log_level), -ERR_NOT_SUPPORTED,
       fallback(-ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED"), nullptr},
      {"delete user", command(IPC__COMMAND__ID__delete_user, true), 0,
       R"({"type":"delete_user","code":0,"message":"User deleted"})", nullptr},
  };
  Handler h;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vesk::test::LogCapture log;
    const Answer answer = h.run(row.request);
    EXPECT_EQ(answer.result, row.result);
    EXPECT_EQ(answer.reply, row.reply);
    if (row.log != nullptr) {
      EXPECT_TRUE(log.contains(row.log));
    }
  }
  EXPECT_EQ(g_preflights.load(), 0) << "no request started a run";
}

TEST(RequestHandler, AUserIsNotDeletedWhileConnected) {
  Handler h;
  const Answer connected = h.run(command(IPC__COMMAND__ID__Connect, true));
  ASSERT_EQ(connected.result, 0);
  EXPECT_NE(connected.reply.find(R"("type":"status")"), std::string::npos) << connected.reply;
  ASSERT_TRUE(eventually([] { return g_preflights.load() == 1; }));
  const Answer refused = h.run(command(IPC__COMMAND__ID__delete_user, true));
  EXPECT_EQ(refused.result, -ERR_ILLEGAL_STATE);
  EXPECT_EQ(refused.reply,
            R"({"type":"delete_user","code":16,"message":"Disconnect before you remove a user."})");
  EXPECT_EQ(h.run(command(IPC__COMMAND__ID__Disconnect)).reply, kDisconnectedStatus);
}

// The worker is held in a completion while the queue fills; at the stop, what is still queued
// is completed as cancelled.
TEST(RequestHandler, QueueHoldsSixtyFourAndAStopCancelsWhatWaits) {
  Handler h;
  vesk::test::LogCapture log;
  h.answers.allow(0);
  ASSERT_EQ(h.handler->push(command(IPC__COMMAND__ID__Status), h.answers.completion()), 0);
  ASSERT_TRUE(h.answers.wait_waiting(1)) << "the worker is busy";
  for (size_t i = 0; i < vesk::kRequestQueueCapacity; ++i) {
    const int id = i == 1 ? IPC__COMMAND__ID__delete_user : IPC__COMMAND__ID__Version;
    ASSERT_EQ(
        h.handler->push(command(id, id == IPC__COMMAND__ID__delete_user), h.answers.completion()),
        0);
  }
  std::string request = command(IPC__COMMAND__ID__Status);
  RequestHandler::Completion completion = h.answers.completion();
  EXPECT_EQ(h.handler->push(std::move(request), std::move(completion)), -ERR_BUFFER_SPACE);
  // A refused push leaves both with the caller: the moved-from state is what is tested.
  // NOLINTNEXTLINE(bugprone-use-after-move): see above
  EXPECT_EQ(request, command(IPC__COMMAND__ID__Status)) << "a refused request stays the caller's";
  // NOLINTNEXTLINE(bugprone-use-after-move): see above
  EXPECT_TRUE(completion);
  EXPECT_TRUE(log.contains("Request dropped: queue full (64)"));

  // Once the worker takes the next request there is room for one more.
  h.answers.allow(1);
  ASSERT_TRUE(eventually([&] {
    return h.handler->push(command(IPC__COMMAND__ID__Status), h.answers.completion()) == 0;
  }));
  ASSERT_TRUE(h.answers.wait_waiting(1));

  // The stop begins while the worker is still held (the destructor waits for it), so the
  // object stays while a push is tried: with the queue full, a push changes nothing until the
  // stop refuses it.
  RequestHandler* handler = h.handler.get();
  std::thread stopper([&] { h.handler.reset(); });
  const bool refused = eventually([&] {
    return handler->push(command(IPC__COMMAND__ID__Status), h.answers.completion()) ==
           -ERR_ILLEGAL_STATE;
  });
  h.answers.open();
  stopper.join();
  EXPECT_TRUE(refused);

  // The two the worker ran, then every queued one cancelled, in order.
  const std::vector<Answer> answers = h.answers.taken();
  ASSERT_EQ(answers.size(), 2 + vesk::kRequestQueueCapacity);
  EXPECT_EQ(answers[0].result, 0);
  EXPECT_EQ(answers[1].result, 0);
  for (size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i].result, -ERR_USER_INTERRUPTED);
  EXPECT_EQ(answers[2].reply,
            R"({"type":"delete_user","code":11,"message":"Couldn't remove the user."})");
  EXPECT_EQ(answers[3].reply, R"({"type":"status","code":-11,"state":"STATE_DISCONNECTED",)"
                              R"("connected_via_office":false,"message":"ERR_USER_INTERRUPTED"})");
  EXPECT_TRUE(log.contains("Worker stopped, 64 request(s) discarded"));
}

TEST(RequestHandler, ACompletionThatThrowsIsLoggedAndTheWorkerGoesOn) {
  Handler h;
  vesk::test::LogCapture log;
  ASSERT_EQ(h.handler->push(command(IPC__COMMAND__ID__Status),
                            [](int, const std::string&) { throw std::runtime_error("boom"); }),
            0);
  EXPECT_EQ(h.run(command(IPC__COMMAND__ID__Status)).result, 0);
  EXPECT_TRUE(log.contains("Completion threw: boom"));
}

}  // namespace
