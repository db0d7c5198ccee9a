#include "UiIpcServer.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "VeskLogger.h"
#include "ipc-log-modules.h"
#include "ipc-peer.h"

namespace vesk::uiipc {

namespace {

std::optional<gid_t> group_id(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return entry.gr_gid;
}

}  // namespace

std::string UiIpcServer::socketPath(const std::string& runDirectory) {
  return platform::ipc_socket_path(runDirectory, kEndpoint);
}

UiIpcServer::UiIpcServer(RequestCallback requestCallback, UiIpcServerOptions options)
    : requestCallback_(std::move(requestCallback)),
      options_(std::move(options)),
      clientGid_(group_id(options_.clientGroup)),
      workGuard_(boost::asio::make_work_guard(ioContext_)) {
  // "ui-ipc" is registered with the daemon's other modules at start-up.
  logger_ = std::make_shared<VeskLogger>(&ld_ui_ipc, false);

  platform::IpcOptions ipcOptions;
  ipcOptions.socketDirectory = options_.runDirectory;
  ipcOptions.admit = [this](int fd) { return admit(fd); };
  ipcOptions.maxConnections = options_.maxConnections;
  ipcOptions.maxQueuedBytes = options_.maxQueuedBytes;
  ipc_ = platform::CreateIpc(ioContext_, kEndpoint, logger_, std::move(ipcOptions));

  newConnection_ =
      ipc_->onNewConnection().subscribe([this](const platform::IpcEventNewConnection& event) {
        onNewConnection(event.connectionId);
      });
  dataReceived_ =
      ipc_->onDataReceived().subscribe([this](const platform::IpcEventDataReceived& event) {
        // Requests from every connected UI are taken, the current one or not.
        const std::optional<uid_t> uid = connectionUid(event.connectionId);
        if (requestCallback_ && uid) {
          requestCallback_(reinterpret_cast<const uint8_t*>(event.data.data()), event.data.size(),
                           *uid);
        }
      });
  connectionClosed_ =
      ipc_->onConnectionClosed().subscribe([this](const platform::IpcEventConnectionClosed& event) {
        onConnectionClosed(event.connectionId);
      });

  ioThread_ = std::thread([this] { ioContext_.run(); });
  relaxSocketPermissions();
  VLOG_I(&ld_ui_ipc, "UI IPC server listening on %s", socketPath(options_.runDirectory).c_str());
}

UiIpcServer::~UiIpcServer() {
  stop();
  // A stop made on the I/O thread itself could not wait for it.
  if (ioThread_.joinable()) {
    if (ioThread_.get_id() == std::this_thread::get_id()) {
      ioThread_.detach();
    } else {
      ioThread_.join();
    }
  }
  connectionClosed_.reset();
  dataReceived_.reset();
  newConnection_.reset();
  ipc_.reset();
}

// On the I/O thread (accepted connections only).
void UiIpcServer::onNewConnection(int32_t id) {
  VLOG_I(&ld_ui_ipc, "UI IPC client connected: conn=%d", static_cast<int>(id));
  // The newest connection becomes current; an older one stays open and may still send
  // requests, but no longer receives frames.
  currentConnection_.exchange(id);
  // Accepted connections are announced right after their admission, on this thread.
  {
    std::lock_guard<std::mutex> lock(connectionUidsMutex_);
    connectionUids_[id] = admittedUid_;
  }
  if (!configurationFrame_.empty()) ipc_->data_send(id, configurationFrame_);
}

std::optional<uid_t> UiIpcServer::connectionUid(int32_t id) const {
  std::lock_guard<std::mutex> lock(connectionUidsMutex_);
  const auto peer = connectionUids_.find(id);
  if (peer == connectionUids_.end()) return std::nullopt;
  return peer->second;
}

void UiIpcServer::onConnectionClosed(int32_t id) {
  {
    std::lock_guard<std::mutex> lock(connectionUidsMutex_);
    connectionUids_.erase(id);
  }
  int32_t expected = id;
  // An older connection that is still open does not become current again.
  currentConnection_.compare_exchange_strong(expected, -1);
}

// On the I/O thread, before the accepted socket becomes a connection.
bool UiIpcServer::admit(int fd) {
  auto peer = platform::ipc_peer_credentials(fd);
  if (!peer) {
    VLOG_W(&ld_ui_ipc, "UI IPC client refused: no peer credentials (errno=%d)", errno);
    return false;
  }
  if (peer->uid == 0 || (clientGid_ && platform::ipc_user_in_group(peer->uid, *clientGid_))) {
    admittedUid_ = peer->uid;
    return true;
  }
  VLOG_W(&ld_ui_ipc, "UI IPC client refused: uid=%u pid=%d is not in group %s",
         static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid),
         options_.clientGroup.c_str());
  return false;
}

void UiIpcServer::relaxSocketPermissions() {
  std::string path = socketPath(options_.runDirectory);
  if (clientGid_ && ::chown(path.c_str(), static_cast<uid_t>(-1), *clientGid_) != 0) {
    VLOG_E(&ld_ui_ipc, "chown UI socket failed: errno=%d", errno);
  }
  if (::chmod(path.c_str(), 0660) != 0)
    VLOG_E(&ld_ui_ipc, "chmod UI socket failed: errno=%d", errno);
}

void UiIpcServer::send(std::string frame) {
  boost::asio::post(ioContext_, [this, frame = std::move(frame)] {
    int32_t id = currentConnection_.load();
    if (id >= 0) ipc_->data_send(id, frame);
  });
}

void UiIpcServer::setConfigurationFrame(std::string frame) {
  boost::asio::post(ioContext_, [this, frame = std::move(frame)]() mutable {
    configurationFrame_ = std::move(frame);
    int32_t id = currentConnection_.load();
    if (id >= 0) ipc_->data_send(id, configurationFrame_);
  });
}

void UiIpcServer::stop() {
  if (stopped_.exchange(true)) return;
  try {
    ipc_->stop();
  } catch (...) {
    // Closing the connections must not keep the I/O thread from ending.
  }
  workGuard_.reset();
  ioContext_.stop();  // queued sends and configuration updates are discarded
  if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
  // A UI accepted between the first close-all and the end of the I/O thread is closed now.
  try {
    ipc_->stop();
  } catch (...) {
  }
}

}  // namespace vesk::uiipc
