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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "PipeFraming.h"
#include "UiIpcServer.h"
#include "common/ipc.pb-c.h"
#include "diagnostics-service.h"
#include "ipc-com.h"
#include "ipc-dispatch.h"
#include "platform-paths.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-session.h"

namespace {

// The UI's requests wait here for the service thread: at most this many, and at most this many
// bytes together (a frame from the UI may be large).
constexpr size_t kUiQueueMax = 256;
constexpr size_t kUiQueueBytesMax = 8u << 20;

struct service_state {
  std::mutex lock;  // guards the descriptors and the flags
  int request_fd = 0;
  int reply_fd = 0;
  int wake_fd = -1;
  bool stopping = false;
  bool running = false;
  bool thread_started = false;
  std::thread thread;
  PipeReplyQueue replies;
  // Packed requests from the UI, oldest first, with the user that sent each.
  std::deque<std::pair<std::string, uid_t>> ui_queue;
  size_t ui_queue_bytes = 0;
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui;
  ui_request_handler_ptr request_handler{nullptr, nullptr};
};

service_state& state() {
  static service_state s;
  return s;
}

// Every complete frame the pipe holds, handed to the dispatcher; false when the dispatcher asked
// the loop to end.
void clear_ui_queue(service_state& s) {
  s.ui_queue.clear();
  s.ui_queue_bytes = 0;
}

// Every queued UI request, oldest first; false when the loop must end.
bool serve_ui_requests() {
  service_state& s = state();
  for (;;) {
    std::string frame;
    uid_t peer = 0;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.stopping) return false;
      if (s.ui_queue.empty()) return true;
      frame = std::move(s.ui_queue.front().first);
      peer = s.ui_queue.front().second;
      s.ui_queue.pop_front();
      s.ui_queue_bytes -= frame.size();
    }
    IPCCommand* cmd = ipc__command__unpack(nullptr, frame.size(),
                                           reinterpret_cast<const uint8_t*>(frame.data()));
    if (cmd == nullptr) {
      VLOG_D(&ld_service, "Failed to deserialize UI cmd");
      continue;
    }
    const int result = ipc_parser(cmd, REPLY_SOURCE_UI, &peer);
    ipc__command__free_unpacked(cmd, nullptr);
    if (result != 0) {
      VLOG_I(&ld_service, "END SERVICE LOOP");
      return false;
    }
  }
}

// On the UI server's thread: one request queued for the service thread.
void queue_ui_request(const uint8_t* data, size_t length, uid_t peer) {
  service_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.stopping) return;
  if (s.ui_queue.size() >= kUiQueueMax || s.ui_queue_bytes + length > kUiQueueBytesMax) {
    VLOG_W(&ld_service, "UI cmd queue full; dropping request (%zu bytes)", length);
    return;
  }
  s.ui_queue.emplace_back(std::string(reinterpret_cast<const char*>(data), length), peer);
  s.ui_queue_bytes += length;
  const int rc = ipc_wake(s.wake_fd);
  if (rc < 0) VLOG_E(&ld_service, "Failed to wake service for UI request (%d)", -rc);
}

bool serve_pipe_requests(int request_fd, vesk::platform::PipeFrameReader& reader) {
  const vesk::platform::PipeFrameReader::Pull pull = reader.pull(request_fd);
  if (pull.error != 0 && pull.error != EAGAIN) {
    VLOG_W(&ld_service, "request pipe read failed (%d)", pull.error);
  }
  std::string_view body;
  while (reader.next(&body)) {
    VLOG_V(&ld_service, "IPC ARRIVED: %ld", static_cast<long>(body.size()));
    IPCCommand* cmd = ipc__command__unpack(nullptr, body.size(),
                                           reinterpret_cast<const uint8_t*>(body.data()));
    if (cmd == nullptr) {
      VLOG_D(&ld_service, "Failed to deserialize cmd");
      continue;
    }
    const int result = ipc_parser(cmd, REPLY_SOURCE_PIPE);
    ipc__command__free_unpacked(cmd, nullptr);
    if (result != 0) {
      VLOG_I(&ld_service, "END SERVICE LOOP");
      return false;
    }
  }
  return true;
}

void service_server_main() {
  service_state& s = state();
  int request_fd;
  int wake_fd;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    request_fd = s.request_fd;
    wake_fd = s.wake_fd;
  }
  load_and_run_connect_arguments();
  vesk::platform::PipeFrameReader reader;
  for (;;) {
    const int reply_fd = s.replies.waiting() ? s.reply_fd : -1;
    const int ready = ipc_wait_for_request(request_fd, wake_fd, reply_fd);
    if (ready < 0) {
      VLOG_E(&ld_service, "Unrecoverable service IPC wait failure (%d); stopping service loop",
             -ready);
      break;
    }
    if (!serve_ui_requests()) break;
    if ((ready & IPC_WAIT_REPLY_ROOM) != 0) s.replies.flush();
    if ((ready & IPC_WAIT_REQUEST) != 0 && !serve_pipe_requests(request_fd, reader)) break;
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.stopping = true;
  clear_ui_queue(s);
  s.running = false;
}

// Opens one command pipe and stores its descriptor under the lock; the descriptor, below 1 on
// failure (logged).
int open_pipe(int kind, bool debug, const char* name, int* slot) {
  const int fd = ipc_start(kind, O_RDWR | O_NONBLOCK, debug, true);
  if (fd < 1) {
    VLOG_E(&ld_service, "Failed to open %s (%d)", name, fd);
    syslog(LOG_NOTICE, "Failed to open %s (%d)", name, fd);
    return fd;
  }
  std::lock_guard<std::mutex> guard(state().lock);
  *slot = fd;
  return fd;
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
    started_before = s.request_fd != 0 || s.reply_fd != 0;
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
    s.request_fd = -1;
    s.reply_fd = -1;
    s.wake_fd = wake_fd;
    clear_ui_queue(s);
    s.stopping = wake_fd < 0;
  }
  if (wake_fd < 0) {
    VLOG_E(&ld_service, "Failed to create service wakeup eventfd (%d)", wake_errno);
    report_failure();
    return false;
  }
  srand(static_cast<unsigned>(time(nullptr)));

  // Both pipes are opened non-blocking: a client that does not read its replies never stalls
  // the service thread (they wait in the bounded queue).
  const int request_fd = open_pipe(IPC_PIPE_REQUEST, debug, "ingress pipe APP_TO_SERVICE",
                                   &s.request_fd);
  if (request_fd < 1) {
    report_failure();
    return false;
  }
  const int reply_fd = open_pipe(IPC_PIPE_REPLY, debug, "egress pipe SERVICE_TO_APP", &s.reply_fd);
  if (reply_fd < 1) {
    report_failure();
    return false;
  }
  VLOG_I(&ld_service, "fd_pipe_egress: %d", reply_fd);
  VLOG_I(&ld_service, "fd_pipe_ingress: %d", request_fd);
  s.replies.attach(reply_fd, [wake_fd] { ipc_wake(wake_fd); });

  service_create_ui_request_handler(s);

  // The UI socket: without it the daemon serves the command-line client only.
  try {
    vesk::uiipc::UiIpcServerOptions options;
    options.runDirectory = platform_run_dir();
    s.ui = std::make_unique<vesk::uiipc::UiIpcServer>(queue_ui_request, options);
  } catch (const std::exception& e) {
    VLOG_E(&ld_service, "UI IPC server failed to start: %s", e.what());
    s.ui.reset();
  }
  service_replies_attach(&s.replies, s.ui.get());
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
    clear_ui_queue(s);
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
  s.request_handler.reset();
  s.ui.reset();
  s.replies.detach();
  std::lock_guard<std::mutex> guard(s.lock);
  ipc_close(s.request_fd);
  ipc_close(s.reply_fd);
  s.request_fd = -1;
  s.reply_fd = -1;
  if (s.wake_fd >= 0 && close(s.wake_fd) != 0) {
    VLOG_E(&ld_service, "Failed to close service wakeup eventfd (%d)", errno);
  }
  s.wake_fd = -1;
  service_kept_texts_clear();
}

bool service_server_is_running() {
  service_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.running;
}
