#include "service-server.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "IpcFraming.h"
#include "UiIpcServer.h"
#include "answer-later.h"
#include "common/ipc.pb-c.h"
#include "diagnostics-service.h"
#include "ipc-cmd.h"
#include "ipc-com.h"
#include "ipc-dispatch.h"
#include "platform-paths.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-session.h"
#include "vesk-errors.h"

namespace {

// How many command-line runs may be connected at once, and how many of them one user may hold:
// a member holding its share open leaves the others room, and one user's scripts may still run
// a couple of hundred runs at once.
constexpr size_t kCliConnectionsMax = 512;
constexpr size_t kCliConnectionsPerUser = 256;
// The same for the UI socket: one member's UIs leave room for another's.
constexpr size_t kUiConnectionsMax = 16;
constexpr size_t kUiConnectionsPerUser = 4;
// The answers a command-line run leaves unread: from 16 KiB on, its connection's next request
// waits until it reads them; past 1 MiB (only the runs that get the session's or an update's own
// messages can come near it) it is closed. A run reads each answer as it comes, and the
// kernel's socket buffer takes a couple of hundred KiB before anything waits here, so a run
// never meets either. With the user's share of connections and of waiting requests this holds
// one user's unread answers below 10 MiB.
constexpr size_t kCliReadPauseBytes = 16u << 10;
constexpr size_t kCliQueuedBytesMax = 1u << 20;

struct service_state {
  std::mutex lock;  // guards the descriptors, the flags and the queue
  int wake_fd = -1;
  bool stopping = false;
  bool running = false;
  bool thread_started = false;
  bool started = false;
  std::thread thread;
  // The callers' requests, oldest first, taken in turns by user.
  CallerQueue queue;
  // What lanes handed back, served before the next request.
  std::deque<std::function<void()>> posted;
  std::unique_ptr<vesk::uiipc::UiIpcServer> cli;
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui;
  ui_request_handler_ptr request_handler{nullptr, nullptr};
};

// Never destroyed: a lane's job hands its work back here (service_server_post), and one may
// still run while the process exits.
service_state& state() {
  static auto* const s = new service_state;
  return *s;
}

// Every queued request in turn, each after what lanes handed back; false when the loop must
// end.
bool serve_requests() {
  service_state& s = state();
  for (;;) {
    service_server_run_posted();
    std::optional<caller_request> next;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.stopping) return false;
      next = s.queue.pop();
      if (!next) {
        if (!s.posted.empty()) continue;
        return true;
      }
    }
    IPCCommand* cmd = ipc__command__unpack(nullptr, next->frame.size(),
                                           reinterpret_cast<const uint8_t*>(next->frame.data()));
    if (cmd == nullptr) {
      VLOG_D(&ld_service, "Failed to deserialize cmd");
      continue;
    }
    VLOG_V(&ld_service, "IPC ARRIVED: %ld", static_cast<long>(next->frame.size()));
    const int result = ipc_parser(cmd, next->source, &next->uid, next->connection);
    ipc__command__free_unpacked(cmd, nullptr);
    if (result != 0) {
      VLOG_I(&ld_service, "END SERVICE LOOP");
      return false;
    }
  }
}

// On a socket's I/O thread: one request queued for the service thread. A request its caller's
// share has no room for is refused, and its connection closed so that the caller hears of it.
void queue_request(int source, const uint8_t* data, size_t length, uid_t peer, int32_t connection) {
  service_state& s = state();
  vesk::uiipc::UiIpcServer* server = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopping) return;
    const bool fits = source != REPLY_SOURCE_CLI || length <= vesk::platform::kCommandLineBodyMax;
    if (fits &&
        s.queue.push(caller_request{std::string(reinterpret_cast<const char*>(data), length), peer,
                                    connection, source})) {
      const int rc = ipc_wake(s.wake_fd);
      if (rc < 0) VLOG_E(&ld_service, "Failed to wake service for a request (%d)", -rc);
      return;
    }
    server = source == REPLY_SOURCE_UI ? s.ui.get() : s.cli.get();
  }
  VLOG_W(&ld_service, "%s request refused (%zu bytes from uid %u): too many waiting",
         source == REPLY_SOURCE_UI ? "UI" : "Command-line", length, static_cast<unsigned>(peer));
  if (server != nullptr) server->close(connection);
}

void service_server_main() {
  service_state& s = state();
  int wake_fd;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    wake_fd = s.wake_fd;
  }
  load_and_run_connect_arguments();
  for (;;) {
    if (!serve_requests()) break;
    const int ready = ipc_wait_for_wake(wake_fd);
    if (ready < 0) {
      VLOG_E(&ld_service, "Unrecoverable service IPC wait failure (%d); stopping service loop",
             -ready);
      break;
    }
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.stopping = true;
  s.queue.clear();
  s.running = false;
}

// What a command-line run refused past a cap reads before its connection ends: the busy answer
// (a Status, code -16, without a request id).
std::string busy_refusal() {
  const uint32_t request_id = get_cmd_request_id();
  set_cmd_request_id(0);
  uint8_t frame[vesk::platform::kCommandLineBodyMax];
  const ssize_t size = serialize_cmd(IPC__COMMAND__ID__Status, -ERR_ILLEGAL_STATE, kLaneBusyText,
                                     frame, sizeof(frame));
  set_cmd_request_id(request_id);
  return size > 0 ? std::string(reinterpret_cast<const char*>(frame), static_cast<size_t>(size))
                  : std::string();
}

// One of the callers' sockets; null (logged) when it cannot be set up.
std::unique_ptr<vesk::uiipc::UiIpcServer> open_socket(int source, bool debug) {
  vesk::uiipc::UiIpcServerOptions options;
  options.runDirectory = platform_run_dir();
  if (source == REPLY_SOURCE_CLI) {
    options.endpoint = vesk::uiipc::UiIpcServer::kCommandLineEndpoint;
    options.keepsCurrent = false;
    options.maxConnections = kCliConnectionsMax;
    options.maxConnectionsPerUser = kCliConnectionsPerUser;
    // A request is never larger than this: a header that announces more is refused before any
    // of its body is held.
    options.maxMessageSize = vesk::platform::kCommandLineBodyMax;
    options.readPauseBytes = kCliReadPauseBytes;
    options.maxQueuedBytes = kCliQueuedBytesMax;
    options.refusalFrame = busy_refusal();
    // Debug mode lets any local user in: a development setup only.
    options.openAccess = debug;
  } else {
    options.maxConnections = kUiConnectionsMax;
    options.maxConnectionsPerUser = kUiConnectionsPerUser;
  }
  try {
    return std::make_unique<vesk::uiipc::UiIpcServer>(
        [source](const uint8_t* data, size_t length, uid_t peer, int32_t connection) {
          queue_request(source, data, length, peer, connection);
        },
        options);
  } catch (const std::exception& e) {
    VLOG_E(&ld_service, "%s IPC server failed to start: %s",
           source == REPLY_SOURCE_UI ? "UI" : "Command-line", e.what());
    syslog(LOG_NOTICE, "%s IPC server failed to start: %s",
           source == REPLY_SOURCE_UI ? "UI" : "Command-line", e.what());
    return nullptr;
  }
}

// The class-based front's request handler, replacing (and first destroying) one kept from
// before; a failure is logged and the service goes on without it.
void service_create_ui_request_handler(service_state& s) {
  s.request_handler.reset();
  const auto create = service_driver().create_ui_request_handler;
  if (create == nullptr) return;
  try {
    s.request_handler = create(service_client_cfg());
  } catch (const std::exception& e) {
    VLOG_E(&ld_service, "UI request handler initialization failed: %s", e.what());
  } catch (...) {
    VLOG_E(&ld_service, "UI request handler initialization failed: %s", "unknown exception");
  }
}

void report_failure() {
  VLOG_E(&ld_service, "Service FAILED!");
  syslog(LOG_NOTICE, "Service FAILED!");
  service_server_stop();
}

}  // namespace

bool service_server_start(bool debug) {
  service_state& s = state();
  bool started_before;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    started_before = s.started;
  }
  if (started_before) {
    service_server_stop();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.thread_started) return false;
  }

  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wake_errno = errno;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.started = true;
    s.wake_fd = wake_fd;
    s.queue.clear();
    s.posted.clear();
    s.stopping = wake_fd < 0;
  }
  if (wake_fd < 0) {
    VLOG_E(&ld_service, "Failed to create service wakeup eventfd (%d)", wake_errno);
    report_failure();
    return false;
  }
  srand(static_cast<unsigned>(time(nullptr)));

  service_create_ui_request_handler(s);

  // The command line's socket: without it there is no service. Each run has a connection of
  // its own, and the kernel says whose it is.
  std::unique_ptr<vesk::uiipc::UiIpcServer> cli = open_socket(REPLY_SOURCE_CLI, debug);
  if (!cli) {
    report_failure();
    return false;
  }
  // The UI socket: without it the daemon serves the command-line client only.
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui = open_socket(REPLY_SOURCE_UI, debug);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.cli = std::move(cli);
    s.ui = std::move(ui);
  }
  VLOG_I(&ld_service, "Command-line socket: %s",
         vesk::uiipc::UiIpcServer::socketPath(platform_run_dir(),
                                              vesk::uiipc::UiIpcServer::kCommandLineEndpoint)
             .c_str());
  service_replies_attach(s.cli.get(), s.ui.get());
  const service_driver_calls driver = service_driver();
  if (driver.publish_stored_configuration != nullptr) driver.publish_stored_configuration();

  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.running = true;
    s.thread_started = true;
  }
  try {
    s.thread = std::thread(service_server_main);
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.running = false;
      s.thread_started = false;
    }
    VLOG_E(&ld_service, "Failed to create service status thread (%d)", e.code().value());
    syslog(LOG_NOTICE, "Failed to create service status thread (%d)", e.code().value());
    report_failure();
    return false;
  }
  if (driver.initialize_background_posture != nullptr) {
    const int rc = driver.initialize_background_posture();
    if (rc != 0) {
      VLOG_E(&ld_service, "Failed to start background device posture collection (%d)", rc);
      report_failure();
      return false;
    }
  }
  return true;
}

void service_server_stop() {
  service_state& s = state();
  bool thread_started;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.stopping = true;
    s.queue.clear();
    s.posted.clear();
    thread_started = s.thread_started;
    if (thread_started && s.wake_fd >= 0) {
      const int rc = ipc_wake(s.wake_fd);
      if (rc < 0) VLOG_E(&ld_service, "Failed to wake service for shutdown (%d)", -rc);
    }
  }
  if (thread_started) {
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard<std::mutex> guard(s.lock);
    s.running = false;
    s.thread_started = false;
  }
  // A diagnostics run in progress ends (bounded) while its results can still be posted.
  diagnostics_join_worker();
  service_replies_detach();
  if (s.ui) s.ui->stop();
  if (s.cli) s.cli->stop();
  s.request_handler.reset();
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui;
  std::unique_ptr<vesk::uiipc::UiIpcServer> cli;
  {
    // The sockets' threads have ended: nothing queues any more.
    std::lock_guard<std::mutex> guard(s.lock);
    ui = std::move(s.ui);
    cli = std::move(s.cli);
    s.queue.clear();
  }
  ui.reset();
  cli.reset();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.wake_fd >= 0 && close(s.wake_fd) != 0) {
    VLOG_E(&ld_service, "Failed to close service wakeup eventfd (%d)", errno);
  }
  s.wake_fd = -1;
  s.started = false;
  service_kept_texts_clear();
}

bool service_server_post(std::function<void()> work) {
  service_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.stopping) return false;
  s.posted.push_back(std::move(work));
  if (s.wake_fd >= 0) {
    const int rc = ipc_wake(s.wake_fd);
    if (rc < 0) VLOG_E(&ld_service, "Failed to wake service for a lane's work (%d)", -rc);
  }
  return true;
}

void service_server_run_posted() {
  service_state& s = state();
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.stopping || s.posted.empty()) return;
      work = std::move(s.posted.front());
      s.posted.pop_front();
    }
    work();
  }
}

bool service_server_is_running() {
  service_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.running;
}
