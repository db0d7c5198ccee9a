// Who owns the other end of a TCP connection made on this host: the user of the socket that
// connected to one of ours, as the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag)
// report it. A local listener that must serve one user only (the sign-in listener on
// loopback) asks this for each connection it accepts, before it reads a byte of it.
//
// The kernel reports a socket that no process holds any more (closed, and lingering until its
// FIN is answered, or in TIME_WAIT) as root's, so such a socket counts as one without an owner,
// never as root's. Nothing here logs: the caller decides what a refusal is worth.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum class tcp_owner_status {
  kOwned,    // uid holds the user whose process holds the socket
  kNoOwner,  // no socket a process holds has that end: gone, closed or lingering
  kFailed,   // the kernel could not be asked or gave no answer to the question (error: errno)
};

struct tcp_peer_owner {
  tcp_owner_status status = tcp_owner_status::kFailed;
  uid_t uid = 0;
  int error = 0;
};

// The owner of the socket at the other end of the connected TCP socket fd (one a listener of
// this process accepted), which must be a socket of this host and of this network namespace:
// fd's peer is on a loopback or local address. IPv4 and IPv6, IPv4-mapped addresses included.
tcp_peer_owner tcp_peer_owner_of(int fd);

// The owner of the TCP socket of this host whose own end is own and whose peer is peer (both
// AF_INET, or both AF_INET6).
tcp_peer_owner tcp_socket_owner(const sockaddr_storage& own, const sockaddr_storage& peer);

// The pieces without a socket, also read by the fuzz target.
struct tcp_diag_request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};
// The exact lookup of the socket whose own end is own and whose peer is peer, under sequence
// number seq; false for addresses that are neither both IPv4 nor both IPv6.
bool tcp_diag_build_request(const sockaddr_storage& own, const sockaddr_storage& peer, uint32_t seq,
                            tcp_diag_request* out);
// Reads one datagram the kernel sent in answer to request: the owner when it holds the socket
// asked for (same ends, IPv4 and IPv4-mapped IPv6 alike, held by a process), kNoOwner when the
// kernel knows no such socket or reports one nobody holds, kFailed with the kernel's error or
// EPROTO (nothing in the datagram answers the request, or what does is cut short).
tcp_peer_owner tcp_diag_read_reply(const tcp_diag_request& request, const void* data, size_t size);
