/*
 * Runs packed IPC commands through the client core one after another and gives each result, with a
 * reply, to the request's completion. push() queues under mutex_ and wakes the worker; workerLoop
 * takes one entry, handle() unpacks it, dispatch() picks the core call, and handle() then fills in
 * a reply where the core gave none. guarded() stands around the core call, the whole request and
 * the completion, so an exception from any of them ends as a log line and a code. The destructor
 * joins the worker before it answers what is still queued, and drops the core after that.
 */
#include "RequestHandler.h"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "ClientCore.h"
#include "PlatformAdapter.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"
#include "vesk-unique.h"

namespace vesk {

namespace {

log_desc ld_ui_req = LOG_DESC_INIT("ui-req", LOG_LEVEL_DEBUG);

#define REQ_LOG(level, function, ...) \
  vesk_log(&ld_ui_req, (level), (function), __LINE__, __VA_ARGS__)

// Runs body; an exception is logged under the label and gives -12 (ERR_UNKNOWN).
template <typename Body>
int guarded(const char* label, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    REQ_LOG(LOG_LEVEL_ERROR, "guarded", "%s threw: %s", label, e.what());
  } catch (...) {
    REQ_LOG(LOG_LEVEL_ERROR, "guarded", "%s threw unknown exception", label);
  }
  return -ERR_UNKNOWN;
}

// The code from guarded() is ignored: a completion that throws has already been called and is not
// called again.
void complete(const char* label, const RequestHandler::Completion& completion, int result,
              const std::string& reply) {
  if (!completion) return;
  guarded(label, [&] {
    completion(result, reply);
    return 0;
  });
}

// Packs the nested configuration again as bytes of its own, since the core takes it in packed
// form. The buffer is sized first because the pack call does not check its length; a missing
// configuration gives an empty string.
std::string packed_configuration(const IPCCommand& command) {
  if (command.command_cfg == nullptr) return {};
  std::string out(ipc__cfg__get_packed_size(command.command_cfg), '\0');
  ipc__cfg__pack(command.command_cfg, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string payload(const IPCCommand& command) {
  return command.command_payload != nullptr ? command.command_payload : "";
}

const char* delete_user_message(int result) {
  switch (result) {
    case 0:
      return "User deleted";
    case -ERR_ILLEGAL_STATE:
      return "Disconnect before you remove a user.";
    case -ERR_ARG:
      return "Can't remove this user.";
    default:
      return "Couldn't remove the user.";
  }
}

std::string delete_user_reply(int result) {
  nlohmann::ordered_json reply;
  reply["type"] = "delete_user";
  // The code goes out without its sign, unlike in fallback_status: a result of -16
  // (ERR_ILLEGAL_STATE) becomes "code":16 with the text about disconnecting first.
  reply["code"] = std::abs(result);
  reply["message"] = delete_user_message(result);
  return reply.dump();
}

// The answer of a request that produced no reply of its own and no status.
std::string fallback_status(int result) {
  nlohmann::ordered_json reply;
  reply["type"] = "status";
  // Keeps the sign, so a cancelled request shows -11 here, while error_to_str below is given 11.
  reply["code"] = result;
  reply["state"] = "STATE_DISCONNECTED";
  reply["connected_via_office"] = false;
  reply["message"] = error_to_str(std::abs(result));
  return reply.dump();
}

}  // namespace

RequestHandler::RequestHandler(std::unique_ptr<PlatformAdapter> adapter) {
  if (!adapter) throw std::invalid_argument("Platform adapter must not be null");
  core_ = std::make_unique<ClientCore>(std::move(adapter));
  // Registered before the worker starts, as the worker logs on this channel.
  register_log_desc(&ld_ui_req);
  try {
    worker_ = std::thread([this] { workerLoop(); });
  } catch (const std::exception& e) {
    REQ_LOG(LOG_LEVEL_ERROR, "RequestHandler", "Failed to start worker: %s", e.what());
    // A constructor that throws gets no destructor call, so the registration is undone by hand.
    unregister_log_desc(&ld_ui_req);
    throw;
  }
  REQ_LOG(LOG_LEVEL_INFO, "RequestHandler", "Worker started, queue capacity %zu",
          kRequestQueueCapacity);
}

RequestHandler::~RequestHandler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the worker cannot test the old value and then go to sleep past
    // the notification.
    stopping_ = true;
  }
  wakeup_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::deque<PendingRequest> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that the completions run without the lock: one that calls push() gets -16
    // instead of blocking on mutex_. They run on the destroying thread.
    left.swap(queue_);
  }
  const size_t discarded = left.size();
  for (const PendingRequest& entry : left) {
    if (!entry.completion) continue;
    std::string reply;
    const int result =
        guarded("Cancelled request", [&] { return handle(entry.request, reply, true); });
    complete("Discarded completion", entry.completion, result, reply);
  }
  core_.reset();
  REQ_LOG(LOG_LEVEL_INFO, "~RequestHandler", "Worker stopped, %zu request(s) discarded", discarded);
  unregister_log_desc(&ld_ui_req);
}

// The rvalue references are moved from only at push_back, after both refusals, which is why a
// refused caller still holds its arguments.
int RequestHandler::push(std::string&& request, Completion&& completion) {
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      REQ_LOG(LOG_LEVEL_ERROR, "push", "Request dropped: worker not running");
      return -ERR_ILLEGAL_STATE;
    }
    // The request being run has already left the queue, so 64 may wait beside it.
    if (queue_.size() >= kRequestQueueCapacity) {
      REQ_LOG(LOG_LEVEL_ERROR, "push", "Request dropped: queue full (%zu)", queue_.size());
      return -ERR_BUFFER_SPACE;
    }
    queue_.push_back({std::move(request), std::move(completion)});
    queued = queue_.size();
  }
  wakeup_.notify_one();
  REQ_LOG(LOG_LEVEL_DEBUG, "push", "Queued request (%zu in queue)", queued);
  return 0;
}

void RequestHandler::workerLoop() {
  for (;;) {
    PendingRequest entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Requests still queued at a stop are the destructor's to complete.
      wakeup_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched: at a stop the worker leaves even with entries waiting.
      if (stopping_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string reply;
    // The lock is released by now, so push() can go on queuing while a slow command runs.
    const int result = guarded("Request", [&] { return handle(entry.request, reply, false); });
    complete("Completion", entry.completion, result, reply);
  }
}

// Takes no lock. Requests stay one at a time because the worker makes the calls and the destructor
// only does so after joining it.
int RequestHandler::handle(const std::string& request, std::string& reply, bool cancelled) {
  const pbc_ptr<IPCCommand> command(ipc__command__unpack(
      nullptr, request.size(), reinterpret_cast<const uint8_t*>(request.data())));
  int result = 0;
  if (!command) {
    // Cancelling wins over a parse failure: unreadable bytes give -11 here and not -ERR_ARG.
    if (cancelled) {
      result = -ERR_USER_INTERRUPTED;
    } else {
      REQ_LOG(LOG_LEVEL_ERROR, "handle", "Failed to unpack IPC command (%zu bytes)",
              request.size());
      result = -ERR_ARG;
    }
  } else if (cancelled) {
    result = -ERR_USER_INTERRUPTED;
  } else {
    // Guarded here as well as in the worker, so that a core call that throws gives -12 and still
    // gets a reply below.
    result = guarded("Core request", [&] { return dispatch(*command, reply); });
  }
  // This command has a reply format of its own for every outcome, cancelled included: -11 gives
  // code 11 and "Couldn't remove the user."
  if (command && wire_enum(command->command_id) == IPC__COMMAND__ID__delete_user) {
    reply = delete_user_reply(result);
    return result;
  }
  if (reply.empty()) {
    // A command that succeeds without a reply, such as a disconnect, is answered with the current
    // status, and the result of that query replaces the 0. If it leaves the reply empty, or the
    // command itself failed, fallback_status fills it.
    if (result == 0) result = core_->getStatus(reply);
    if (reply.empty()) reply = fallback_status(result);
  }
  return result;
}

int RequestHandler::dispatch(const IPCCommand& command, std::string& reply) {
  IClientCore& core = *core_;
  // The peer's number as it came: the enumeration type cannot hold every number it may be.
  const int id = wire_enum(command.command_id);
  switch (id) {
    case IPC__COMMAND__ID__CaptivePortal:
      return core.handleCaptivePortal(payload(command));
    case IPC__COMMAND__ID__Status:
      return core.getStatus(reply);
    case IPC__COMMAND__ID__Connect:
      // Only connect is refused here without a configuration; the other commands pass an empty
      // string on to the core.
      if (command.command_cfg == nullptr) return -ERR_ARG;
      return core.connect(packed_configuration(command));
    case IPC__COMMAND__ID__Disconnect:
      return core.disconnect();
    case IPC__COMMAND__ID__Version:
      return core.getVersion(reply);
    case IPC__COMMAND__ID__import_cert:
      return core.importCertificate(packed_configuration(command));
    case IPC__COMMAND__ID__update_cmd:
      return core.updateClient(payload(command));
    case IPC__COMMAND__ID__Users:
      return core.getUsers(packed_configuration(command), reply);
    case IPC__COMMAND__ID__add_user:
      return core.addUser(packed_configuration(command));
    case IPC__COMMAND__ID__delete_user:
      return core.deleteUser(packed_configuration(command));
    case IPC__COMMAND__ID__support_archive:
      return core.createSupportArchive(reply);
    case IPC__COMMAND__ID__Diagnostics:
      return core.runDiagnostics(reply);
    case IPC__COMMAND__ID__set_initial_pop:
      return core.setInitialPop(payload(command));
    case IPC__COMMAND__ID__get_initial_pop:
      return core.getInitialPop(reply);
    case IPC__COMMAND__ID__set_office_mode:
      return core.setOfficeMode(payload(command));
    case IPC__COMMAND__ID__get_office_mode:
      return core.getOfficeMode(reply);
    case IPC__COMMAND__ID__set_log_level:
      return core.setLogLevel(payload(command));
    case IPC__COMMAND__ID__Statistics:
      return core.getStatistics(reply);
    default:
      break;
  }
  // Both cases give the same code and differ only in the log. Statistics serves as the highest
  // known number: an id added above it is logged as unknown until this bound moves.
  if (id < 0 || id > IPC__COMMAND__ID__Statistics) {
    REQ_LOG(LOG_LEVEL_ERROR, "dispatch", "Unknown command_id=%d", id);
  } else {
    REQ_LOG(LOG_LEVEL_WARNING, "dispatch", "Ignoring non-request command_id=%d", id);
  }
  return -ERR_NOT_SUPPORTED;
}

}  // namespace vesk
