/*
 * Plays one end of a local message bus for tests, and separately a listener that leaves callers
 * waiting. One thread runs the io_context; the IPC event handlers record frames and connection
 * changes under mutex_ and signal changed_, and the test's threads read that state or wait on it.
 * Outbound calls copy the connection id under the lock and release it before they enter the IPC
 * layer.
 */
#include "dem_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <utility>

#include "dembus.pb.h"

namespace vesk::test {

namespace {

class QuietLogger final : public rt::ILogger {
 public:
  void log(rt::LogLevel, const char*, int, const char*, ...) override {}
};

// Set while this thread is in connect(), which publishes its own new connection.
thread_local bool t_connecting = false;

}  // namespace

DemPeer::DemPeer(std::string socket_directory, Side side,
                 std::function<void(const std::string&)> on_frame)
    : socket_directory_(std::move(socket_directory)),
      side_(side),
      own_(side == Side::Monitor ? kMonitorEndpoint : kClientEndpoint),
      other_(side == Side::Monitor ? kClientEndpoint : kMonitorEndpoint),
      on_frame_(std::move(on_frame)),
      guard_(boost::asio::make_work_guard(io_)) {
  platform::IpcOptions options;
  options.socketDirectory = socket_directory_;
  ipc_ = platform::CreateIpc(io_, own_, std::make_shared<QuietLogger>(), std::move(options));
  subscriptions_.push_back(
      ipc_->onNewConnection().subscribe([this](const platform::IpcEventNewConnection&) {
        // The flag is per thread, so an inbound connection reported on the I/O thread still counts
        // while a test thread is inside connect().
        if (t_connecting) return;  // the outbound one
        std::lock_guard lock(mutex_);
        ++inbound_;
        changed_.notify_all();
      }));
  subscriptions_.push_back(
      ipc_->onDataReceived().subscribe([this](const platform::IpcEventDataReceived& event) {
        std::string body(event.data);
        {
          std::lock_guard lock(mutex_);
          received_.push_back(body);
          changed_.notify_all();
        }
        // Called with mutex_ released: the mutex is not recursive, and the callback may use send()
        // or received(), which lock it.
        if (on_frame_) on_frame_(body);
      }));
  subscriptions_.push_back(
      ipc_->onConnectionClosed().subscribe([this](const platform::IpcEventConnectionClosed& e) {
        std::lock_guard lock(mutex_);
        ++closed_;
        // Closing an inbound connection only counts; the id is cleared just when it is the
        // outbound one that ended, so that connect() opens a new one.
        if (outbound_ == e.connectionId) outbound_.reset();
        changed_.notify_all();
      }));
  // Started last, so the handlers above are subscribed before the loop runs; guard_ keeps run()
  // from returning while there is no work.
  io_thread_ = std::thread([this] { io_.run(); });
}

DemPeer::~DemPeer() {
  // Must come first: stopping the io_context does not interrupt a handler that is already running,
  // so a paused thread would never reach the end of run() and join() would hang.
  resume();
  ipc_->stop();
  subscriptions_.clear();
  guard_.reset();
  io_.stop();
  io_thread_.join();
  // The endpoint listened until the loop stopped: a connection accepted after the first stop
  // (the other side reconnecting at once) would otherwise stay open, unserved, for good.
  ipc_->stop();
}

bool DemPeer::connect() {
  {
    std::lock_guard lock(mutex_);
    if (outbound_) return true;
  }
  int32_t id;
  t_connecting = true;
  try {
    id = ipc_->connect(other_);
  } catch (const std::exception&) {
    t_connecting = false;
    return false;
  }
  t_connecting = false;
  {
    std::lock_guard lock(mutex_);
    outbound_ = id;
  }
  // For the monitor, success also needs the announcement to go out; it fails if the connection was
  // closed in the meantime.
  return side_ == Side::Client || send_ready();
}

bool DemPeer::connect_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only after a failed attempt, so even a zero timeout tries once. With
  // 50 ms and attempts that fail at once, they fall at about 0, 20, 40 and 60 ms.
  while (!connect()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool DemPeer::connected() const {
  std::lock_guard lock(mutex_);
  return outbound_.has_value();
}

void DemPeer::close_outbound() {
  std::optional<int32_t> id;
  {
    std::lock_guard lock(mutex_);
    // Taking and clearing the id in one locked step means two callers cannot both close the same
    // connection.
    id = std::exchange(outbound_, std::nullopt);
  }
  if (id) ipc_->close_connection(*id);
}

bool DemPeer::send(const std::string& body) {
  std::optional<int32_t> id;
  {
    std::lock_guard lock(mutex_);
    id = outbound_;
  }
  if (!id) return false;
  ipc_->data_send(*id, body);
  return true;
}

bool DemPeer::send_ready() {
  dembus::Dem2SdpMsg message;
  message.set_type(dembus::Dem2SdpMsg::ready);
  return send(message.SerializeAsString());
}

bool DemPeer::send_telemetry(const std::string& report) {
  dembus::Dem2SdpMsg message;
  message.set_type(dembus::Dem2SdpMsg::telemetry);
  if (!message.mutable_dem_endpoint_telemetry()->ParseFromString(report)) return false;
  return send(message.SerializeAsString());
}

std::vector<std::string> DemPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool DemPeer::wait_for(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts frames since construction, not since the call: after three frames, a count of 3 returns
  // at once and 4 waits for one more.
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

int DemPeer::inbound_connections() const {
  std::lock_guard lock(mutex_);
  return inbound_;
}

int DemPeer::closed_connections() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void DemPeer::pause() {
  std::lock_guard lock(mutex_);
  if (paused_) return;
  paused_ = true;
  // The handler occupies the only thread that runs io_. Its wait releases mutex_, so the other
  // methods keep working; handlers queued earlier still run before the pause takes hold.
  boost::asio::post(io_, [this] {
    std::unique_lock wait(mutex_);
    changed_.wait(wait, [&] { return !paused_; });
  });
}

void DemPeer::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

WedgedPeer::WedgedPeer(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Linux treats a Unix socket's queue as full once its length exceeds the backlog. With backlog 0
  // the filler gets in (0 > 0 is false) and the next connect blocks (1 > 0).
  ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener_, 0) == 0 &&
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool WedgedPeer::accept_one() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // Kept open until destruction, so the accepted peer sees a live connection that nobody reads.
  accepted_.push_back(fd);
  return true;
}

WedgedPeer::~WedgedPeer() {
  for (int fd : accepted_) ::close(fd);
  ::close(filler_);
  ::close(listener_);
  if (ok_) ::unlink(path_.c_str());
}

}  // namespace vesk::test
