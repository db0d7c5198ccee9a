// Sockets of the tunnel and of PoP discovery, and the tunnel wait. Set-up functions return 0
// or a negated error code (-ERR_SOCKET, -ERR_NETWORK_UNREACHABLE, -ERR_USER_INTERRUPTED) and
// close what they created on every failure. Waits use poll(), so any descriptor number works.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "ICancellation.h"

// What the TCP set-up reads of the library context.
struct vesk_socket_context {
  const ICancellation* is_interrupted;  // the stop flag; null is never set
  uint32_t tcp_non_block;               // non-zero keeps TCP sockets non-blocking after connect
};

// What the tunnel wait watches, filled by the library context before each wait.
struct vesk_poll_sources {
  int tunnel_socket;  // the TLS/DTLS client's socket
  int worker_pipe;    // read end of the context's worker pipe
  int tun_fd;         // the local tunnel device; 0 when there is none
  // Writes wait in the channel: the wait also watches the socket for room.
  bool tunnel_writable = false;
};

// Rebuilt by every wait; lives with the context like the sources.
struct vesk_poll_set {
  pollfd fds[3];
};

enum : int {
  VESK_POLL_TUNNEL = 1,
  VESK_POLL_WORKER_PIPE = 2,
  VESK_POLL_TUN_DEVICE = 4,
  VESK_POLL_TUNNEL_WRITABLE = 8,
};

void set_socket_blocking_mode(int fd, bool blocking);
void set_non_blocking_socket(int fd);
void set_blocking_socket(int fd);
// A datagram send the host itself refused: its packet filter (EPERM), no buffers (ENOBUFS),
// too large for the route, no route for now. What it carried is lost, as the network could
// lose it, and the socket goes on; anything else (a peer that refuses the port) fails it.
bool socket_send_refused_by_host(int err);
// "Socket errno %d=%s", in a buffer of the calling thread that its next call overwrites.
const char* socket_strerror(int err);
void linux_set_socket_receive_buffer(int fd);

int socket_setup_udp_ex(const sockaddr_storage* target, int local_port,
                        const sockaddr_storage* source, int* fd_out);
int socket_setup_udp(const sockaddr_storage* target, int local_port, int* fd_out);
int socket_setup_tcp(const sockaddr_storage* target, unsigned local_port,
                     const vesk_socket_context* context, int* fd_out);
// 1 re-connected on a new route, 0 left as it was, -1 re-connecting failed.
int socket_udp_refresh_route(int fd, const sockaddr_storage* target);
// 0 found, -1 not found or bad arguments, -2 the interface list could not be read.
int socket_local_addr_interface_name(const sockaddr_storage* local, char* name, size_t size);

int vesk_os_poll_init(const vesk_poll_sources* sources, vesk_poll_set* set);
// -1 when the wait failed, 0 on time-out, else VESK_POLL_* bits of the readable sources. A
// negative time-out waits without limit.
int vesk_os_poll_wait(const vesk_poll_sources* sources, vesk_poll_set* set, int timeout_ms);
void vesk_os_poll_term(const vesk_poll_sources* sources, vesk_poll_set* set);
