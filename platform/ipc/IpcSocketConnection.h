// One established connection of the IPC manager over a Unix stream socket: reads frames one
// after another and hands each complete message to the data function, writes queued frames one
// at a time, and closes its socket exactly once, telling the manager through the closing
// function.
//
// Threads: reads, writes, the enqueue step and every completion run on the manager's I/O
// thread; send() and close() may be called on any thread. The socket object is touched under
// socket_mutex_ only, so a close on another thread never overlaps the I/O thread's start of a
// read or a write.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ILogger.h"
#include "IpcFraming.h"
#include "IpcRecords.h"

namespace vesk::platform::impl {

// What one connection holds at most.
struct IpcConnectionLimits {
  // The bytes of frames waiting to be written (0: no cap); a peer that lets more pile up is
  // closed, since it no longer reads what it is sent.
  size_t max_queued_bytes = 0;
  // From this many bytes waiting to be written on, the next frame is not read until the peer
  // has taken enough of them (0: always read on), so a peer that sends requests without
  // reading their answers makes its own requests wait rather than the answers pile up.
  size_t read_pause_bytes = 0;
  // The largest body read; a header announcing more closes the connection at once.
  uint32_t max_message_size = kIpcMaxMessageSize;
};

class IpcSocketConnection : public std::enable_shared_from_this<IpcSocketConnection> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using ClosingFunction = std::function<void(const IpcConnection&)>;
  using DataFunction = std::function<void(const IpcEventDataReceived&)>;

  using Limits = IpcConnectionLimits;

  IpcSocketConnection(boost::asio::io_context& io, SessionType type, Socket socket, int32_t id,
                      std::string name, std::shared_ptr<rt::ILogger> logger,
                      ClosingFunction on_closed, DataFunction on_data, Limits limits = {});
  ~IpcSocketConnection();
  IpcSocketConnection(const IpcSocketConnection&) = delete;
  IpcSocketConnection& operator=(const IpcSocketConnection&) = delete;

  // Begins reading; called once, after the manager has published the new connection.
  void start();
  // Frames the message on the calling thread and queues it on the I/O thread; the bytes need
  // to stay valid only during the call.
  void send(std::string_view message);
  // Closes once; returns after the socket is closed and the closing function has returned.
  void close();

  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  SessionType type() const { return type_; }

 private:
  void read_header();
  void read_body();
  void read_part(bool header);
  void on_read(const boost::system::error_code& error, size_t received, bool header);
  void on_read_error(const boost::system::error_code& error);
  void read_next_frame();
  void on_frame_written(size_t size);
  void enqueue(std::shared_ptr<std::vector<uint8_t>> frame);
  void write_frame();
  void close_steps();
  void close_socket();

  std::mutex socket_mutex_;
  Socket socket_;          // guarded by socket_mutex_
  IpcFrameReader reader_;  // I/O thread only
  const int32_t id_;
  ClosingFunction on_closed_;
  DataFunction on_data_;
  const std::string name_;
  std::shared_ptr<rt::ILogger> logger_;
  boost::asio::io_context& io_;
  const SessionType type_;
  std::atomic<bool> open_{true};
  // I/O thread only: the front frame is the one being written, from write_offset_ on.
  std::deque<std::shared_ptr<std::vector<uint8_t>>> write_queue_;
  size_t write_offset_ = 0;
  size_t queued_bytes_ = 0;
  bool reading_paused_ = false;  // I/O thread only: no read is armed until the queue drains
  const size_t max_queued_bytes_;
  const size_t read_pause_bytes_;
};

}  // namespace vesk::platform::impl
