/*
 * Opens connected UDP and TCP sockets, moves a UDP socket to a new route when the local address
 * changes, and waits for events on the tunnel's descriptors. A setup keeps its new socket in a
 * UniqueFd through the option, bind and connect steps and hands the number out only on success; a
 * failure returns a negated ERR_ code. Options and binds come before connect, which settles the
 * route and the local address. A later refresh reconnects the same descriptor, so whoever polls
 * that number need not be told.
 */
#include "platform/posix/vesk_os_socket.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/vesk_os_thread.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-unique.h"

namespace {

log_desc& ld = g_veskos_log;

// Half the target because of the kernel's doubling: 2 MiB asked for reads back as 4 MiB.
constexpr int kRcvBufRequest = 2 * 1024 * 1024;
// The kernel reports twice the size that was set.
constexpr int kRcvBufTarget = 4 * 1024 * 1024;
// Seconds of silence before the first probe, unanswered probes allowed, and seconds between them:
// a dead peer on an idle connection is noticed after about 3 + 4 * 3 = 15 seconds.
constexpr int kKeepIdle = 3;
constexpr int kKeepCount = 4;
constexpr int kKeepInterval = 3;
constexpr uint64_t kConnectLimitMs = 5000;
constexpr uint64_t kConnectSliceMs = 500;

#define LOGF(level, func, ...) vesk_log(&ld, (level), (func), __LINE__, __VA_ARGS__)

const sockaddr* as_sockaddr(const sockaddr_storage* addr) {
  return reinterpret_cast<const sockaddr*>(addr);
}

// strerror's text without its shared buffer.
struct ErrorText {
  // The GNU strerror_r returns the text, which may lie in buf or in a constant string of the
  // library, so the returned pointer is what counts. It may point into this very object: use it
  // within the same expression and do not copy the struct.
  explicit ErrorText(int err) { text = strerror_r(err, buf, sizeof(buf)); }
  char buf[256];
  const char* text;
};

bool is_unreachable(int err) {
  return err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH;
}

int connect_error_code(int err) {
  return is_unreachable(err) ? -ERR_NETWORK_UNREACHABLE : -ERR_SOCKET;
}

// A missing context or a missing stop flag means that the connect cannot be interrupted.
bool interrupted(const vesk_socket_context* context) {
  return context != nullptr && context->is_interrupted != nullptr &&
         context->is_interrupted->isStopRequested();
}

int bind_socket_to_source_interface(int fd, const sockaddr_storage* source) {
  char name[IF_NAMESIZE];
  int rc = socket_local_addr_interface_name(source, name, sizeof(name));
  // Only -1 (no interface matched) is logged here; -2 was logged by the lookup itself. Both end
  // the setup, as the socket would otherwise go out by whatever interface routing picks.
  if (rc == -1) {
    LOGF(LOG_LEVEL_WARNING, "bind_socket_to_source_interface",
         "failed to map source ip %s:%d to a local interface", sockaddr_to_str_static(source),
         sockaddr_get_port(source));
  }
  if (rc != 0) return -ERR_SOCKET;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name) + 1)) !=
      0) {
    LOGF(LOG_LEVEL_WARNING, "bind_socket_to_source_interface", "SO_BINDTODEVICE(%s) failed: %s",
         name, socket_strerror(errno));
    return -ERR_SOCKET;
  }
  LOGF(LOG_LEVEL_DEBUG, "bind_socket_to_source_interface",
       "socket bound to interface %s for source ip %s:%d", name, sockaddr_to_str_static(source),
       sockaddr_get_port(source));
  return 0;
}

// Ports are left out on purpose, as two sockets on one address have different ones. IPv6 also
// compares the scope, since the same link-local address can exist on several links. Different
// families count as different addresses.
bool same_local_address(const sockaddr_storage* a, const sockaddr_storage* b) {
  if (a->ss_family == AF_INET && b->ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->ss_family == AF_INET6 && b->ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
  }
  return false;
}

}  // namespace

void set_socket_blocking_mode(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  LOGF(LOG_LEVEL_VERBOSE, "set_socket_blocking_mode", "socket is %sblocking",
       (flags & O_NONBLOCK) != 0 ? "non " : "");
  // Changes the one bit in the flags just read, so other status flags of the descriptor survive.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  fcntl(fd, F_SETFL, flags);
  LOGF(LOG_LEVEL_VERBOSE, "set_socket_blocking_mode", "socket is %sblocking",
       blocking ? "" : "non ");
}

void set_non_blocking_socket(int fd) {
  VLOG_V(&ld, "Set socket to non blocking mode");
  set_socket_blocking_mode(fd, false);
}

void set_blocking_socket(int fd) {
  VLOG_V(&ld, "Set socket to blocking mode");
  set_socket_blocking_mode(fd, true);
}

// Errors that cost one datagram but leave the socket usable, for instance EPERM from a local
// firewall rule or EMSGSIZE for a packet above the MTU. EAGAIN is not among them, so a caller has
// to test for it separately.
bool socket_send_refused_by_host(int err) {
  return err == EPERM || err == ENOBUFS || err == EMSGSIZE || err == ENETUNREACH ||
         err == EHOSTUNREACH || err == ETIME;
}

// The text stays valid until the next call on the same thread, which overwrites it: two calls in
// one log statement would print the same error twice. Copy it to keep it longer.
const char* socket_strerror(int err) {
  // Per thread: the tunnel engine, PoP discovery and network awareness format errors at once.
  thread_local char text[1024];
  char reason[256];
  const char* what = strerror_r(err, reason, sizeof(reason));
  snprintf(text, sizeof(text), "Socket errno %d=%s", err, what);
  return text;
}

void linux_set_socket_receive_buffer(int fd) {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    VLOG_W(&ld, "Cannot read socket receive buffer: %s", ErrorText(errno).text);
    return;
  }
  if (size >= kRcvBufTarget) {
    VLOG_I(&ld, "Socket receive buffer: %d bytes", size);
    return;
  }
  int request = kRcvBufRequest;
  // SO_RCVBUFFORCE may exceed net.core.rmem_max but needs CAP_NET_ADMIN; without that right the
  // plain option is tried. The plain one succeeds even when the kernel caps the size, so success
  // proves nothing and the size is read back below. A small buffer is only logged, and the setup
  // goes on.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof(request)) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof(request)) != 0) {
    VLOG_W(&ld, "Cannot enlarge socket receive buffer: %s", ErrorText(errno).text);
  }
  len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    VLOG_W(&ld, "Cannot verify socket receive buffer: %s", ErrorText(errno).text);
    return;
  }
  if (size >= kRcvBufTarget) {
    VLOG_I(&ld, "Socket receive buffer: %d bytes", size);
  } else {
    VLOG_W(&ld,
           "Socket receive buffer is %d bytes, below target %d; check CAP_NET_ADMIN or "
           "net.core.rmem_max",
           size, kRcvBufTarget);
  }
}

// Writes fd_out only on success; on failure the caller's value stays as it was.
int socket_setup_udp_ex(const sockaddr_storage* target, int local_port,
                        const sockaddr_storage* source, int* fd_out) {
  char target_text[INET6_ADDRSTRLEN];
  sockaddr_to_str(target, target_text, sizeof(target_text));
  int target_port = sockaddr_get_port(target);
  VLOG_V(&ld, "setting up datagram socket to %s:%d", target_text, target_port);
  vesk::UniqueFd owned(socket(target->ss_family, SOCK_DGRAM, 0));
  if (!owned) {
    VLOG_E(&ld, "%s", socket_strerror(errno));
    return -ERR_SOCKET;
  }
  int fd = owned.get();
  linux_set_socket_receive_buffer(fd);
  set_non_blocking_socket(fd);

  bool no_source = source == nullptr || source->ss_family == 0;
  // Binds when a source or a port is asked for. No source and port 5000 gives the wildcard address
  // of the target's family on port 5000; a source with port 0 gives that address on a port the
  // kernel picks; neither leaves both to connect.
  if (!(no_source && local_port == 0)) {
    sockaddr_storage bind_addr{};
    if (no_source) {
      bind_addr.ss_family = target->ss_family;
    } else {
      if (int rc = bind_socket_to_source_interface(fd, source); rc != 0) return rc;
      bind_addr = *source;
      if (source->ss_family != target->ss_family) {
        VLOG_W(&ld, "mismatched source IP family %d, remote addr IP family %d", source->ss_family,
               target->ss_family);
      }
    }
    // Replaces any port carried in the source address, even when local_port is 0. The helper is
    // handed the port in network byte order.
    sockaddr_set_port(htons(static_cast<uint16_t>(local_port)), &bind_addr);
    VLOG_I(&ld, "binding socket to local address %s:%d", sockaddr_to_str_static(&bind_addr),
           local_port);
    int ret = bind(fd, as_sockaddr(&bind_addr), sockaddr_len(&bind_addr));
    if (ret != 0) {
      VLOG_W(&ld, "failed to bind (ret:%d), abort connection", ret);
      return -ERR_SOCKET;
    }
    VLOG_D(&ld, "bind successful");
  } else {
    VLOG_V(&ld, "no binding required");
  }

  // For UDP this sends nothing: it fixes the peer and picks the route and source address, so a
  // missing route shows up here at once.
  if (connect(fd, as_sockaddr(target), sockaddr_len(target)) != 0) {
    // Saved first, because the logging below may change errno.
    int err = errno;
    VLOG_E(&ld, "Error connecting udp socket to %s:%d. ret %d, %s", target_text, target_port, -1,
           socket_strerror(err));
    return connect_error_code(err);
  }
  *fd_out = owned.release();
  return 0;
}

int socket_setup_udp(const sockaddr_storage* target, int local_port, int* fd_out) {
  return socket_setup_udp_ex(target, local_port, nullptr, fd_out);
}

namespace {

// Each option stands alone: a failure is logged and the connection goes on with the system's
// default for it.
void set_tcp_keepalive(int fd) {
  int on = 1, idle = kKeepIdle, count = kKeepCount, interval = kKeepInterval;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    VLOG_W(&ld, "setsockopt error: can't set connections keepalive");
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) {
    VLOG_W(&ld,
           "setsockopt error: can't set keepalive_time (idle time before starting keepalive) "
           "errno: %d = %s",
           errno, ErrorText(errno).text);
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
    VLOG_W(&ld,
           "setsockopt error: can't set num_of_keepalive_probes (num of keepalive to send) "
           "errno: %d = %s",
           errno, ErrorText(errno).text);
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
    VLOG_W(&ld, "setsockopt error: can't set keepalive_interval errno: %d = %s", errno,
           ErrorText(errno).text);
  }
}

// 0, or -ERR_SOCKET when the local port cannot be taken.
int bind_tcp_local_port(int fd, unsigned local_port) {
  // Port 0 leaves the choice of a local port to connect.
  if (local_port == 0) {
    VLOG_V(&ld, "no binding required");
    return 0;
  }
  VLOG_I(&ld, "binding socket to local port:%d", local_port);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(local_port));
  int ret = bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
  if (ret != 0) {
    VLOG_W(&ld, "failed to bind (ret:%d), abort connection", ret);
    return -ERR_SOCKET;
  }
  VLOG_D(&ld, "bind successful, port: %d", local_port);
  return 0;
}

// Waits, in slices that watch the stop flag, for a non-blocking connect in progress to end.
int wait_tcp_connected(int fd, const vesk_socket_context* context, const char* text, int port,
                       uint64_t start) {
  if (interrupted(context)) {
    VLOG_I(&ld, "User interrupted TCP socket connect to %s:%d", text, port);
    return -ERR_USER_INTERRUPTED;
  }
  // Counted from before the connect call, so the time spent in it is part of the limit.
  uint64_t deadline = start + kConnectLimitMs;
  for (;;) {
    uint64_t now = monotonic_ms();
    if (now >= deadline) {
      VLOG_W(&ld, "TCP socket connect to %s:%d timed out", text, port);
      return -ERR_SOCKET;
    }
    pollfd wait{fd, POLLOUT, 0};
    // The last slice shrinks to what is left: with 300 ms to the deadline it is 300, not 500. Full
    // slices mean that a stop request is noticed within about half a second.
    int slice = static_cast<int>(std::min(deadline - now, kConnectSliceMs));
    int ready = poll(&wait, 1, slice);
    // A signal (EINTR) is no failure: it falls through to the stop check, and the next round works
    // out the remaining time afresh.
    if (ready < 0 && errno != EINTR) {
      VLOG_E(&ld, "select() on TCP socket to %s:%d failed. ret %d, %s", text, port, -1,
             socket_strerror(errno));
      return -ERR_SOCKET;
    }
    if (ready > 0) break;
    if (interrupted(context)) {
      VLOG_I(&ld, "User interrupted TCP socket connect to %s:%d", text, port);
      return -ERR_USER_INTERRUPTED;
    }
  }
  // A failed connect ends the wait just as a successful one does. SO_ERROR tells them apart: 0
  // means connected, anything else is the errno the connect ended with, and reading it clears it.
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    VLOG_E(&ld, "getsockopt() on TCP socket to %s:%d failed. ret %d, %s", text, port, -1,
           socket_strerror(errno));
    return -ERR_SOCKET;
  }
  if (so_error != 0) {
    VLOG_E(&ld, "connect() on TCP socket to %s:%d failed. %s", text, port,
           socket_strerror(so_error));
    return connect_error_code(so_error);
  }
  VLOG_I(&ld, "TCP socket connected successfully to %s:%d", text, port);
  return 0;
}

}  // namespace

int socket_setup_tcp(const sockaddr_storage* target, unsigned local_port,
                     const vesk_socket_context* context, int* fd_out) {
  *fd_out = -1;
  char text[INET6_ADDRSTRLEN];
  sockaddr_to_str(target, text, sizeof(text));
  int port = sockaddr_get_port(target);
  VLOG_I(&ld, "setting up stream socket to %s:%d", text, port);
  int protocol = 0;
  protoent entry;
  protoent* found = nullptr;
  char buf[1024];
  // Failure here is not fatal: protocol 0 makes the kernel take the default for a stream socket,
  // which is TCP.
  if (getprotobyname_r("tcp", &entry, buf, sizeof(buf), &found) != 0 || found == nullptr) {
    VLOG_E(&ld, "tcp getprotobyname failed");
  } else {
    protocol = found->p_proto;
  }
  vesk::UniqueFd owned(socket(target->ss_family, SOCK_STREAM, protocol));
  if (!owned) {
    VLOG_E(&ld, "%s", socket_strerror(errno));
    return -ERR_SOCKET;
  }
  int fd = owned.get();
  set_tcp_keepalive(fd);
  if (int rc = bind_tcp_local_port(fd, local_port); rc != 0) return rc;

  // Must come before connect, which would otherwise block past the time limit without watching the
  // stop flag.
  set_non_blocking_socket(fd);
  uint64_t start = monotonic_ms();
  if (connect(fd, as_sockaddr(target), sockaddr_len(target)) != 0) {
    int err = errno;
    if (err != EINPROGRESS) {
      VLOG_E(&ld, "Error connecting TCP socket to %s:%d. ret %d, %s", text, port, -1,
             socket_strerror(err));
      return connect_error_code(err);
    }
    if (int rc = wait_tcp_connected(fd, context, text, port, start); rc != 0) return rc;
  } else {
    VLOG_W(&ld,
           "TCP socket is already connected to %s:%d - unexpected, perhaps non-blocking failed.",
           text, port);
  }
  // Non-blocking mode served the timed connect; it stays only if the context asks for it.
  if (context == nullptr || context->tcp_non_block == 0) {
    set_blocking_socket(fd);
    VLOG_I(&ld, "Using blocking TCP socket.");
  }
  *fd_out = owned.release();
  return 0;
}

// Returns 1 when the socket was reconnected, 0 when it was left alone (address unchanged, or the
// probe could not tell) and -1 when the reconnect failed. A failed probe counts as no change,
// since a network that is briefly down should not cost the socket its working route.
int socket_udp_refresh_route(int fd, const sockaddr_storage* target) {
  VLOG_I(&ld, "udp_refresh_route");
  sockaddr_storage current{};
  socklen_t len = sizeof(current);
  bool have_current = getsockname(fd, reinterpret_cast<sockaddr*>(&current), &len) == 0;
  vesk::UniqueFd probe(socket(target->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe || !have_current) {
    VLOG_W(&ld,
           "udp_refresh_route: probe skipped (missing local addr or socket), deferring refresh to "
           "keep existing route");
    return 0;
  }
  // Connecting a fresh socket makes the kernel pick the route and source it would use now.
  if (connect(probe.get(), as_sockaddr(target), sockaddr_len(target)) != 0) {
    // Taken before the reset, whose close may overwrite errno.
    int err = errno;
    probe.reset();
    VLOG_W(&ld,
           "udp_refresh_route: probe connect failed, deferring refresh to keep existing route: %s "
           "(%d)",
           socket_strerror(err), err);
    return 0;
  }
  sockaddr_storage chosen{};
  len = sizeof(chosen);
  bool have_chosen = getsockname(probe.get(), reinterpret_cast<sockaddr*>(&chosen), &len) == 0;
  probe.reset();
  if (have_chosen && same_local_address(&current, &chosen)) {
    VLOG_D(&ld, "udp_refresh_route: local IP unchanged, skipping refresh");
    return 0;
  }
  VLOG_I(&ld, "udp_refresh_route: local IP changed, refresh");
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  // Connecting to AF_UNSPEC drops the old peer and the source address the kernel had chosen.
  // Without it Linux would keep that source on the next connect, and the socket would stay on the
  // old address. The result is ignored because the connect below decides.
  [[maybe_unused]] int dissolved = connect(fd, &unspec, sizeof(unspec));
  // A failure here comes after the old peer was dropped, so -1, unlike 0, does not mean that the
  // old route still stands.
  if (connect(fd, as_sockaddr(target), sockaddr_len(target)) != 0) {
    int err = errno;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    getnameinfo(as_sockaddr(target), sockaddr_len(target), host, sizeof(host), service,
                sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    VLOG_W(&ld, "udp_refresh_route: connect(%s:%s) failed: %s (%d)", host, service,
           socket_strerror(err), err);
    return -1;
  }
  sockaddr_storage now{};
  len = sizeof(now);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&now), &len) == 0) {
    VLOG_D(&ld, "udp_refresh_route: local ip after refreshing: %s:%d", sockaddr_to_str_static(&now),
           sockaddr_get_port(&now));
  }
  return 1;
}

// Returns 0 with the name filled in, -1 when the arguments are unusable, no interface has the
// address or the name does not fit, and -2 when the interfaces cannot be listed. With a usable
// buffer, a failure leaves an empty string.
int socket_local_addr_interface_name(const sockaddr_storage* local, char* name, size_t size) {
  if (local == nullptr || name == nullptr || size == 0) return -1;
  name[0] = '\0';
  if (local->ss_family != AF_INET && local->ss_family != AF_INET6) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    VLOG_W(&ld, "getifaddrs failed: %s", socket_strerror(errno));
    return -2;
  }
  int rc = -1;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr and must be skipped before its family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr ||
        entry->ifa_addr->sa_family != local->ss_family) {
      continue;
    }
    bool equal;
    if (local->ss_family == AF_INET) {
      equal = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in*>(local)->sin_addr.s_addr;
    } else {
      equal =
          memcmp(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
                 &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    if (!equal) continue;
    size_t n = strlen(entry->ifa_name);
    // A name is copied whole or not at all: "eth0" needs 5 bytes with its terminator. The copy is
    // made before the list that holds the name is freed.
    if (n + 1 <= size) {
      memcpy(name, entry->ifa_name, n + 1);
      rc = 0;
    }
    break;
  }
  freeifaddrs(list);
  return rc;
}

// Nothing to prepare or release: each wait fills the set anew from the sources.
int vesk_os_poll_init(const vesk_poll_sources* /*sources*/, vesk_poll_set* /*set*/) { return 0; }

int vesk_os_poll_wait(const vesk_poll_sources* sources, vesk_poll_set* set, int timeout_ms) {
  // POLLOUT is asked for only on demand. A socket with room to send is writable nearly all the
  // time, so asking always would end each wait at once and spin the loop.
  set->fds[0] = {sources->tunnel_socket, short(POLLIN | (sources->tunnel_writable ? POLLOUT : 0)),
                 0};
  set->fds[1] = {sources->worker_pipe, POLLIN, 0};
  nfds_t count = 2;
  // A tun_fd of 0 stands for no device. The third slot then keeps old contents, which is why it is
  // read below only when count is 3.
  if (sources->tun_fd != 0) set->fds[count++] = {sources->tun_fd, POLLIN, 0};
  int ready = poll(set->fds, count, timeout_ms < 0 ? -1 : timeout_ms);
  // This includes a wait cut short by a signal, with errno left as poll set it; a timeout gives 0.
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  // End of file, hang-up and errors wake the wait as readable, so the reader sees them.
  constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
  int bits = 0;
  for (nfds_t i = 0; i < count; i++) {
    if ((set->fds[i].revents & POLLNVAL) != 0) return -1;  // a closed descriptor, as select
  }
  // Several sources can be ready at once, so the bits add up: a tunnel socket with data and room
  // to send gives both tunnel bits.
  if ((set->fds[0].revents & kReadable) != 0) bits |= VESK_POLL_TUNNEL;
  if ((set->fds[0].revents & POLLOUT) != 0) bits |= VESK_POLL_TUNNEL_WRITABLE;
  if ((set->fds[1].revents & kReadable) != 0) bits |= VESK_POLL_WORKER_PIPE;
  if (count == 3 && (set->fds[2].revents & kReadable) != 0) bits |= VESK_POLL_TUN_DEVICE;
  return bits;
}

void vesk_os_poll_term(const vesk_poll_sources* /*sources*/, vesk_poll_set* /*set*/) {}
