#include "IpcAcceptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "ipc-log.h"

namespace vesk::platform::impl {

using rt::LogLevel;
using stream_protocol = boost::asio::local::stream_protocol;

namespace {

constexpr int kListenBacklog = 4096;
constexpr auto kBackOff = std::chrono::milliseconds(100);

}  // namespace

IpcAcceptor::IpcAcceptor(boost::asio::io_context& io, std::string name, std::string path,
                         AcceptFunction on_accept, std::shared_ptr<rt::ILogger> logger)
    : acceptor_(io),
      back_off_timer_(io),
      on_accept_(std::move(on_accept)),
      logger_(std::move(logger)),
      name_(std::move(name)),
      path_(std::move(path)) {
  // A socket file outlives the process that bound it; an earlier run's file would make bind
  // fail. A live process on the same path keeps its socket but can no longer be reached.
  ::unlink(path_.c_str());
  try {
    stream_protocol::endpoint endpoint(path_);  // throws name_too_long from 108 bytes on
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      bound_ = true;
      bound_device_ = st.st_dev;
      bound_inode_ = st.st_ino;
    }
    if (::chmod(path_.c_str(), 0660) != 0) {
      throw std::runtime_error("Failed to set socket permissions");
    }
    acceptor_.listen(kListenBacklog);
  } catch (...) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    remove_own_file();
    throw;
  }
}

IpcAcceptor::~IpcAcceptor() {
  IPC_LOG(*logger_, LogLevel::Debug, "Destroying IpcAcceptor");
  close();
}

void IpcAcceptor::start_accept() {
  auto self = shared_from_this();
  IPC_LOG(*logger_, LogLevel::Debug, "Start accept");
  std::lock_guard lock(mutex_);
  if (closed_) return;
  acceptor_.async_accept([self](const boost::system::error_code& error, Socket socket) {
    self->on_accept(error, std::move(socket));
  });
}

void IpcAcceptor::on_accept(const boost::system::error_code& error, Socket socket) {
  if (!error) {
    on_accept_(std::move(socket), name_, SessionType::Inbound);
    start_accept();
    return;
  }
  if (error == boost::asio::error::operation_aborted) {
    IPC_LOG(*logger_, LogLevel::Debug, "Terminating acceptor: {}", error.message());
    return;
  }
  if (error.category() == boost::system::system_category() &&
      (error.value() == EMFILE || error.value() == ENOMEM)) {
    IPC_LOG(*logger_, LogLevel::Error, "Resource exhaustion, backing off...");
    back_off();
    return;
  }
  IPC_LOG(*logger_, LogLevel::Error, "Accept error: {}", error.message());
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  start_accept();
}

// Out of descriptors or memory: the kernel's listen queue keeps the client waiting while no
// accept is armed; the wait holds only a weak reference, so releasing the acceptor meanwhile
// destroys it at once.
void IpcAcceptor::back_off() {
  std::weak_ptr<IpcAcceptor> weak = weak_from_this();
  back_off_timer_.expires_after(kBackOff);
  back_off_timer_.async_wait([weak](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->start_accept();
  });
}

void IpcAcceptor::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  remove_own_file();
}

void IpcAcceptor::remove_own_file() {
  if (!bound_) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_device_ && st.st_ino == bound_inode_) {
    ::unlink(path_.c_str());
  }
  bound_ = false;
}

}  // namespace vesk::platform::impl
