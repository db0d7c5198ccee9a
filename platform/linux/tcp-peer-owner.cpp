#include "tcp-peer-owner.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "vesk-unique.h"

namespace {

// One socket's answer is about a hundred bytes; an error echoes the 72-byte request.
constexpr size_t kReplySize = 4096;
// The kernel answers an exact lookup at once; the wait only bounds a kernel that does not.
constexpr time_t kReplyWaitSeconds = 1;
// Datagrams from anyone but the kernel (a process that knows the port id) are skipped, a few.
constexpr int kDatagramsRead = 4;

tcp_peer_owner failed(int error) { return {tcp_owner_status::kFailed, 0, error}; }
tcp_peer_owner no_owner() { return {tcp_owner_status::kNoOwner, 0, 0}; }

// An end of a connection as the two families compare: the address as IPv6 (IPv4 as
// IPv4-mapped, as the kernel reports an IPv6 socket connected to an IPv4 one) and the port in
// network order.
struct tcp_end {
  uint8_t address[16];
  uint16_t port;
};

bool same_end(const tcp_end& a, const tcp_end& b) {
  return a.port == b.port && std::memcmp(a.address, b.address, sizeof(a.address)) == 0;
}

void map_ipv4(const void* ipv4, tcp_end* end) {
  std::memset(end->address, 0, 10);
  end->address[10] = 0xff;
  end->address[11] = 0xff;
  std::memcpy(end->address + 12, ipv4, 4);
}

// inet_diag carries an address in four 32-bit words: IPv4 in the first, IPv6 in all four.
tcp_end end_of_diag(uint8_t family, const __be32 words[4], __be16 port) {
  tcp_end end{};
  end.port = port;
  if (family == AF_INET) {
    map_ipv4(&words[0], &end);
  } else {
    std::memcpy(end.address, words, sizeof(end.address));
  }
  return end;
}

bool end_of_address(const sockaddr_storage& address, tcp_end* end, __be32 words[4]) {
  *end = tcp_end{};
  std::memset(words, 0, 4 * sizeof(__be32));
  if (address.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof(ipv4));
    std::memcpy(&words[0], &ipv4.sin_addr, sizeof(ipv4.sin_addr));
    end->port = ipv4.sin_port;
    map_ipv4(&ipv4.sin_addr, end);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof(ipv6));
    std::memcpy(words, &ipv6.sin6_addr, sizeof(ipv6.sin6_addr));
    end->port = ipv6.sin6_port;
    std::memcpy(end->address, &ipv6.sin6_addr, sizeof(end->address));
    return true;
  }
  return false;
}

tcp_peer_owner read_error(const uint8_t* payload, size_t size) {
  if (size < sizeof(nlmsgerr)) return failed(EPROTO);
  nlmsgerr error;
  std::memcpy(&error, payload, sizeof(error));
  // No socket has those ends (the kernel's answer to an exact lookup that found none).
  if (error.error == -ENOENT) return no_owner();
  // An acknowledgement answers nothing; a positive code is none the kernel sends.
  if (error.error >= 0 || error.error == INT_MIN) return failed(EPROTO);
  return failed(-error.error);
}

tcp_peer_owner read_socket(const tcp_diag_request& request, const uint8_t* payload, size_t size) {
  if (size < sizeof(inet_diag_msg)) return failed(EPROTO);
  inet_diag_msg socket;
  std::memcpy(&socket, payload, sizeof(socket));
  if (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6) return failed(EPROTO);
  const inet_diag_sockid& asked = request.body.id;
  const uint8_t family = request.body.sdiag_family;
  // Where the exact lookup finds no connection it may answer with a listener on the own end's
  // port: a socket with other ends is not the one asked for.
  if (!same_end(end_of_diag(socket.idiag_family, socket.id.idiag_src, socket.id.idiag_sport),
                end_of_diag(family, asked.idiag_src, asked.idiag_sport)) ||
      !same_end(end_of_diag(socket.idiag_family, socket.id.idiag_dst, socket.id.idiag_dport),
                end_of_diag(family, asked.idiag_dst, asked.idiag_dport))) {
    return no_owner();
  }
  // A socket without an inode is held by no process (closed and lingering, or TIME_WAIT), and
  // the kernel gives such a socket uid 0, whoever made it.
  if (socket.idiag_inode == 0) return no_owner();
  return {tcp_owner_status::kOwned, static_cast<uid_t>(socket.idiag_uid), 0};
}

std::atomic<uint32_t> g_sequence{1};

}  // namespace

bool tcp_diag_build_request(const sockaddr_storage& own, const sockaddr_storage& peer, uint32_t seq,
                            tcp_diag_request* out) {
  *out = tcp_diag_request{};
  if (own.ss_family != peer.ss_family) return false;
  tcp_end own_end;
  tcp_end peer_end;
  if (!end_of_address(own, &own_end, out->body.id.idiag_src) ||
      !end_of_address(peer, &peer_end, out->body.id.idiag_dst)) {
    return false;
  }
  out->header.nlmsg_len = sizeof(*out);
  out->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  out->header.nlmsg_flags = NLM_F_REQUEST;
  out->header.nlmsg_seq = seq;
  out->body.sdiag_family = static_cast<uint8_t>(own.ss_family);
  out->body.sdiag_protocol = IPPROTO_TCP;
  out->body.idiag_states = ~0u;
  out->body.id.idiag_sport = own_end.port;
  out->body.id.idiag_dport = peer_end.port;
  out->body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  out->body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return true;
}

tcp_peer_owner tcp_diag_read_reply(const tcp_diag_request& request, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t at = 0; at + NLMSG_HDRLEN <= size;) {
    nlmsghdr header;
    std::memcpy(&header, bytes + at, sizeof(header));
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - at) break;
    if (header.nlmsg_seq == request.header.nlmsg_seq) {
      const uint8_t* payload = bytes + at + NLMSG_HDRLEN;
      const size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
      if (header.nlmsg_type == NLMSG_ERROR) return read_error(payload, payload_size);
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        return read_socket(request, payload, payload_size);
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return failed(EPROTO);
}

tcp_peer_owner tcp_socket_owner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  tcp_diag_request request;
  if (!tcp_diag_build_request(own, peer, g_sequence.fetch_add(1), &request)) {
    return failed(EAFNOSUPPORT);
  }
  vesk::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return failed(errno);
  const timeval wait{kReplyWaitSeconds, 0};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) {
    return failed(errno);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(fd.get(), &request, sizeof(request), 0,
                              reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  if (sent != static_cast<ssize_t>(sizeof(request))) return failed(sent < 0 ? errno : EIO);
  alignas(nlmsghdr) uint8_t reply[kReplySize];
  for (int datagram = 0; datagram < kDatagramsRead;) {
    sockaddr_nl sender{};
    socklen_t sender_length = sizeof(sender);
    const ssize_t n = recvfrom(fd.get(), reply, sizeof(reply), 0,
                               reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: the kernel did not answer within the wait.
      return failed(errno);
    }
    ++datagram;
    if (sender.nl_pid != 0) continue;
    return tcp_diag_read_reply(request, reply, static_cast<size_t>(n));
  }
  return failed(EPROTO);
}

tcp_peer_owner tcp_peer_owner_of(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_length = sizeof(own);
  socklen_t peer_length = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) return failed(errno);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    // Reset by the peer already: no socket is left at the other end.
    return errno == ENOTCONN ? no_owner() : failed(errno);
  }
  int protocol = 0;
  socklen_t protocol_length = sizeof(protocol);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_length) != 0) {
    return failed(errno);
  }
  if (protocol != IPPROTO_TCP) return failed(EPROTONOSUPPORT);
  // The socket at the other end has fd's peer as its own end, and fd's own end as its peer.
  return tcp_socket_owner(peer, own);
}
