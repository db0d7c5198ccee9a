// The traceroute walk: resolve a host to one IPv4 address (within a try's time, and never to
// this machine itself), then for each time to live from 1 up send three echo requests
// (TracerouteIcmp.h) and hand the hop to a callback: who answered, whether it was the destination,
// each try's round trip. The walk ends when the destination answered, after max_hops, or when its
// own stop token asks (checked before every try), or when the awaiting coroutine is stopped (a
// try under way is then given up at once).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

namespace vesk::dem::traceroute {

inline constexpr int kTriesPerHop = 3;

struct Hop {
  std::uint8_t ttl = 0;
  std::string address = "*";    // of the first try that was answered; "*" while none was
  bool is_destination = false;  // a try got the destination's own echo reply
  std::array<std::optional<std::int64_t>, kTriesPerHop> rtt_ms;  // per try, ms
};

// "TTL 3 10.2.3.2\t   1   *   2 (destination)"
std::ostream& operator<<(std::ostream& out, const Hop& hop);
std::string toString(const Hop& hop);

using HopCallback = std::function<void(const Hop&)>;

// How a walk ended.
enum class WalkEnd {
  unresolved,  // host has no IPv4 address, or its lookup failed or outlasted timeout_ms
  ownHost,     // host is this machine itself (isProbeableAddress): nothing was sent
  walked,      // the destination answered, every time to live was tried, or the walk stopped
};

// The callback runs on the awaiting coroutine's executor and only for a walk that was walked.
// bind_ip: the source address of every echo, in network byte order; bind_device: the interface
// every echo leaves by (empty: wherever the routes send it).
boost::asio::awaitable<WalkEnd> run(std::string host, HopCallback callback, std::uint8_t max_hops,
                                    std::uint32_t timeout_ms, std::optional<std::uint32_t> bind_ip,
                                    std::string bind_device, std::stop_token stop);

namespace impl {
// The first IPv4 address of host, looked up within timeout; empty when it has none, the lookup
// failed or the deadline passed. A stop of the awaiting coroutine throws operation aborted.
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> resolve_ipv4(
    std::string host, std::chrono::milliseconds timeout);
}  // namespace impl

}  // namespace vesk::dem::traceroute
