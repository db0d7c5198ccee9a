// The local IPC as its users hold it: connections over Unix stream sockets named by endpoint,
// messages as frames, and three event topics. Users never handle sockets themselves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ILogger.h"
#include "IpcFraming.h"
#include "IpcRecords.h"
#include "NotificationsTopic.h"

namespace vesk::platform {

class IIpc {
 public:
  virtual ~IIpc() = default;

  virtual rt::NotificationsTopic<IpcEventNewConnection>& onNewConnection() = 0;
  virtual rt::NotificationsTopic<IpcEventDataReceived>& onDataReceived() = 0;
  virtual rt::NotificationsTopic<IpcEventConnectionClosed>& onConnectionClosed() = 0;

  // Opens a new connection to the endpoint's socket, synchronously, and returns its id; the
  // new-connection event has been published on the calling thread by then. Throws a
  // std::exception when the socket cannot be reached in time, its server is refused
  // (IpcOptions::admitServer) or the connection not registered.
  virtual int32_t connect(const std::string& service) = 0;
  // Queues one message on the connection; the bytes are copied before the call returns. An
  // unknown id is logged, not reported.
  virtual void data_send(const int32_t& connectionId, std::string_view data) = 0;
  // Closes the connection on the calling thread; its closed event is published before the call
  // returns.
  virtual void close_connection(const int32_t& connectionId) = 0;
  // Closes every connection; the endpoint keeps listening.
  virtual void stop() = 0;
};

// What a manager may be told beyond its endpoint.
struct IpcOptions {
  // Where the socket files lie: its own and those connect() reaches. Empty: ipc_socket_dir()
  // when the manager is created. Fixed for the manager's life.
  std::string socketDirectory;
  // Asked on the I/O thread about each accepted socket (its descriptor) before it becomes a
  // connection; false refuses it: the socket is closed, no id is taken and no event published.
  std::function<bool(int fd)> admit;
  // Asked on the caller's thread about the socket connect() has just connected, before anything
  // is sent on it; false refuses the server at the other end (whoever bound the file): the
  // socket is closed and connect() throws. Empty: every server is taken.
  std::function<bool(int fd)> admitServer;
  // How long connect() waits for a server that does not accept (its listen queue full); 0 waits
  // as long as the kernel does. A missing or refusing socket fails at once either way.
  std::chrono::milliseconds connectTimeout{0};
  // Registrations beyond this many open connections fail (0: no limit).
  size_t maxConnections = 0;
  // Per connection, the bytes that may wait to be written before the connection is closed as
  // stuck (0: no limit).
  size_t maxQueuedBytes = 64u << 20;
  // Per connection, the bytes waiting to be written from which the peer's next frame is not
  // read until it has taken enough of them (0: frames are always read).
  size_t readPauseBytes = 0;
  // The largest body a connection takes (at most 4 MiB); a header announcing more closes it at
  // once, before anything of the body is held.
  uint32_t maxMessageSize = impl::kIpcMaxMessageSize;
};

// Makes a manager listening on the endpoint's socket file (bound, mode 0660, first accept
// armed). All socket work runs on io, which the caller owns and runs. Throws when the socket
// cannot be set up (missing directory, bind, permissions, path too long).
//
// Each open connection keeps the manager alive, so that its closing is still published after
// the user let go; a user that is done calls stop() before releasing it. The manager removes
// its socket file when it is destroyed.
std::shared_ptr<IIpc> CreateIpc(boost::asio::io_context& io, const std::string& name,
                                std::shared_ptr<rt::ILogger> logger, IpcOptions options = {});

}  // namespace vesk::platform
