// Which addresses count as private: isPrivateIP, the test the HTTP request coroutine's gate
// makes before a request to the in-tunnel API (the host must resolve inside the tunnel), and
// isInternalAddress, which the web probes' redirects are held to (a server out there must not
// steer the probe onto this machine or its network).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>

namespace vesk::dem {

// An IPv4 address in network byte order (its first octet in the lowest-addressed byte, as a
// socket address stores it): true for 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12 and
// 192.168.0.0/16; false for every other address, loopback included.
bool isPrivateIP(std::uint32_t addressNetworkOrder) noexcept;

// This machine or its own network: the private ranges above, loopback, the unspecified
// address and 0.0.0.0/8 (both reach this host); for IPv6 loopback, unspecified, link-local
// and unique local addresses, and IPv4 addresses mapped into IPv6 by the IPv4 rule.
// NOLINTNEXTLINE(bugprone-exception-escape): see the definition
bool isInternalAddress(const boost::asio::ip::address& address) noexcept;

}  // namespace vesk::dem
