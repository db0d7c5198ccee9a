#include "sdp-channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IpcFraming.h"
#include "IpcRecords.h"
#include "ipc-cmd.h"
#include "platform-paths.h"
#include "sdp-log-modules.h"
#include "vesk-pbc-received.h"
#include "vesk-unique.h"

using vesk::platform::impl::ipc_frame_message;
using vesk::platform::impl::IpcFrameReader;

static log_desc* const ld = &ld_sdp_service;

namespace {

// How long a run waits for the daemon to take its connection (its listen queue full), and for
// room to write a request.
constexpr int64_t kConnectWaitMs = 5000;
constexpr int64_t kWriteWaitMs = 20000;

struct channel_client {
  int fd = -1;
  bool peer_gone = false;
  sdp_channel_failure failure = sdp_channel_failure::none;
  bool any_frame = false;    // a frame of the daemon's has come on this connection
  std::string refusal_text;  // the daemon's busy refusal
  std::unique_ptr<IpcFrameReader> reader;
  bool have_mask = false;
  sigset_t wait_mask;
  // The ids of the requests this run sent; a reply with another id is not this run's.
  std::vector<uint32_t> sent_ids;
};

channel_client& client() {
  static channel_client c;
  return c;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// poll that lets the run's signals in only while it waits. Returns poll's result; -1 with
// errno EINTR when a signal broke it off.
int wait_fd(int fd, short events, int64_t timeout_ms) {
  pollfd p{fd, events, 0};
  timespec ts{static_cast<time_t>(timeout_ms / 1000),
              static_cast<long>(timeout_ms % 1000) * 1000000};
  const sigset_t* mask = sdp_wait_sigmask();
  return ::ppoll(&p, 1, &ts, mask);
}

// A connected socket to the daemon's command-line socket, or -1 (errno set). A daemon whose
// listen queue is full is waited for a bounded time; the server must be root, so a user that
// bound the file first cannot pose as the daemon.
int connect_daemon(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  vesk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -1;
  const int64_t deadline = now_ms() + kConnectWaitMs;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      // The socket file is 0660 root:vesk-client: anyone else is refused by its permissions.
      client().failure = errno == EACCES || errno == EPERM ? sdp_channel_failure::not_member
                                                           : sdp_channel_failure::not_running;
      return -1;
    }
    if (now_ms() >= deadline) {
      VLOG_E(&ld_sdp_ipccom, "The Vesk client daemon does not take the connection (busy)");
      client().failure = sdp_channel_failure::busy;
      errno = ETIMEDOUT;
      return -1;
    }
    const timespec pause{0, 20L * 1000000};
    if (::ppoll(nullptr, 0, &pause, sdp_wait_sigmask()) < 0 && errno == EINTR) return -1;
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    VLOG_E(&ld_sdp_ipccom, "\"%s\" is not served by the Vesk client daemon", path.c_str());
    client().failure = sdp_channel_failure::not_daemon;
    errno = EACCES;
    return -1;
  }
  return fd.release();
}

// The magnitude of the daemon's busy status (-16).
constexpr int32_t kBusyCode = 16;

// The daemon's refusal of a connection past a cap: a busy Status without a request id as the
// first frame on the connection, then its end. Taken (the daemon counted gone) when body is one.
bool note_refusal(channel_client& c, std::string_view body) {
  if (c.any_frame) return false;
  c.any_frame = true;
  vesk::pbc_ptr<IPCCommand> cmd(
      ipc__command__unpack(nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data())));
  if (!cmd || wire_enum(cmd->command_id) != IPC__COMMAND__ID__Status || !cmd->has_command_code ||
      cmd->command_code != kBusyCode || (cmd->has_request_id && cmd->request_id != 0)) {
    return false;
  }
  c.refusal_text = cmd->command_payload != nullptr ? cmd->command_payload : "";
  c.failure = sdp_channel_failure::busy;
  c.peer_gone = true;
  return true;
}

// A write that failed on a connection the daemon refused: its refusal may be waiting to be
// read. A bounded number of reads that never wait; errno is kept.
void read_refusal(channel_client& c) {
  const int saved = errno;
  IpcFrameReader& reader = *c.reader;
  for (int reads = 0; !c.any_frame && reads < 16; ++reads) {
    const ssize_t n = ::recv(c.fd, reader.next_data(), reader.next_size(), MSG_DONTWAIT);
    if (n <= 0) break;
    const IpcFrameReader::Step step = reader.commit(static_cast<size_t>(n));
    if (step == IpcFrameReader::Step::Oversized) break;
    if (step == IpcFrameReader::Step::Message) note_refusal(c, reader.message());
  }
  if (c.failure == sdp_channel_failure::none) c.failure = sdp_channel_failure::gone;
  errno = saved;
}

bool write_frame(const uint8_t* body, size_t length) {
  channel_client& c = client();
  const auto frame =
      ipc_frame_message(std::string_view(reinterpret_cast<const char*>(body), length));
  const int64_t deadline = now_ms() + kWriteWaitMs;
  size_t done = 0;
  while (done < frame->size()) {
    const ssize_t n = ::send(c.fd, frame->data() + done, frame->size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      read_refusal(c);
      return false;
    }
    const int64_t left = deadline - now_ms();
    if (left <= 0 || wait_fd(c.fd, POLLOUT, left) <= 0) {
      if (left <= 0) errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

// A fresh random request id, never 0 (which means none).
uint32_t new_request_id() {
  uint32_t id = 0;
  while (id == 0) {
    if (::getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
      id = static_cast<uint32_t>(now_ms() ^ ::getpid());
    }
  }
  client().sent_ids.push_back(id);
  return id;
}

}  // namespace

const sigset_t* sdp_wait_sigmask() { return client().have_mask ? &client().wait_mask : nullptr; }

void sdp_set_wait_sigmask(const sigset_t* mask) {
  client().wait_mask = *mask;
  client().have_mask = true;
}

bool service_client_start() {
  channel_client& c = client();
  c.fd = -1;
  c.peer_gone = false;
  c.failure = sdp_channel_failure::none;
  c.any_frame = false;
  c.refusal_text.clear();
  c.sent_ids.clear();
  c.reader = std::make_unique<IpcFrameReader>();
  // A daemon that goes away between two writes must not end the run through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path =
      vesk::platform::ipc_socket_path(platform_run_dir(), vesk::platform::kCommandLineSocketName);
  VLOG_V(&ld_sdp_ipccom, "connecting to %s", path.c_str());
  c.fd = connect_daemon(path);
  if (c.fd < 0) {
    VLOG_E(ld, "Cannot connect to \"%s\", with error: %d (%s)", path.c_str(), errno,
           std::strerror(errno));
    service_client_stop();
    return false;
  }
  VLOG_D(ld, "Connected fd: %d", c.fd);
  return true;
}

bool service_client_reply_is_ours(const IPCCommand* reply, bool accept_unsolicited) {
  if (reply == nullptr) return false;
  if (!reply->has_request_id || reply->request_id == 0) return accept_unsolicited;
  const std::vector<uint32_t>& ids = client().sent_ids;
  return std::find(ids.begin(), ids.end(), reply->request_id) != ids.end();
}

bool service_client_peer_gone() { return client().peer_gone; }

uint32_t service_client_last_request_id() {
  const std::vector<uint32_t>& ids = client().sent_ids;
  return ids.empty() ? 0 : ids.back();
}

sdp_channel_failure service_client_failure() { return client().failure; }

const std::string& service_client_refusal_text() { return client().refusal_text; }

namespace {

// Where one read of the daemon's connection leaves a wait for a reply.
enum class ReadStep {
  KeepWaiting,  // no whole reply yet
  GiveUp,       // nothing to hand back: the connection is gone, or the reply does not fit
  Reply,        // a reply was copied out
};

// Takes what the frame reader made of the bytes just read: a whole frame is copied into buffer
// (its length in *length) when it fits.
ReadStep take_frame(channel_client& c, IpcFrameReader::Step step, uint8_t* buffer, size_t size,
                    size_t* length) {
  IpcFrameReader& reader = *c.reader;
  if (step == IpcFrameReader::Step::Oversized ||
      (step == IpcFrameReader::Step::NeedBody && reader.announced() > kSdpMessageMax)) {
    // The daemon never sends one: the stream cannot be trusted any more.
    VLOG_W(ld, "Dropping a reply of %u bytes", reader.announced());
    c.peer_gone = true;
    return ReadStep::GiveUp;
  }
  if (step != IpcFrameReader::Step::Message) return ReadStep::KeepWaiting;
  const std::string_view body = reader.message();
  if (note_refusal(c, body)) return ReadStep::GiveUp;
  if (body.size() > size) return ReadStep::GiveUp;
  // An empty frame carries no command; it is not a reply.
  if (body.empty()) return ReadStep::KeepWaiting;
  std::memcpy(buffer, body.data(), body.size());
  *length = body.size();
  return ReadStep::Reply;
}

// One read of a connection that poll found readable; an end or a failure of the connection
// marks the daemon gone.
ReadStep read_step(channel_client& c, uint8_t* buffer, size_t size, size_t* length) {
  IpcFrameReader& reader = *c.reader;
  const ssize_t n = ::read(c.fd, reader.next_data(), reader.next_size());
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    VLOG_V(ld, "The daemon closed the connection");
    c.peer_gone = true;
    if (c.failure == sdp_channel_failure::none) c.failure = sdp_channel_failure::gone;
    return ReadStep::GiveUp;
  }
  if (n < 0) return ReadStep::KeepWaiting;
  return take_frame(c, reader.commit(static_cast<size_t>(n)), buffer, size, length);
}

}  // namespace

size_t service_client_read(uint8_t* buffer, size_t size, unsigned wait_sec) {
  channel_client& c = client();
  if (c.fd < 0 || c.peer_gone) return 0;
  const int64_t deadline = now_ms() + int64_t{static_cast<uint16_t>(wait_sec)} * 1000 + 10;
  for (;;) {
    const int64_t left = deadline - now_ms();
    const int ready = wait_fd(c.fd, POLLIN, left > 0 ? left : 0);
    if (ready < 0) {
      VLOG_D(ld, "select failed");
      return 0;
    }
    if (ready == 0) return 0;
    size_t length = 0;
    const ReadStep step = read_step(c, buffer, size, &length);
    if (step == ReadStep::Reply) return length;
    if (step == ReadStep::GiveUp) return 0;
  }
}

void service_client_stop() {
  channel_client& c = client();
  VLOG_D(ld, "closing: the daemon's connection (%d)", c.fd);
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  VLOG_D(ld, "Done");
}

namespace {

// Packs with pack(request id, body, size) and writes the frame; what gets logged names the kind
// of message.
template <typename Pack>
bool send_packed(Pack pack, const char* kind) {
  if (client().fd < 0) return false;
  const uint32_t request_id = new_request_id();
  uint8_t body[kSdpMessageMax] = {};
  const ssize_t n = pack(request_id, body, sizeof(body));
  if (n <= 0) {
    VLOG_E(ld, "Failed to serialize %s", kind);
    return false;
  }
  if (!write_frame(body, static_cast<size_t>(n))) {
    VLOG_E(ld, "Failed writing %s (%d)", kind, errno);
    return false;
  }
  return true;
}

IPCResponseFormat format_of(bool json) {
  return json ? IPC__RESPONSE__FORMAT__Json : IPC__RESPONSE__FORMAT__Text;
}

}  // namespace

bool service_client_send_command_format(IPCCommandId id, const char* payload, bool json) {
  return send_packed(
      [&](uint32_t request_id, uint8_t* body, size_t size) {
        set_cmd_request_id(request_id);
        return serialize_cmd_format(id, 0, payload, format_of(json), body, size);
      },
      "cmd");
}

bool service_client_send_command_code(IPCCommandId id, int code) {
  return send_packed(
      [&](uint32_t request_id, uint8_t* body, size_t size) {
        set_cmd_request_id(request_id);
        return serialize_cmd(id, code, nullptr, body, size);
      },
      "cmd");
}

bool service_client_set_connect_command_format(IPCCommandId id, const client_cfg* cfg, bool json) {
  return send_packed(
      [&](uint32_t request_id, uint8_t* body, size_t size) {
        return static_cast<ssize_t>(
            serialize_cfg_request(id, cfg, format_of(json), request_id, body, size));
      },
      "cfg");
}
