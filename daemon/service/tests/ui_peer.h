// A peer on one of the daemon's sockets for tests (a UI on the UI socket, a command-line run on
// the command line's): connects to the socket, sends packed IPC_Commands and reads the 4-byte
// big-endian framed messages the service sends back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipc.pb-c.h"
#include "vesk-unique.h"

namespace vesk::test {

struct Received {
  IPCCommandId id;
  int code;
  std::string payload;
  IPCResponseFormat format;
};

inline std::optional<Received> decode(std::string_view bytes) {
  IPCCommand* cmd =
      ipc__command__unpack(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  if (cmd == nullptr) return std::nullopt;
  Received r{cmd->command_id, cmd->has_command_code ? static_cast<int>(cmd->command_code) : 0,
             cmd->command_payload != nullptr ? cmd->command_payload : "",
             cmd->has_response_format ? cmd->response_format : IPC__RESPONSE__FORMAT__Text};
  if (cmd->has_protobuf_payload) {
    r.payload.assign(reinterpret_cast<const char*>(cmd->protobuf_payload.data),
                     cmd->protobuf_payload.len);
  }
  ipc__command__free_unpacked(cmd, nullptr);
  return r;
}

class UiPeer {
 public:
  // as_uid: the user the server sees at the other end (SO_PEERCRED records the effective uid of
  // the thread that connects); the connect runs with that effective uid on this thread alone and
  // root's file access, and the thread is root again afterwards.
  explicit UiPeer(const std::string& path, uid_t as_uid = 0)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // The raw calls change this thread's credentials only (glibc's change every thread's).
    if (as_uid != 0) {
      ::syscall(SYS_setresuid, -1, as_uid, -1);
      ::syscall(SYS_setfsuid, 0);
    }
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (as_uid != 0) ::syscall(SYS_setresuid, -1, 0, -1);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  // The next frame's body as it came.
  std::optional<std::string> frame(int timeout_ms = 3000) {
    std::string header;
    if (!read_exact(4, timeout_ms, &header)) return std::nullopt;
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    const size_t length = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    std::string body;
    if (!read_exact(length, timeout_ms, &body)) return std::nullopt;
    return body;
  }
  std::optional<Received> next(int timeout_ms = 3000) {
    const std::optional<std::string> body = frame(timeout_ms);
    if (!body) return std::nullopt;
    return decode(*body);
  }
  // Sends a command with this id and no payload, framed as the UI does.
  bool send(IPCCommandId id, uint32_t request_id = 0) {
    IPCCommand cmd = IPC__COMMAND__INIT;
    cmd.command_id = id;
    if (request_id != 0) {
      cmd.has_request_id = true;
      cmd.request_id = request_id;
    }
    std::string frame(4 + ipc__command__get_packed_size(&cmd), '\0');
    const size_t length = frame.size() - 4;
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    ipc__command__pack(&cmd, reinterpret_cast<uint8_t*>(frame.data() + 4));
    return ::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }

 private:
  bool read_exact(size_t n, int timeout_ms, std::string* out) {
    out->assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t got = ::recv(fd_.get(), out->data() + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  UniqueFd fd_;
  bool connected_ = false;
};

}  // namespace vesk::test
