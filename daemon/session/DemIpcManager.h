// The transport of the experience-monitoring bus in the client daemon: one IPC manager on an I/O
// thread of its own, serving the local endpoint (where vesk-demd connects and sends Dem2SdpMsg)
// and keeping one outbound connection to vesk-demd's endpoint, over which every Sdp2DemMsg goes.
// Its lines go to "vesk_dem.log" in the log directory.
//
// Sends never wait: a held connection takes the frame as data_send does (copied, written on the
// I/O thread); without one the message waits while the I/O thread connects (bounded by the
// connect time-out), and goes out once connected, or is dropped with the messages before it
// when the connect fails. A peer that stops reading is closed once its queue passes a small
// limit. Either way the monitoring daemon's next `ready` has everything sent again, so a peer
// never gets a sequence with a hole in it.
//
// Only root peers are taken: inbound connections are admitted, and the outbound one's server
// checked, by their credentials (SO_PEERCRED), so no other local user can pose as vesk-demd.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "IIpc.h"
#include "ILogger.h"
#include "dembus.pb.h"

namespace vesk::dem {

class IDEMIpcManager {
 public:
  virtual ~IDEMIpcManager() = default;
  // True when the message was handed to an open connection.
  virtual bool sendMessageToDem(const dembus::Sdp2DemMsg& message) = 0;
};

struct DemIpcSettings {
  // Where both sockets lie (the daemon's platform run directory).
  std::string socketDirectory;
  std::chrono::milliseconds connectTimeout{1000};
  // Per connection, the bytes that may wait to be written; a bus message is some tens of bytes.
  size_t maxQueuedBytes = 64u << 10;
};

class DemIpcManager final : public IDEMIpcManager {
 public:
  using MessageCallback = std::function<void(const dembus::Dem2SdpMsg& message)>;

  // Serves `local_name` and connects to `peer_name` in the settings' socket directory; the
  // callback (may be empty) gets every parsed message, on the I/O thread. An empty log
  // directory is the running program's own. Throws when the log file, the executable's path or
  // the endpoint cannot be set up.
  DemIpcManager(const std::filesystem::path& log_directory, std::string local_name,
                std::string peer_name, MessageCallback callback, DemIpcSettings settings);
  // Stops: not on the I/O thread, which it joins.
  ~DemIpcManager() override;
  DemIpcManager(const DemIpcManager&) = delete;
  DemIpcManager& operator=(const DemIpcManager&) = delete;

  bool sendMessageToDem(const dembus::Sdp2DemMsg& message) override;
  // Closes the outbound connection and every inbound one and ends the I/O thread; later sends
  // are dropped. A second call does nothing.
  void stop();

  // Parses one frame as a Dem2SdpMsg and hands it to the callback; false when it does not
  // parse (the callback is not called).
  static bool dispatchFrame(std::string_view frame, const MessageCallback& callback);

 private:
  void handleNewConnection(const platform::IpcEventNewConnection& event);
  void handleDataReceived(const platform::IpcEventDataReceived& event);
  void handleConnectionClosed(const platform::IpcEventConnectionClosed& event);
  // I/O thread: one connect attempt, then what waited goes out or is dropped.
  void connectOutbound();
  void logOutgoingMessage(const dembus::Sdp2DemMsg& message);
  bool admitPeer(int fd, const char* direction) const;

  boost::asio::io_context ioContext_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
  std::shared_ptr<rt::ILogger> logger_;
  std::shared_ptr<platform::IIpc> ipc_;
  const std::string localName_;
  const std::string peerName_;
  const MessageCallback callback_;
  const size_t maxPendingBytes_;

  std::mutex mutex_;
  std::optional<int32_t> outbound_;  // guarded by mutex_
  bool connecting_ = false;          // guarded by mutex_: an attempt is queued or running
  std::deque<std::string> pending_;  // guarded by mutex_: serialised, waiting for the connect
  size_t pendingBytes_ = 0;          // guarded by mutex_
  bool pendingLost_ = false;         // guarded by mutex_: the attempt's batch overflowed
  bool stopping_ = false;            // guarded by mutex_

  rt::Subscription newConnection_;
  rt::Subscription dataReceived_;
  rt::Subscription connectionClosed_;
  std::thread ioThread_;
};

}  // namespace vesk::dem
