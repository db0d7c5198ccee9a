#include "sdp-pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "IpcFraming.h"
#include "caller-path.h"
#include "ipc-cmd.h"
#include "platform-paths.h"
#include "sdp-log-modules.h"
#include "vesk-unique.h"

using vesk::platform::impl::ipc_frame_message;
using vesk::platform::impl::IpcFrameReader;

static log_desc* const ld = &ld_sdp_service;

namespace {

// How long a run waits for another vesk-sdp to finish with the pipes.
constexpr int64_t kLockWaitMs = 30000;

struct pipe_client {
  int egress = -1;
  int ingress = -1;
  bool peer_gone = false;
  std::unique_ptr<IpcFrameReader> reader;
  bool have_mask = false;
  sigset_t wait_mask;
  // The ids of the requests this run sent; replies to others are not this run's.
  std::vector<uint32_t> sent_ids;
  // The proof file this run wrote last, removed when the run ends.
  std::string proof;
};

pipe_client& client() {
  static pipe_client c;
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

// Opens one of the daemon's pipes. Writing never blocks: a full request pipe is waited for.
int open_pipe(const char* path, int flags) {
  VLOG_V(&ld_sdp_ipccom, "creating i/o fifo (%s)", path);
  const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    VLOG_E(&ld_sdp_ipccom, "error opening fifo \"%s\" for input! (%d)", path, err);
    if (err == ENXIO) {
      VLOG_E(&ld_sdp_ipccom, "No Vesk client daemon is reading \"%s\"", path);
    }
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    VLOG_E(&ld_sdp_ipccom, "\"%s\" is not a pipe", path);
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  VLOG_D(&ld_sdp_ipccom, "Succeeded to open pipe: %d", fd);
  return fd;
}

bool write_frame(const uint8_t* body, size_t length) {
  pipe_client& c = client();
  const auto frame =
      ipc_frame_message(std::string_view(reinterpret_cast<const char*>(body), length));
  const int64_t deadline = now_ms() + 20000;
  for (;;) {
    const ssize_t n = ::write(c.egress, frame->data(), frame->size());
    if (n == static_cast<ssize_t>(frame->size())) return true;
    if (n >= 0) {
      errno = EIO;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // A frame within PIPE_BUF enters whole or not at all: wait for room.
    const int64_t left = deadline - now_ms();
    if (left <= 0 || wait_fd(c.egress, POLLOUT, left) <= 0) {
      if (left <= 0) errno = ETIMEDOUT;
      return false;
    }
  }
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

// The proof that folder is this user's: a file only its owner can make, readable by nobody
// else, holding the request's id. The daemon removes it when it looks at it.
bool write_proof(const char* folder, uint32_t request_id) {
  const std::string path = std::string(folder) + "/" + kCallerProofName;
  vesk::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string text = std::to_string(request_id) + "\n";
  if (!fd || ::fchmod(fd.get(), 0600) != 0 ||
      ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      fd.close() != 0) {
    VLOG_E(ld, "Cannot write the request's proof into \"%s\" (%d)", folder, errno);
    return false;
  }
  client().proof = path;
  return true;
}

void remove_proof() {
  if (!client().proof.empty()) ::unlink(client().proof.c_str());
  client().proof.clear();
}

// Callers take turns on the pipes: one run at a time reads the reply pipe, so no run takes the
// reply of another. The lock is the reply pipe's own (flock), held until the run closes it.
bool take_turn(int fd) {
  const int64_t deadline = now_ms() + kLockWaitMs;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (now_ms() >= deadline) {
      VLOG_E(ld, "Another vesk-sdp is still talking to the Vesk client daemon");
      return false;
    }
    if (!told) VLOG_I(ld, "Waiting for another vesk-sdp to finish...");
    told = true;
    const timespec pause{0, 50L * 1000000};
    if (::ppoll(nullptr, 0, &pause, sdp_wait_sigmask()) < 0 && errno == EINTR) return false;
  }
}

void drain() {
  uint8_t scratch[kSdpMessageMax];
  while (service_client_read(scratch, sizeof(scratch), 0) > 0) {
  }
}

}  // namespace

const sigset_t* sdp_wait_sigmask() { return client().have_mask ? &client().wait_mask : nullptr; }

void sdp_set_wait_sigmask(const sigset_t* mask) {
  client().wait_mask = *mask;
  client().have_mask = true;
}

bool service_client_start() {
  pipe_client& c = client();
  c.egress = -1;
  c.ingress = -1;
  c.peer_gone = false;
  c.sent_ids.clear();
  c.reader = std::make_unique<IpcFrameReader>();
  // A daemon that goes away between two writes must not end the run through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Requests first: without a daemon reading them there is nothing to wait for.
  struct end {
    const char* name;
    int flags;
    int* fd;
    const char* direction;
  };
  const end ends[] = {{"vesk-sdp.o", O_WRONLY, &c.egress, "APP_TO_SERV"},
                      {"vesk-sdp.i", O_RDONLY, &c.ingress, "SERV_TO_APP"}};
  for (const end& e : ends) {
    char path[256];
    std::snprintf(path, sizeof(path), "%s/%s", platform_run_dir(), e.name);
    *e.fd = open_pipe(path, e.flags);
    if (*e.fd <= 0) {
      VLOG_E(ld, "Cannot open pipe (%s), with error: %d", e.direction, *e.fd);
      service_client_stop();
      return false;
    }
  }
  if (!take_turn(c.ingress)) {
    service_client_stop();
    return false;
  }
  drain();
  VLOG_D(ld, "Connected fd: %d:%d", c.egress, c.ingress);
  return true;
}

bool service_client_reply_is_ours(const IPCCommand* reply, bool accept_unsolicited) {
  if (reply == nullptr) return false;
  if (!reply->has_request_id || reply->request_id == 0) return accept_unsolicited;
  const std::vector<uint32_t>& ids = client().sent_ids;
  return std::find(ids.begin(), ids.end(), reply->request_id) != ids.end();
}

bool service_client_peer_gone() { return client().peer_gone; }

size_t service_client_read(uint8_t* buffer, size_t size, unsigned wait_sec) {
  pipe_client& c = client();
  if (c.ingress < 0) return 0;
  const int64_t deadline = now_ms() + int64_t{static_cast<uint16_t>(wait_sec)} * 1000 + 10;
  for (;;) {
    const int64_t left = deadline - now_ms();
    const int ready = wait_fd(c.ingress, POLLIN, left > 0 ? left : 0);
    if (ready < 0) {
      VLOG_D(ld, "select failed");
      return 0;
    }
    if (ready == 0) return 0;
    IpcFrameReader& reader = *c.reader;
    const ssize_t n = ::read(c.ingress, reader.next_data(), reader.next_size());
    if (n == 0) {
      VLOG_V(ld, "Failed reading cfg");
      c.peer_gone = true;
      return 0;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    const IpcFrameReader::Step step = reader.commit(static_cast<size_t>(n));
    if (step == IpcFrameReader::Step::Oversized ||
        (step == IpcFrameReader::Step::NeedBody && reader.announced() > kSdpMessageMax)) {
      // Only a writer that does not frame gets here: drop what is queued and start afresh.
      VLOG_W(ld, "Dropping a reply of %u bytes", reader.announced());
      uint8_t scratch[4096];
      while (::read(c.ingress, scratch, sizeof(scratch)) > 0) {
      }
      c.reader = std::make_unique<IpcFrameReader>();
      return 0;
    }
    if (step == IpcFrameReader::Step::Message) {
      const std::string_view body = reader.message();
      if (body.size() > size) return 0;
      if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
      // An empty frame carries no command; it is not a reply.
      if (body.empty()) continue;
      return body.size();
    }
  }
}

void service_client_stop() {
  pipe_client& c = client();
  remove_proof();
  VLOG_D(ld, "closing: fd_pipe_ingress (%d)", c.ingress);
  if (c.ingress > 0) ::close(c.ingress);
  c.ingress = -1;
  VLOG_D(ld, "closing: fd_pipe_egress (%d)", c.egress);
  if (c.egress > 0) ::close(c.egress);
  c.egress = -1;
  VLOG_D(ld, "Done");
}

namespace {

// Packs with pack(request id, body, size) and writes the frame; what gets logged names the kind
// of message. A request that names a folder proves it the caller's first.
template <typename Pack>
bool send_packed(Pack pack, const char* kind, const char* folder) {
  if (client().egress < 0) return false;
  const uint32_t request_id = new_request_id();
  if (folder != nullptr && folder[0] != '\0' && !write_proof(folder, request_id)) return false;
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

bool service_client_send_command_format(IPCCommandId id, const char* payload, bool json,
                                        const char* folder) {
  return send_packed(
      [&](uint32_t request_id, uint8_t* body, size_t size) {
        set_cmd_request_id(request_id);
        return serialize_cmd_format(id, 0, payload, format_of(json), body, size);
      },
      "cmd", folder);
}

bool service_client_send_command_code(IPCCommandId id, int code) {
  return send_packed(
      [&](uint32_t request_id, uint8_t* body, size_t size) {
        set_cmd_request_id(request_id);
        return serialize_cmd(id, code, nullptr, body, size);
      },
      "cmd", nullptr);
}

bool service_client_set_connect_command_format(IPCCommandId id, const client_cfg* cfg, bool json) {
  return send_packed(
      [&](uint32_t request_id, uint8_t* body, size_t size) {
        return static_cast<ssize_t>(
            serialize_cfg_request(id, cfg, format_of(json), request_id, body, size));
      },
      "cfg", cfg->working_path);
}
