#include "UiIpcServer.h"

#include <grp.h>
#include <sys/socket.h>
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

std::string UiIpcServer::socketPath(const std::string& runDirectory, const std::string& endpoint) {
  return platform::ipc_socket_path(runDirectory, endpoint);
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
  ipcOptions.readPauseBytes = options_.readPauseBytes;
  ipcOptions.maxMessageSize = options_.maxMessageSize;
  ipc_ = platform::CreateIpc(ioContext_, options_.endpoint, logger_, std::move(ipcOptions));

  newConnection_ =
      ipc_->onNewConnection().subscribe([this](const platform::IpcEventNewConnection& event) {
        onNewConnection(event.connectionId);
      });
  dataReceived_ =
      ipc_->onDataReceived().subscribe([this](const platform::IpcEventDataReceived& event) {
        // Requests from every connection are taken, the current one or not.
        const std::optional<uid_t> uid = connectionUid(event.connectionId);
        if (requestCallback_ && uid) {
          requestCallback_(reinterpret_cast<const uint8_t*>(event.data.data()), event.data.size(),
                           *uid, event.connectionId);
        }
      });
  connectionClosed_ =
      ipc_->onConnectionClosed().subscribe([this](const platform::IpcEventConnectionClosed& event) {
        onConnectionClosed(event.connectionId);
      });

  ioThread_ = std::thread([this] { ioContext_.run(); });
  relaxSocketPermissions();
  VLOG_I(&ld_ui_ipc, "UI IPC server listening on %s",
         socketPath(options_.runDirectory, options_.endpoint).c_str());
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
  // Accepted connections are announced right after their admission, on this thread.
  {
    std::lock_guard<std::mutex> lock(connectionUidsMutex_);
    connectionUids_[id] = admittedUid_;
  }
  if (!options_.keepsCurrent) return;
  // The newest connection becomes current; an older one stays open and may still send
  // requests and receive their answers, but no longer receives the state pushes.
  currentConnection_.exchange(id);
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
  if (!options_.openAccess && peer->uid != 0 &&
      !(clientGid_ && platform::ipc_user_in_group(peer->uid, *clientGid_))) {
    VLOG_W(&ld_ui_ipc, "UI IPC client refused: uid=%u pid=%d is not in group %s",
           static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid),
           options_.clientGroup.c_str());
    return false;
  }
  if (!hasRoomFor(peer->uid)) {
    refuse(fd);
    return false;
  }
  admittedUid_ = peer->uid;
  return true;
}

// Whether one more connection of that user fits: the user's share, and all connections.
bool UiIpcServer::hasRoomFor(uid_t uid) const {
  size_t held = 0;
  size_t all = 0;
  {
    std::lock_guard<std::mutex> lock(connectionUidsMutex_);
    all = connectionUids_.size();
    for (const auto& [connection, owner] : connectionUids_) held += owner == uid ? 1 : 0;
  }
  // One user holding its share of connections open leaves room for the others.
  if (options_.maxConnectionsPerUser > 0 && held >= options_.maxConnectionsPerUser) {
    VLOG_W(&ld_ui_ipc, "Client refused: uid=%u already holds %zu connections",
           static_cast<unsigned>(uid), held);
    return false;
  }
  if (options_.maxConnections > 0 && all >= options_.maxConnections) {
    VLOG_W(&ld_ui_ipc, "Client refused: uid=%u, %zu connections are open",
           static_cast<unsigned>(uid), all);
    return false;
  }
  return true;
}

// The refusal frame, written at once into the fresh socket (its send buffer is empty, so a frame
// this small goes whole); the caller reads it before the end of the connection.
void UiIpcServer::refuse(int fd) const {
  if (options_.refusalFrame.empty()) return;
  const auto frame = platform::impl::ipc_frame_message(options_.refusalFrame);
  if (::send(fd, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame->size())) {
    VLOG_D(&ld_ui_ipc, "The refusal did not reach the client (errno=%d)", errno);
  }
}

void UiIpcServer::relaxSocketPermissions() {
  std::string path = socketPath(options_.runDirectory, options_.endpoint);
  if (clientGid_ && ::chown(path.c_str(), static_cast<uid_t>(-1), *clientGid_) != 0) {
    VLOG_E(&ld_ui_ipc, "chown UI socket failed: errno=%d", errno);
  }
  if (::chmod(path.c_str(), options_.openAccess ? 0666 : 0660) != 0)
    VLOG_E(&ld_ui_ipc, "chmod UI socket failed: errno=%d", errno);
}

// A frame for one connection; it is dropped when the connection closed in the meantime.
void UiIpcServer::post(int32_t connection, std::string frame) {
  boost::asio::post(ioContext_, [this, connection, frame = std::move(frame)] {
    if (isOpen(connection)) ipc_->data_send(connection, frame);
  });
}

void UiIpcServer::send(std::string frame) {
  boost::asio::post(ioContext_, [this, frame = std::move(frame)] {
    int32_t id = currentConnection_.load();
    if (id >= 0 && isOpen(id)) ipc_->data_send(id, frame);
  });
}

bool UiIpcServer::sendTo(int32_t connection, std::string frame) {
  if (!isOpen(connection)) return false;
  post(connection, std::move(frame));
  return true;
}

bool UiIpcServer::sendToUser(uid_t uid, std::string frame) {
  int32_t target = -1;
  {
    const int32_t current = currentConnection_.load();
    std::lock_guard<std::mutex> lock(connectionUidsMutex_);
    const auto found = connectionUids_.find(current);
    if (found != connectionUids_.end() && found->second == uid) {
      target = current;
    } else {
      // Ids only grow: the last match is the newest connection.
      for (const auto& [connection, owner] : connectionUids_) {
        if (owner == uid) target = connection;
      }
    }
  }
  if (target < 0) return false;
  post(target, std::move(frame));
  return true;
}

void UiIpcServer::close(int32_t connection) {
  boost::asio::post(ioContext_, [this, connection] {
    if (isOpen(connection)) ipc_->close_connection(connection);
  });
}

bool UiIpcServer::hasUser(uid_t uid) const {
  std::lock_guard<std::mutex> lock(connectionUidsMutex_);
  for (const auto& [connection, owner] : connectionUids_) {
    if (owner == uid) return true;
  }
  return false;
}

std::optional<uid_t> UiIpcServer::currentUid() const {
  const int32_t current = currentConnection_.load();
  return current >= 0 ? connectionUid(current) : std::nullopt;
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
