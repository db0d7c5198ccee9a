// Which addresses count as private: isPrivateIP, the test the HTTP request coroutine's gate
// makes before a request to the in-tunnel API (the host must resolve inside the tunnel),
// isInternalAddress, which the web probes' redirects are held to (a server out there must not
// steer the probe onto this machine or its network), and isProbeableAddress, which every probe
// destination is held to (a configuration must not lead the daemon onto this machine's own
// services, whichever of its addresses it names).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// The addresses this machine's interfaces hold, of every family and interface (loopback, the
// LAN's, the tunnel's), as the kernel lists them when now() is called, in the calling thread's
// network namespace: DHCP and the tunnel change them, so each check takes them anew.
class OwnAddresses {
 public:
  // When they cannot be listed (the kernel refused, no memory), every address counts as one
  // of them.
  static OwnAddresses now() noexcept;
  explicit OwnAddresses(std::vector<boost::asio::ip::address> addresses)
      : addresses_(std::move(addresses)) {}

  // IPv6 addresses are compared without their scope, IPv4 addresses mapped into IPv6 as IPv4.
  // NOLINTNEXTLINE(bugprone-exception-escape): see the definition
  bool holds(const boost::asio::ip::address& address) const noexcept;

 private:
  OwnAddresses() = default;
  std::vector<boost::asio::ip::address> addresses_;
  bool unknown_ = false;
};

// False for an address that reaches this machine itself: loopback (127.0.0.0/8, ::1), the
// unspecified addresses (0.0.0.0/8, ::), also as IPv4 addresses mapped into IPv6, and every
// address of its own interfaces (own, taken now when not given). The daemon probes as root, so a
// destination there would let whoever writes its configuration knock on the machine's own
// services, also those bound to every address. Other hosts of the LAN, private and link-local
// alike, are allowed: the gateway and the services inside the tunnel live there (the library's
// in-tunnel address among them, which no interface holds).
// NOLINTNEXTLINE(bugprone-exception-escape): see the definition
bool isProbeableAddress(const boost::asio::ip::address& address) noexcept;
// NOLINTNEXTLINE(bugprone-exception-escape): see the definition
bool isProbeableAddress(const boost::asio::ip::address& address, const OwnAddresses& own) noexcept;

// The address a host text writes out, in every form the system's resolver takes as a literal
// (IPv4 also as "127.1", "0x7f.0.0.1" or "2130706433"; IPv6 with or without a scope), or empty
// for a name.
std::optional<boost::asio::ip::address> addressLiteral(std::string_view host);

}  // namespace vesk::dem
