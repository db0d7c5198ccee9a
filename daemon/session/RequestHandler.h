// The entry of the class-based client front: packed command-channel requests (IPC_Command)
// run one at a time on a worker thread of the handler's own, from a queue of at most 64, against
// the client core it owns over the platform adapter. Every queued request's completion is
// called exactly once: by the worker with the core's result and reply, or, for a request still
// queued when the handler goes, by the destructor with -11. Nothing a request or a completion
// throws leaves the worker. Logs on the channel "ui-req".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IClientCore.h"
#include "common/ipc.pb-c.h"

namespace vesk {

struct PlatformAdapter;

constexpr size_t kRequestQueueCapacity = 64;

class RequestHandler {
 public:
  using Completion = std::function<void(int result, const std::string& reply)>;

  // Throws std::invalid_argument ("Platform adapter must not be null") without an adapter, and
  // rethrows when the worker cannot start (nothing is left registered then).
  explicit RequestHandler(std::unique_ptr<PlatformAdapter> adapter);
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // 0 when queued (both arguments moved in); -16 once the handler is stopping, -17 with 64
  // requests waiting: a refused request and its completion stay with the caller.
  int push(std::string&& request, Completion&& completion);

  // One request: 0 or a negative code, with the reply filled (a status JSON when the command
  // answers nothing of its own). Cancelled requests run no command and give -11.
  int handle(const std::string& request, std::string& reply, bool cancelled);

 private:
  struct PendingRequest {
    std::string request;
    Completion completion;
  };

  void workerLoop();
  int dispatch(const IPCCommand& command, std::string& reply);

  std::unique_ptr<IClientCore> core_;
  std::thread worker_;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable wakeup_;
  std::deque<PendingRequest> queue_;
  bool stopping_ = false;
};

}  // namespace vesk
