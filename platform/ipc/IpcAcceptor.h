// The listening side of one endpoint: owns the socket file, accepts without end and hands each
// accepted socket to the manager. Everything runs on the manager's I/O context.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ILogger.h"
#include "IpcRecords.h"

namespace vesk::platform::impl {

class IpcAcceptor : public std::enable_shared_from_this<IpcAcceptor> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using AcceptFunction =
      std::function<std::optional<int32_t>(Socket, const std::string&, SessionType)>;

  // Replaces whatever file lies at path (a socket left by an earlier run), binds, sets mode
  // 0660 and listens. Throws on the first failing step, leaving no file of its own behind.
  IpcAcceptor(boost::asio::io_context& io, std::string name, std::string path,
              AcceptFunction on_accept, std::shared_ptr<rt::ILogger> logger);
  ~IpcAcceptor();
  IpcAcceptor(const IpcAcceptor&) = delete;
  IpcAcceptor& operator=(const IpcAcceptor&) = delete;

  // Arms one accept; the acceptor re-arms itself after that. Must be held by a shared_ptr.
  void start_accept();
  // Any thread: stops accepting, closes the listening socket and removes the socket file, if
  // the file at the path is still the one this acceptor bound. Idempotent.
  void close();

  const std::string& path() const { return path_; }

 private:
  void on_accept(const boost::system::error_code& error, Socket socket);
  void back_off();
  void remove_own_file();

  std::mutex mutex_;
  boost::asio::local::stream_protocol::acceptor acceptor_;  // guarded by mutex_
  bool closed_ = false;                                     // guarded by mutex_
  // One back-off at a time: it runs only while no accept is armed. I/O thread only.
  boost::asio::steady_timer back_off_timer_;
  AcceptFunction on_accept_;
  std::shared_ptr<rt::ILogger> logger_;
  const std::string name_;
  const std::string path_;
  // The socket file this acceptor bound, so that it never removes another process's.
  bool bound_ = false;
  dev_t bound_device_ = 0;
  ino_t bound_inode_ = 0;
};

}  // namespace vesk::platform::impl
