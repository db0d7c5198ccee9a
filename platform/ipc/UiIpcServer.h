// The daemon's end of a local socket of its callers: the UI socket ("vesk-sdp-ui.sock" in the
// platform run directory) or the command line's ("vesk-sdp-cli.sock"), each an IPC manager on
// an I/O thread of its own. Every message from a connected peer goes to the request callback
// with the peer's uid and its connection; an answer goes back on the connection its request came
// from. On the UI socket the newest connection is the current UI, which gets the daemon's state
// pushes, and the last configuration frame is sent again to each UI that connects.
//
// Only root and members of the client group may connect (anyone in open access, a development
// mode): the socket file carries the group with mode 0660 (0666 in open access), and each
// accepted peer is checked again by its credentials. The number of connections, of connections
// of one user, and the bytes waiting on each are capped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "IIpc.h"
#include "IpcFraming.h"
#include "IpcRecords.h"

namespace vesk::uiipc {

struct UiIpcServerOptions {
  // The platform run directory, where the socket file goes.
  std::string runDirectory;
  // The socket file's name without ".sock".
  std::string endpoint = "vesk-sdp-ui";
  std::string clientGroup = "vesk-client";
  size_t maxConnections = 8;
  // Connections one user may hold at once (0: no limit of its own); one more is refused.
  size_t maxConnectionsPerUser = 0;
  size_t maxQueuedBytes = 16u << 20;
  // From this many bytes waiting to be written to a connection on, its next request is not read
  // until it has read enough of them (0: requests are always read).
  size_t readPauseBytes = 0;
  // The largest request body taken; a header announcing more closes the connection at once.
  uint32_t maxMessageSize = platform::impl::kIpcMaxMessageSize;
  // The body of the one frame a connection refused past a cap (of all connections, or of its
  // user's) is sent before it is closed, so that its caller can tell a busy daemon from one
  // that went away; empty: it is closed without a word.
  std::string refusalFrame;
  // Whether the newest connection is the current one, which receives send() and the kept
  // configuration frame (the UI socket); without it only sendTo reaches a peer.
  bool keepsCurrent = true;
  // Any local user may connect and the file is 0666: for development only.
  bool openAccess = false;
};

class UiIpcServer {
 public:
  // Receives the body of every complete message from any UI, with the uid of the user that
  // sent it (the peer's credentials the kernel recorded at its connect), on the I/O thread; the
  // bytes are valid only during the call, and the callback must return quickly (it holds up
  // all UI traffic).
  using RequestCallback =
      std::function<void(const uint8_t* data, size_t length, uid_t peer, int32_t connection)>;

  static constexpr const char* kEndpoint = platform::kUiSocketName;
  static constexpr const char* kCommandLineEndpoint = platform::kCommandLineSocketName;

  // Listening when it returns; throws when the socket cannot be set up.
  UiIpcServer(RequestCallback requestCallback, UiIpcServerOptions options);
  ~UiIpcServer();
  UiIpcServer(const UiIpcServer&) = delete;
  UiIpcServer& operator=(const UiIpcServer&) = delete;

  // Queued on the I/O thread: sent to the current UI, dropped when there is none.
  void send(std::string frame);
  // Sent on that connection only; false (and dropped) when it is not open.
  bool sendTo(int32_t connection, std::string frame);
  // Sent to one connection of that user: the current UI when it is the user's, else the user's
  // newest; false (and dropped) when the user has none open.
  bool sendToUser(uid_t uid, std::string frame);
  // Queued on the I/O thread: that connection is closed.
  void close(int32_t connection);
  // Queued on the I/O thread: kept as the configuration frame and sent to the current UI.
  void setConfigurationFrame(std::string frame);
  bool isConnected() const { return currentConnection_.load() >= 0; }
  bool isOpen(int32_t connection) const { return connectionUid(connection).has_value(); }
  // Whether that user has a connection open.
  bool hasUser(uid_t uid) const;
  // The current UI's user, when one is connected.
  std::optional<uid_t> currentUid() const;
  // Closes every connection and ends the I/O thread; later calls do nothing.
  void stop();

  static std::string socketPath(const std::string& runDirectory,
                                const std::string& endpoint = kEndpoint);

 private:
  void onNewConnection(int32_t id);
  void onConnectionClosed(int32_t id);
  std::optional<uid_t> connectionUid(int32_t id) const;
  bool admit(int fd);
  bool hasRoomFor(uid_t uid) const;
  void refuse(int fd) const;
  void relaxSocketPermissions();
  void post(int32_t connection, std::string frame);

  RequestCallback requestCallback_;
  const UiIpcServerOptions options_;
  std::optional<gid_t> clientGid_;
  std::string configurationFrame_;  // I/O thread only
  // Who is at each connection: admit records the user, the connection's event takes it.
  uid_t admittedUid_ = 0;  // I/O thread only
  // Written on the I/O thread; a stop closes the connections on the stopping thread while the
  // I/O thread may still be reading a request from one.
  mutable std::mutex connectionUidsMutex_;
  std::map<int32_t, uid_t> connectionUids_;
  boost::asio::io_context ioContext_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      workGuard_;
  std::thread ioThread_;
  std::shared_ptr<rt::ILogger> logger_;
  std::shared_ptr<platform::IIpc> ipc_;
  std::atomic<int32_t> currentConnection_{-1};
  std::atomic<bool> stopped_{false};
  rt::Subscription newConnection_;
  rt::Subscription dataReceived_;
  rt::Subscription connectionClosed_;
};

}  // namespace vesk::uiipc
