// The traceroute walk: resolve a host to one IPv4 address, then for each time to live from 1
// up send three echo requests (TracerouteIcmp.h) and hand the hop to a callback: who answered,
// whether it was the destination, each try's round trip. The walk ends when the destination
// answered, after max_hops, or when its own stop token asks (checked before every try, so a try
// under way always completes first).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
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

// False only when host did not resolve to an IPv4 address (the callback is then never
// called); true when the destination was reached, every time to live was tried, or the walk
// was stopped. The callback runs on the awaiting coroutine's executor. bind_ip: the source
// address of every echo, in network byte order.
boost::asio::awaitable<bool> run(std::string host, HopCallback callback, std::uint8_t max_hops,
                                 std::uint32_t timeout_ms, std::optional<std::uint32_t> bind_ip,
                                 std::stop_token stop);

namespace impl {
// The first IPv4 address of host, dotted; empty when it has none or the lookup failed.
boost::asio::awaitable<std::optional<std::string>> resolve_ipv4(std::string host);
}  // namespace impl

}  // namespace vesk::dem::traceroute
