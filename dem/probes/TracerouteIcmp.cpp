#include "TracerouteIcmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "DemLog.h"
#include "OffLoop.h"
#include "vesk-unique.h"

namespace vesk::dem::traceroute::impl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::size_t kIcmpHeaderLength = 8;
constexpr std::size_t kIpv4HeaderLength = 20;
constexpr std::size_t kReceiveBuffer = 1024;
// How long a try waits at most before it looks again whether its walk still wants it.
constexpr std::chrono::milliseconds kAbandonCheck{100};

std::uint16_t nativeAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// The echo an ICMP message at `icmp` is about matches ours.
bool echoMatches(std::span<const std::uint8_t> bytes, std::size_t icmp, std::uint16_t identifier,
                 std::uint16_t sequence, bool checkIdentifier) {
  return (!checkIdentifier || nativeAt(bytes, icmp + 4) == identifier) &&
         nativeAt(bytes, icmp + 6) == sequence;
}

std::string dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

// The error queue of a datagram socket: the kernel's report of a router's time exceeded, with
// the echo it is about (as sent) as data and the router as offender.
bool readErrorQueue(int fd, std::uint16_t sequence, std::string& router) {
  std::array<std::uint8_t, kReceiveBuffer> data{};
  std::array<char, 512> control{};
  sockaddr_in to{};
  iovec io{data.data(), data.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof(to);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t length = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (length < static_cast<ssize_t>(kIcmpHeaderLength)) return false;
  const std::span<const std::uint8_t> echo(data.data(), static_cast<std::size_t>(length));
  if (echo[0] != kEchoRequest || nativeAt(echo, 6) != sequence) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err error{};
    std::memcpy(&error, CMSG_DATA(c), sizeof(error));
    if (error.ee_origin != SO_EE_ORIGIN_ICMP || error.ee_type != kTimeExceeded) return false;
    sockaddr_in offender{};
    std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                sizeof(offender));
    router = dotted(offender);
    return !router.empty();
  }
  return false;
}

// Hops need raw sockets where the error queue cannot be had: said once per process.
void warnNoRouterAnswers(int error) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    DEM_LOG(kMainLogger, warn,
            "Traceroute_udp: no raw ICMP socket and no error queue ({}): routers on the path "
            "cannot be seen, only the destination",
            std::strerror(error));
  }
}

boost::asio::thread_pool& worker_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

// The hop's socket: raw when this process may, else an ICMP datagram socket whose error queue
// shows the routers; tied to the interface and the local address as asked, with the hop's TTL.
// None (logged) on failure.
vesk::UniqueFd openHopSocket(const ProbeParams& params, bool& raw) {
  raw = true;
  vesk::UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd) {
    raw = false;
    fd = vesk::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  }
  if (!fd) {
    DEM_LOG(kMainLogger, err, "Traceroute_udp: Failed to open socket");
    return fd;
  }
  if (!raw) {
    const int on = 1;
    if (setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof(on)) != 0) warnNoRouterAnswers(errno);
  }
  // Tied to the interface as the other probes' sockets are: the kernel routes by destination
  // alone, so a destination the tunnel's routes cover would otherwise be walked through it.
  if (!params.bind_device.empty() &&
      setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, params.bind_device.c_str(),
                 static_cast<socklen_t>(params.bind_device.size() + 1)) != 0) {
    DEM_LOG(kMainLogger, err, "Traceroute_udp: Failed to bind socket");
    return {};
  }
  if (params.bind_ip) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = *params.bind_ip;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      DEM_LOG(kMainLogger, err, "Traceroute_udp: Failed to bind socket");
      return {};
    }
  }
  const int ttl = params.ttl;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
    DEM_LOG(kMainLogger, err, "Traceroute_udp: Failed to set socket opt: TTL");
    return {};
  }
  return fd;
}

// The echo sent for one hop, and the socket its answer comes back on.
struct HopEcho {
  int fd;
  bool raw;
  std::uint16_t identifier;
  std::uint16_t sequence;
};

// What one readable socket holds: the hop's answer, or nothing of ours (another echo's answer,
// an unreachable, a short or unnamed datagram).
std::optional<ProbeResult> readHopReadiness(const HopEcho& hop, short revents,
                                            Clock::time_point start) {
  const auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  if (!hop.raw && (revents & POLLERR) != 0) {
    std::string router;
    if (!readErrorQueue(hop.fd, hop.sequence, router)) return std::nullopt;
    return ProbeResult{router, true, false, elapsedMs()};
  }
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  sockaddr_in sender{};
  socklen_t senderLength = sizeof(sender);
  const ssize_t length = recvfrom(hop.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (length <= 0) return std::nullopt;
  const std::int64_t rtt = elapsedMs();
  const std::optional<bool> reached =
      readHopAnswer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(length)),
                    hop.identifier, hop.sequence, hop.raw);
  if (!reached) return std::nullopt;
  const std::string from = dotted(sender);
  if (from.empty()) return std::nullopt;
  return ProbeResult{from, true, *reached, rtt};
}

// Waits up to the time-out for the hop's answer; an empty result when none came, or when the
// walk gave the try up meanwhile.
ProbeResult awaitHopAnswer(const HopEcho& hop, std::chrono::milliseconds timeout,
                           const std::function<bool()>& abandoned) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  while (Clock::now() < deadline) {
    if (abandoned && abandoned()) break;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining < std::chrono::milliseconds(1)) break;
    pollfd ready{hop.fd, POLLIN, 0};
    const int polled =
        poll(&ready, 1, static_cast<int>(std::min(remaining, kAbandonCheck).count()));
    if (polled == 0) continue;
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (std::optional<ProbeResult> answer = readHopReadiness(hop, ready.revents, start)) {
      return std::move(*answer);
    }
  }
  return {};
}

}  // namespace

std::array<std::uint8_t, 8> echoRequest(std::uint16_t identifier, std::uint16_t sequence) {
  std::array<std::uint8_t, 8> echo{kEchoRequest, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(echo.data() + 4, &identifier, sizeof(identifier));
  std::memcpy(echo.data() + 6, &sequence, sizeof(sequence));
  // The one's complement sum of the 16-bit words, each read as the machine stores it: written
  // back the same way it is right on the wire whatever the byte order.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < echo.size(); i += 2) sum += nativeAt(echo, i);
  while ((sum >> 16U) != 0) sum = (sum & 0xFFFFU) + (sum >> 16U);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  std::memcpy(echo.data() + 2, &checksum, sizeof(checksum));
  return echo;
}

std::optional<bool> readHopAnswer(std::span<const std::uint8_t> datagram, std::uint16_t identifier,
                                  std::uint16_t sequence, bool checkIdentifier) {
  const std::size_t length = datagram.size();
  std::size_t h = 0;
  if (length >= kIpv4HeaderLength && (datagram[0] >> 4U) == 4)
    h = std::size_t{datagram[0] & 0x0FU} * 4;
  if (length < h + kIcmpHeaderLength) return std::nullopt;
  switch (datagram[h]) {
    case kTimeExceeded: {
      // The datagram that expired: its IPv4 header, then at least its ICMP header.
      const std::size_t quoted = length - (h + kIcmpHeaderLength);
      if (quoted < kIpv4HeaderLength + kIcmpHeaderLength) return std::nullopt;
      const std::size_t ih = std::size_t{datagram[h + kIcmpHeaderLength] & 0x0FU} * 4;
      if (quoted < ih + kIcmpHeaderLength) return std::nullopt;
      const std::size_t echo = h + kIcmpHeaderLength + ih;
      if (!echoMatches(datagram, echo, identifier, sequence, checkIdentifier)) return std::nullopt;
      return false;
    }
    case kEchoReply:
      if (!echoMatches(datagram, h, identifier, sequence, checkIdentifier)) return std::nullopt;
      return true;
    default:  // destination unreachable and everything else
      return std::nullopt;
  }
}

ProbeResult probe_sync_icmp_datagram(const ProbeParams& params) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  if (params.dest_ip.empty() ||
      inet_pton(AF_INET, params.dest_ip.c_str(), &destination.sin_addr) != 1) {
    DEM_LOG(kProbeLogger, err, "failed to parse dest_ip: {}", params.dest_ip);
    return {};
  }
  bool raw = true;
  const vesk::UniqueFd fd = openHopSocket(params, raw);
  if (!fd) return {};
  HopEcho hop{fd.get(), raw, static_cast<std::uint16_t>(getpid() & 0xFFFF), params.ttl};
  const std::array<std::uint8_t, 8> echo = echoRequest(hop.identifier, hop.sequence);
  if (sendto(fd.get(), echo.data(), echo.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
             sizeof(destination)) < 0) {
    DEM_LOG(kMainLogger, err, "Traceroute_udp: Failed to sendto");
    return {};
  }
  return awaitHopAnswer(hop, std::chrono::milliseconds(params.timeout_ms), params.abandoned);
}

boost::asio::awaitable<ProbeResult> probe_async_icmp_datagram(std::string dest_ip, std::uint8_t ttl,
                                                              std::uint32_t timeout_ms,
                                                              std::optional<std::uint32_t> bind_ip,
                                                              std::string bind_device) {
  ProbeParams params{std::move(dest_ip), ttl, timeout_ms, bind_ip, std::move(bind_device), {}};
  // Awaited through the loop's own timer, never through a coroutine spawned onto the worker:
  // nothing of the walk's cancellation reaches the worker, which may come to it only after the
  // walk and its probe are gone. A stop ends the wait at once and the try is given up.
  auto onWorker = runOffLoop<ProbeResult>(
      worker_pool().get_executor(),
      [params = std::move(params)](const OffLoopCall<ProbeResult>& call) mutable {
        params.abandoned = [&call] { return call.abandoned(); };
        return probe_sync_icmp_datagram(params);
      });
  std::optional<ProbeResult> answer = co_await std::move(onWorker);
  co_return answer ? std::move(*answer) : ProbeResult{};
}

}  // namespace vesk::dem::traceroute::impl
