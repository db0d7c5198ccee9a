// Fixtures of the IPC tests: an I/O thread, a recorder of a manager's events, and a raw peer that speaks the framing with plain socket calls.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IIpc.h"
#include "ILogger.h"
#include "recording_logger.h"
#include "test_support.h"

namespace vesk::ipc_test {

// An io_context run by one thread until destruction.
class IoThread {
 public:
  IoThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  void stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Every event of a manager as a line: "new 0", "data 0 <bytes>", "closed 0", with the thread
// that published it.
class EventRecorder {
 public:
  explicit EventRecorder(platform::IIpc& ipc) {
    subs_.push_back(
        ipc.onNewConnection().subscribe([this](const platform::IpcEventNewConnection& e) {
          add("new " + std::to_string(e.connectionId));
        }));
    subs_.push_back(ipc.onDataReceived().subscribe([this](const platform::IpcEventDataReceived& e) {
      add("data " + std::to_string(e.connectionId) + " " + std::string(e.data));
    }));
    subs_.push_back(
        ipc.onConnectionClosed().subscribe([this](const platform::IpcEventConnectionClosed& e) {
          add("closed " + std::to_string(e.connectionId));
        }));
  }

  struct Event {
    std::string text;
    std::thread::id thread;
  };
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.text);
    return out;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& t : texts()) n += t == text ? 1 : 0;
    return n;
  }
  bool wait_for(const std::string& text, size_t times = 1) const {
    return test::eventually([&] { return count(text) >= times; });
  }
  std::optional<std::thread::id> thread_of(const std::string& text) const {
    for (const auto& e : events()) {
      if (e.text == text) return e.thread;
    }
    return std::nullopt;
  }

 private:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::move(text), std::this_thread::get_id()});
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<rt::Subscription> subs_;
};

inline std::string frame(const std::string& body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// A client of a socket file, with plain blocking calls bounded by poll time-outs.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or nothing when the stream ends or the time runs out first.
  std::optional<std::string> read_exact(size_t n, int timeout_ms = 10000) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      if (got <= 0) return std::nullopt;
      done += static_cast<size_t>(got);
    }
    return out;
  }
  std::optional<std::string> read_frame(int timeout_ms = 10000) {
    auto header = read_exact(4, timeout_ms);
    if (!header) return std::nullopt;
    auto* h = reinterpret_cast<const unsigned char*>(header->data());
    size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    return read_exact(n, timeout_ms);
  }
  // True when the server has closed its end within the time-out: the stream ends, or is
  // reset because the server left bytes of ours unread.
  bool closed_by_peer(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True when nothing arrives within the time.
  bool quiet_for(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Managers on an I/O thread of their own, with their socket files in a temporary directory.
class IpcFixture : public ::testing::Test {
 protected:
  std::shared_ptr<platform::IIpc> make(const std::string& name, platform::IpcOptions options = {}) {
    if (options.socketDirectory.empty()) options.socketDirectory = dir.path();
    auto ipc = platform::CreateIpc(io.io(), name, logger, options);
    made.push_back(ipc);
    return ipc;
  }
  std::string path(const std::string& name) const {
    return platform::ipc_socket_path(dir.path(), name);
  }
  // Open connections keep a manager alive; stopping it lets it go with the test.
  void TearDown() override {
    for (auto& weak : made) {
      if (auto ipc = weak.lock()) ipc->stop();
    }
  }

  test::TempDir dir;
  std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
  IoThread io;
  std::vector<std::weak_ptr<platform::IIpc>> made;
};

}  // namespace vesk::ipc_test
