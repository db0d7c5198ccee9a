// The second process of the IPC tests: serves its own endpoint, connects to the test's, sends
// "msg 0" .. "msg N-1" and expects "reply 0" .. "reply N-1" back in order, then closes.
// Usage: vesk_ipc_test_peer <socket dir> <own endpoint> <test endpoint> <count>
// Prints "connected <id>", then "ok" on success; exits 0 only when everything arrived in order.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IIpc.h"

namespace {

class StderrLogger : public vesk::rt::ILogger {
 public:
  // The format indexes count the implicit this as 1, which makes fmt the fifth argument and the
  // variable ones start at the sixth.
  void log(vesk::rt::LogLevel level, const char*, int, const char* fmt, ...) override
      __attribute__((format(printf, 5, 6))) {
    // Keeps stderr to warnings and worse; the result lines go to stdout.
    if (level < vesk::rt::LogLevel::Warning) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
  }
};

int run_peer(int argc, char** argv) {
  // Wrong usage exits with 2, a failed exchange with 1.
  if (argc != 5) return 2;
  const std::string directory = argv[1];
  const int count = std::atoi(argv[4]);

  boost::asio::io_context io;
  // Keeps io.run() from returning while no work is pending, for instance before the endpoint
  // exists.
  auto guard = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> replies;
  int closed = 0;
  int exit_code = 1;
  {
    vesk::platform::IpcOptions options;
    options.socketDirectory = directory;
    auto ipc = vesk::platform::CreateIpc(io, argv[2], std::make_shared<StderrLogger>(), options);
    auto data = ipc->onDataReceived().subscribe([&](const vesk::platform::IpcEventDataReceived& e) {
      std::lock_guard lock(mutex);
      replies.emplace_back(e.data);
      changed.notify_all();
    });
    auto gone =
        ipc->onConnectionClosed().subscribe([&](const vesk::platform::IpcEventConnectionClosed&) {
          std::lock_guard lock(mutex);
          ++closed;
          changed.notify_all();
        });

    int32_t id = ipc->connect(argv[3]);
    std::printf("connected %d\n", id);
    for (int i = 0; i < count; ++i) ipc->data_send(id, "msg " + std::to_string(i));

    std::unique_lock lock(mutex);
    // Gives up after 20 seconds with all false. With a count of 0 the condition holds at once.
    bool all = changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return static_cast<int>(replies.size()) >= count; });
    lock.unlock();
    bool in_order = all;
    // Starts false after a timeout, so replies is never indexed past its end; otherwise it stops
    // at the first mismatch.
    for (int i = 0; in_order && i < count; ++i)
      in_order = replies[i] == "reply " + std::to_string(i);
    // Called without the lock, because the closed handler takes the same mutex.
    ipc->close_connection(id);
    lock.lock();
    // Success also needs exactly one closed event and 0 as the connection's id.
    if (in_order && closed == 1 && id == 0) {
      std::printf("ok\n");
      exit_code = 0;
    } else {
      std::printf("failed: %zu replies, %d closed, id %d\n", replies.size(), closed, id);
    }
    lock.unlock();
    // Stops the endpoint while the io thread still runs; the block's end then destroys it before
    // the io_context is stopped.
    ipc->stop();
  }
  guard.reset();
  io.stop();
  // Must follow the stop and precede the return: destroying a thread that is still joinable
  // terminates the process.
  io_thread.join();
  std::fflush(stdout);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_peer(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "failed: unknown exception\n");
  }
  return 1;
}
