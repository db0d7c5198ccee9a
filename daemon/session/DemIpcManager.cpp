/*
 * Carries Sdp2DemMsg frames out to one named peer and hands Dem2SdpMsg frames coming in to a
 * callback. A send goes straight to the held connection or joins a waiting batch; a send that
 * finds no attempt under way posts connectOutbound to the I/O thread, which flushes the batch or
 * drops it. mutex_ guards what senders, the I/O thread and stop() share: the outbound id, the
 * batch and the flags. The closing handler takes that lock too, so close_connection is called
 * without it.
 */
#include "DemIpcManager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "dem-common.h"
#include "ipc-peer.h"
#include "platform/spdlog/SpdLogManager.h"

namespace vesk::dem {

namespace {

using rt::LogLevel;

constexpr const char* kLogFileName = "vesk_dem.log";
constexpr const char* kLoggerName = "DemIpcManager";

template <typename... Args>
void dem_log(rt::ILogger& logger, LogLevel level, const char* func, int line,
             fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  // The finished text goes in as a "%s" argument, so a percent sign in a message or peer name is
  // not read as a printf conversion.
  logger.log(level, func, line, "%s", text.c_str());
}

// A macro, so that __func__ and __LINE__ name the calling method and not dem_log; it needs logger_
// in scope.
#define MGR_LOG(level, ...) dem_log(*logger_, (level), __func__, __LINE__, __VA_ARGS__)

std::shared_ptr<rt::ILogger> open_logger(const std::filesystem::path& log_directory) {
  const std::filesystem::path directory =
      log_directory.empty() ? executablePath().parent_path() : log_directory;
  // The manager only builds the logger; the logger keeps its file open on its own.
  platform::SpdLogManager manager((directory / kLogFileName).string(), false, kLoggerName);
  std::shared_ptr<rt::ILogger> logger = manager.getLogger(kLoggerName);
  // A null logger must not get past here: MGR_LOG dereferences logger_ without a test.
  if (!logger) throw std::runtime_error("Cannot create the DEM IPC log");
  return logger;
}

}  // namespace

DemIpcManager::DemIpcManager(const std::filesystem::path& log_directory, std::string local_name,
                             std::string peer_name, MessageCallback callback,
                             DemIpcSettings settings)
    : workGuard_(boost::asio::make_work_guard(ioContext_)),
      logger_(open_logger(log_directory)),
      localName_(std::move(local_name)),
      peerName_(std::move(peer_name)),
      callback_(std::move(callback)),
      maxPendingBytes_(settings.maxQueuedBytes) {
  platform::IpcOptions options;
  options.socketDirectory = std::move(settings.socketDirectory);
  options.admit = [this](int fd) { return admitPeer(fd, "inbound"); };
  options.admitServer = [this](int fd) { return admitPeer(fd, "outbound"); };
  options.connectTimeout = settings.connectTimeout;
  options.maxQueuedBytes = settings.maxQueuedBytes;
  ipc_ = platform::CreateIpc(ioContext_, localName_, logger_, std::move(options));
  // Subscribed before the thread starts, so no event from the I/O thread can come before its
  // handler is in place.
  newConnection_ = ipc_->onNewConnection().subscribe(
      [this](const platform::IpcEventNewConnection& event) { handleNewConnection(event); });
  dataReceived_ = ipc_->onDataReceived().subscribe(
      [this](const platform::IpcEventDataReceived& event) { handleDataReceived(event); });
  connectionClosed_ = ipc_->onConnectionClosed().subscribe(
      [this](const platform::IpcEventConnectionClosed& event) { handleConnectionClosed(event); });
  // Started last: if an earlier step throws, no destructor body runs to join the thread, and
  // destroying a joinable std::thread ends the process. The work guard keeps run() from returning
  // while idle.
  ioThread_ = std::thread([this] { ioContext_.run(); });
}

DemIpcManager::~DemIpcManager() { stop(); }

// A peer whose credentials cannot be read is refused. With the daemon's effective uid at 0 only
// uid 0 passes; with it at 1000, both 0 and 1000 do.
bool DemIpcManager::admitPeer(int fd, const char* direction) const {
  const std::optional<platform::IpcPeer> peer = platform::ipc_peer_credentials(fd);
  // The client daemon runs as root; its own user is the same one outside production.
  if (peer && (peer->uid == 0 || peer->uid == ::geteuid())) return true;
  if (peer) {
    MGR_LOG(LogLevel::Warning, "Refused {} DEM IPC peer: uid={} pid={}", direction, peer->uid,
            peer->pid);
  } else {
    MGR_LOG(LogLevel::Warning, "Refused {} DEM IPC peer without credentials", direction);
  }
  return false;
}

void DemIpcManager::logOutgoingMessage(const dembus::Sdp2DemMsg& message) {
  // Written before the outcome is known: the line also appears for a message that is then queued,
  // dropped or refused because of a stop.
  MGR_LOG(LogLevel::Info, "Send msg to DEM: {}", message.ShortDebugString());
}

// False does not always mean lost: a message put in pending_ gives false too and may still go out
// from connectOutbound. Serialising comes before the lock, so other senders do not wait for it.
bool DemIpcManager::sendMessageToDem(const dembus::Sdp2DemMsg& message) {
  logOutgoingMessage(message);
  std::string bytes;
  try {
    bytes = message.SerializeAsString();
  } catch (const std::exception& e) {
    MGR_LOG(LogLevel::Warning, "Failed sending DEM message: {}", e.what());
    return false;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (outbound_) {
    // data_send copies and queues, so holding the lock keeps concurrent senders in order
    // without waiting on the peer.
    try {
      ipc_->data_send(*outbound_, bytes);
      return true;
    } catch (const std::exception& e) {
      MGR_LOG(LogLevel::Warning, "Failed sending DEM message: {}", e.what());
      // With the id given up, the next send queues its message and starts a new connect; this
      // message is not queued again.
      outbound_.reset();
      return false;
    }
  }
  // After an overflow, later messages are refused too until connectOutbound clears the flag;
  // queuing them would give the peer the tail of a sequence without its start.
  if (pendingLost_) return false;
  // The sum may reach the limit but not pass it: with 65536 allowed and 65500 waiting, 36 more
  // bytes fit, while 37 drop the batch and this message, the + 1 in the log.
  if (pendingBytes_ + bytes.size() > maxPendingBytes_) {
    // Sending the rest without these would leave the peer out of step: the whole batch goes.
    MGR_LOG(LogLevel::Warning, "DEM service '{}' not connected yet; dropping {} waiting messages",
            peerName_, pending_.size() + 1);
    pending_.clear();
    pendingBytes_ = 0;
    pendingLost_ = true;
    return false;
  }
  pendingBytes_ += bytes.size();
  pending_.push_back(std::move(bytes));
  // One attempt serves every message that arrives while it is queued or running; tested and set
  // under the lock, so two senders cannot post two.
  if (!connecting_) {
    connecting_ = true;
    boost::asio::post(ioContext_, [this] { connectOutbound(); });
  }
  return false;
}

void DemIpcManager::connectOutbound() {
  std::optional<int32_t> id;
  std::string error;
  try {
    // Runs without the lock, since it may last as long as the time-out; senders go on adding to
    // pending_ meanwhile.
    id = ipc_->connect(peerName_);
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    std::lock_guard lock(mutex_);
    connecting_ = false;
    pendingLost_ = false;
    std::deque<std::string> pending = std::exchange(pending_, {});
    pendingBytes_ = 0;
    if (!id) {
      MGR_LOG(LogLevel::Warning, "Failed connecting to DEM service '{}': {}", peerName_, error);
      if (!pending.empty()) {
        MGR_LOG(LogLevel::Warning, "Dropped {} DEM messages", pending.size());
      }
      return;
    }
    if (!stopping_) {
      outbound_ = id;
      MGR_LOG(LogLevel::Info, "Connected to DEM service '{}'", peerName_);
      // Still under the lock: a sender that would use the new connection waits until the batch has
      // been handed over, so it cannot overtake older messages.
      for (const std::string& bytes : pending) ipc_->data_send(*id, bytes);
      return;
    }
  }
  // stop() came while this connect ran and could not see it. Closed outside the lock: the
  // closing is published here, and its handler takes the lock.
  ipc_->close_connection(*id);
}

void DemIpcManager::handleNewConnection(const platform::IpcEventNewConnection& event) {
  MGR_LOG(LogLevel::Info, "New inbound DEM IPC connection: {}", event.connectionId);
}

bool DemIpcManager::dispatchFrame(std::string_view frame, const MessageCallback& callback) {
  dembus::Dem2SdpMsg message;
  if (!message.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return false;
  // An empty callback still gives true: the result tells only whether the frame parsed.
  if (callback) callback(message);
  return true;
}

void DemIpcManager::handleDataReceived(const platform::IpcEventDataReceived& event) {
  // mutex_ is not held here, so the callback may itself call sendMessageToDem.
  if (!dispatchFrame(event.data, callback_)) {
    MGR_LOG(LogLevel::Error, "Failed parsing Dem2SdpMsg from connection {}", event.connectionId);
  }
}

void DemIpcManager::handleConnectionClosed(const platform::IpcEventConnectionClosed& event) {
  MGR_LOG(LogLevel::Info, "DEM IPC connection closed: {}", event.connectionId);
  std::lock_guard lock(mutex_);
  // Inbound closings arrive here as well; only the held connection's id clears outbound_. If it is
  // already empty the comparison is false.
  if (outbound_ == event.connectionId) outbound_.reset();
}

void DemIpcManager::stop() {
  std::optional<int32_t> outbound;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Taken out under the lock but closed after it, because handleConnectionClosed locks the same
    // non-recursive mutex.
    outbound = std::exchange(outbound_, std::nullopt);
    pending_.clear();
    pendingBytes_ = 0;
  }
  try {
    if (outbound) ipc_->close_connection(*outbound);
    ipc_->stop();
  } catch (const std::exception&) {
    MGR_LOG(LogLevel::Warning, "Unexpected exception while stopping IPC manager");
  }
  workGuard_.reset();
  // Lets run() return without working off handlers still posted; a connect already running is
  // waited for by the join below.
  ioContext_.stop();
  if (ioThread_.joinable()) ioThread_.join();
}

}  // namespace vesk::dem
