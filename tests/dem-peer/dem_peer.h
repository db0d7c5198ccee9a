// Either end of the experience-monitoring bus for tests, on the tree's own IPC manager. As the
// monitoring daemon (the default) it serves "dem-app", connects to "vesk-sdp-dem-server" and
// sends Dem2SdpMsg there (ready, telemetry, anything raw); as the client daemon it serves
// "vesk-sdp-dem-server", connects to "dem-app" and sends Sdp2DemMsg. Either way it records
// every frame body it receives, on any connection, in order. And one that accepts nothing.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IIpc.h"

namespace vesk::test {

class DemPeer {
 public:
  enum class Side { Monitor, Client };

  static constexpr const char* kMonitorEndpoint = "dem-app";
  static constexpr const char* kClientEndpoint = "vesk-sdp-dem-server";

  // Listening when it returns; throws when the endpoint cannot be set up. on_frame (may be
  // empty) sees each received body on the peer's I/O thread, after it was recorded.
  DemPeer(std::string socket_directory, Side side = Side::Monitor,
          std::function<void(const std::string&)> on_frame = {});
  ~DemPeer();
  DemPeer(const DemPeer&) = delete;
  DemPeer& operator=(const DemPeer&) = delete;

  // Opens the outbound connection to the other side's endpoint unless one is open; false when
  // it cannot be reached. As the monitoring daemon a new connection is announced with `ready`.
  bool connect();
  // Keeps trying connect() until it succeeds or the time is up.
  bool connect_within(std::chrono::milliseconds timeout);
  bool connected() const;
  void close_outbound();

  // One frame body on the outbound connection; false without one.
  bool send(const std::string& body);
  bool send_ready();
  // A telemetry message with this packed DemEndpointTelemetry as its body.
  bool send_telemetry(const std::string& report);

  // What arrived so far, frame bodies in order.
  std::vector<std::string> received() const;
  // Waits until at least count frames arrived.
  bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections the other side opened to this peer's endpoint, and closings of any.
  int inbound_connections() const;
  int closed_connections() const;
  // The peer's I/O thread waits from now until resume(): nothing is read or written, so the
  // other side's frames pile up in the socket and then in its own queue.
  void pause();
  void resume();

  const std::string& own_endpoint() const { return own_; }

 private:
  std::string socket_directory_;
  Side side_;
  std::string own_;
  std::string other_;
  std::function<void(const std::string&)> on_frame_;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<platform::IIpc> ipc_;
  std::vector<rt::Subscription> subscriptions_;
  std::thread io_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<int32_t> outbound_;  // guarded by mutex_
  std::vector<std::string> received_;
  int inbound_ = 0;
  int closed_ = 0;
  bool paused_ = false;
};

// A monitoring daemon that is wedged: its socket listens, accepts nothing, and its queue's one
// place is taken, so a connect to it waits.
class WedgedPeer {
 public:
  explicit WedgedPeer(std::string path);
  ~WedgedPeer();
  WedgedPeer(const WedgedPeer&) = delete;
  WedgedPeer& operator=(const WedgedPeer&) = delete;
  bool ok() const { return ok_; }
  // Takes the waiting connection off the queue: one connect that waits gets through.
  bool accept_one();

 private:
  std::string path_;
  int listener_ = -1;
  int filler_ = -1;
  std::vector<int> accepted_;
  bool ok_ = false;
};

}  // namespace vesk::test
