#include "IpcMgr.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ipc-log.h"

namespace vesk::platform {

using rt::LogLevel;

std::shared_ptr<IIpc> CreateIpc(boost::asio::io_context& io, const std::string& name,
                                std::shared_ptr<rt::ILogger> logger, IpcOptions options) {
  logger->log(LogLevel::Info, __func__, __LINE__, "Creating IPC instance: %s", name.c_str());
  if (options.socketDirectory.empty()) options.socketDirectory = ipc_socket_dir();
  auto manager = std::make_shared<impl::IpcMgr>(io, name, std::move(logger), std::move(options));
  manager->init_acceptor();
  return manager;
}

namespace impl {

namespace {

boost::system::error_code set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

// A subscriber that throws is reported here; the remaining subscribers are still called and the
// publishing thread (often the I/O thread) goes on.
rt::NotificationsTopicPublisher<IpcEventNewConnection>::FailureHandler subscriber_failure(
    const std::shared_ptr<rt::ILogger>& logger) {
  return [weak = std::weak_ptr<rt::ILogger>(logger)](const char* what) {
    if (auto log = weak.lock())
      IPC_LOG_IN("subscriber_failure", *log, LogLevel::Error, "Subscriber failed: {}", what);
  };
}

}  // namespace

IpcMgr::IpcMgr(boost::asio::io_context& io, std::string name, std::shared_ptr<rt::ILogger> logger,
               IpcOptions options)
    : name_(std::move(name)),
      io_(io),
      logger_(std::move(logger)),
      options_(std::move(options)),
      new_connection_(subscriber_failure(logger_)),
      data_received_(subscriber_failure(logger_)),
      connection_closed_(subscriber_failure(logger_)) {}

IpcMgr::~IpcMgr() {
  IPC_LOG(*logger_, LogLevel::Info, "Destroying IpcMgr");
  close_all();
  // The pending accept keeps the acceptor alive until the I/O context completes or discards
  // it; closing here removes the socket file now.
  if (acceptor_) acceptor_->close();
}

rt::NotificationsTopic<IpcEventNewConnection>& IpcMgr::onNewConnection() {
  return new_connection_.topic();
}
rt::NotificationsTopic<IpcEventDataReceived>& IpcMgr::onDataReceived() {
  return data_received_.topic();
}
rt::NotificationsTopic<IpcEventConnectionClosed>& IpcMgr::onConnectionClosed() {
  return connection_closed_.topic();
}

void IpcMgr::init_acceptor() {
  if (acceptor_) return;
  std::weak_ptr<IpcMgr> weak = weak_from_this();
  // Only a weak reference: an accept that completes after the manager is gone closes the
  // socket and publishes nothing.
  auto on_accept = [weak](Socket socket, const std::string& name,
                          SessionType type) -> std::optional<int32_t> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    if (self->options_.admit) {
      bool admitted = false;
      try {
        admitted = self->options_.admit(socket.native_handle());
      } catch (const std::exception& e) {
        IPC_LOG_IN("init_acceptor", *self->logger_, LogLevel::Error, "Admission check failed: {}",
                   e.what());
      }
      if (!admitted) return std::nullopt;
    }
    return self->register_connection(std::move(socket), name, type);
  };
  try {
    acceptor_ =
        std::make_shared<IpcAcceptor>(io_, name_, ipc_socket_path(options_.socketDirectory, name_),
                                      std::move(on_accept), logger_);
  } catch (const std::exception& e) {
    IPC_LOG(*logger_, LogLevel::Error, "Failed to build Acceptor: {}", e.what());
    throw;
  }
  acceptor_->start_accept();
}

std::optional<int32_t> IpcMgr::register_connection(Socket socket, const std::string& name,
                                                   SessionType type) {
  auto self = shared_from_this();
  int32_t id = next_id_.fetch_add(1);
  try {
    if (options_.maxConnections != 0 && connections_.size() >= options_.maxConnections) {
      throw std::runtime_error("Too many connections");
    }
    // Both functions keep the manager alive for as long as the connection object exists.
    auto on_closed = [self](const IpcConnection& connection) {
      self->connections_.erase(connection.connectionId);
      self->connection_closed_.publish(IpcEventConnectionClosed{connection.connectionId});
    };
    auto on_data = [self](const IpcEventDataReceived& event) {
      IPC_LOG_IN("register_connection", *self->logger_, LogLevel::Verbose,
                 "Received complete message: {} bytes", event.data.size());
      self->data_received_.publish(event);
    };
    IpcSocketConnection::Limits limits;
    limits.max_queued_bytes = options_.maxQueuedBytes;
    limits.read_pause_bytes = options_.readPauseBytes;
    limits.max_message_size = options_.maxMessageSize;
    auto connection =
        std::make_shared<IpcSocketConnection>(io_, type, std::move(socket), id, name, logger_,
                                              std::move(on_closed), std::move(on_data), limits);
    if (!connections_.insert(id, connection)) {
      throw std::runtime_error("Failed to register socket connection");
    }
    new_connection_.publish(IpcEventNewConnection{id});
    IPC_LOG(*logger_, LogLevel::Info, "Connected to socket({}): {}", id, name);
    connection->start();
    return id;
  } catch (const std::exception& e) {
    IPC_LOG(*logger_, LogLevel::Error, "Exception during registration: {}", e.what());
    return std::nullopt;
  }
}

std::optional<IpcMgr::Socket> IpcMgr::create_connected_socket(const std::string& service,
                                                              std::optional<bool>& news) {
  // A path of 108 bytes or more throws name_too_long here, out of connect.
  boost::asio::local::stream_protocol::endpoint endpoint(
      ipc_socket_path(options_.socketDirectory, service));
  // Connected on the descriptor itself: the kernel bounds the wait for a Unix server whose
  // listen queue is full by SO_SNDTIMEO and then fails with EAGAIN, which Asio's synchronous
  // connect would answer by polling for writability (at once true of an unconnected socket)
  // and report as connected.
  Socket socket(io_);
  boost::system::error_code error;
  socket.open(endpoint.protocol(), error);
  const int fd = socket.native_handle();
  if (!error && options_.connectTimeout.count() > 0) {
    error = set_send_timeout(fd, options_.connectTimeout);
  }
  if (!error) {
    int rc;
    do {
      rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // EAGAIN: the server's queue stayed full for the whole time-out.
      error = errno == EAGAIN ? boost::system::errc::make_error_code(boost::system::errc::timed_out)
                              : boost::system::error_code(errno, boost::system::system_category());
    }
  }
  if (error) {
    news = note_failure(service, error.message());
    IPC_LOG(*logger_, *news ? LogLevel::Error : LogLevel::Verbose,
            "Failed to connect to socket: {}, error: {}", service, error.message());
    return std::nullopt;
  }
  return socket;
}

int32_t IpcMgr::connect(const std::string& service) {
  IPC_LOG(*logger_, retrying(service) ? LogLevel::Verbose : LogLevel::Info,
          "Connecting to service: {}", service);
  std::optional<bool> news;  // set where the failure is decided
  try {
    auto socket = create_connected_socket(service, news);
    if (!socket) throw std::runtime_error("Failed to connect to socket");
    if (options_.admitServer && !options_.admitServer(socket->native_handle())) {
      news = note_failure(service, "refused");
      IPC_LOG(*logger_, *news ? LogLevel::Error : LogLevel::Verbose,
              "Refused the server of socket: {}", service);
      throw std::runtime_error("Server refused");
    }
    auto id = register_connection(std::move(*socket), service, SessionType::Outbound);
    if (!id) throw std::runtime_error("Failed to register socket");
    note_connected(service);
    return *id;
  } catch (const std::exception& e) {
    if (!news) news = note_failure(service, e.what());
    IPC_LOG(*logger_, *news ? LogLevel::Error : LogLevel::Verbose, "Exception during connect: {}",
            e.what());
    throw;
  }
}

bool IpcMgr::retrying(const std::string& service) {
  std::lock_guard lock(failures_mutex_);
  return failures_.contains(service);
}

bool IpcMgr::note_failure(const std::string& service, const std::string& why) {
  std::lock_guard lock(failures_mutex_);
  auto [entry, inserted] = failures_.try_emplace(service, why);
  if (inserted) return true;
  if (entry->second == why) return false;
  entry->second = why;
  return true;
}

void IpcMgr::note_connected(const std::string& service) {
  std::lock_guard lock(failures_mutex_);
  failures_.erase(service);
}

void IpcMgr::data_send(const int32_t& connectionId, std::string_view data) {
  auto connection = connections_.find(connectionId);
  if (!connection) {
    IPC_LOG(*logger_, LogLevel::Error, "Connection not found: {}", connectionId);
    return;
  }
  (*connection)->send(data);
}

void IpcMgr::close_connection(const int32_t& connectionId) {
  auto connection = connections_.find(connectionId);
  if (!connection) {
    IPC_LOG(*logger_, LogLevel::Debug,
            "close_connection: connection {} not found (already closed?)", connectionId);
    return;
  }
  IPC_LOG(*logger_, LogLevel::Info, "Closing connection: {}", connectionId);
  (*connection)->close();
}

void IpcMgr::stop() {
  IPC_LOG(*logger_, LogLevel::Info, "Stopping IpcMgr");
  close_all();
}

// Gathered under the map's lock and closed after it is released, since each close re-enters
// the map through the closing function.
void IpcMgr::close_all() {
  for (auto& connection : connections_.drain()) connection->close();
}

}  // namespace impl

}  // namespace vesk::platform
