// What a peer (the desktop UI, the monitoring daemon) writes into a local IPC socket, read by a
// real connection over a socket pair until the peer's end closes. The messages delivered must
// be the complete frames of the stream up to the first oversized header, in order, and the
// connection must close exactly once.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IpcFraming.h"
#include "IpcSocketConnection.h"
#include "frame_reference.h"
#include "fuzz_support.h"

namespace {

using vesk::platform::impl::IpcSocketConnection;

class SilentLogger : public vesk::rt::ILogger {
 public:
  void log(vesk::rt::LogLevel, const char*, int, const char*, ...) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream = vesk::fuzz::as_text(data, size);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();

  boost::asio::io_context io;
  std::vector<std::string> delivered;
  int closed = 0;
  {
    IpcSocketConnection::Socket socket(io, boost::asio::local::stream_protocol(), fds[0]);
    auto connection = std::make_shared<IpcSocketConnection>(
        io, vesk::platform::impl::SessionType::Inbound, std::move(socket), 0, "fuzz",
        std::make_shared<SilentLogger>(), [&](const vesk::platform::IpcConnection&) { ++closed; },
        [&](const vesk::platform::IpcEventDataReceived& e) { delivered.emplace_back(e.data); });
    connection->start();

    size_t written = 0;
    bool peer_open = true;
    while (closed == 0) {
      if (written < stream.size()) {
        ssize_t n = ::send(fds[1], stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) written = stream.size();  // the connection has gone
      } else if (peer_open) {
        ::close(fds[1]);
        peer_open = false;
      }
      io.poll();
      io.restart();
      if (written >= stream.size() && !peer_open) io.run_one();
      io.restart();
    }
    if (peer_open) ::close(fds[1]);
    io.poll();
  }
  if (closed != 1 || delivered != vesk::fuzz::read_frames(stream).messages) std::abort();
  return 0;
}
