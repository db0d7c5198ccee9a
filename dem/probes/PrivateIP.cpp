/*
 * Sorts IP addresses by two separate questions: whether one belongs to an internal range, and
 * whether it is this machine's own and so must not be probed. For the second, OwnAddresses::now
 * takes a snapshot of the interfaces' addresses, which isProbeableAddress consults along with the
 * fixed loopback and unspecified ranges. IPv4 addresses mapped into IPv6 are judged as IPv4
 * throughout, so both spellings get the same answer. If the snapshot can't be completed, every
 * address counts as the machine's own and none is probeable.
 */
#include "PrivateIP.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>

namespace vesk::dem {

// Expects the address as it lies in a sockaddr, in network byte order. A host-order value on a
// little-endian machine would have its last octet tested as the first.
bool isPrivateIP(std::uint32_t addressNetworkOrder) noexcept {
  // The first octet sits in the lowest-addressed byte whatever the machine's byte order.
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &addressNetworkOrder, octets.size());
  switch (octets[0]) {
    case 10:
      return true;
    case 169:
      return octets[1] == 254;
    case 172:
      // Covers 172.16 to 172.31: a second octet of 20 is 0x14 and masks to 0x10, while 32 is 0x20
      // and doesn't match.
      return (octets[1] & 0xF0U) == 0x10U;
    case 192:
      return octets[1] == 168;
    default:
      return false;
  }
}

namespace {

bool isInternalV4(const boost::asio::ip::address_v4& v4) noexcept {
  const boost::asio::ip::address_v4::bytes_type bytes = v4.to_bytes();
  std::uint32_t networkOrder = 0;
  static_assert(sizeof(networkOrder) == sizeof(bytes));
  std::memcpy(&networkOrder, bytes.data(), bytes.size());
  return isPrivateIP(networkOrder) || v4.is_loopback() || bytes[0] == 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): to_v6 throws only for a v4 address, taken above
bool isInternalAddress(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return isInternalV4(address.to_v4());
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return isInternalV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
  const bool uniqueLocal = (bytes[0] & 0xFEU) == 0xFCU;  // fc00::/7
  return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || uniqueLocal;
}

namespace {

bool isOwnV4(const boost::asio::ip::address_v4& v4) noexcept {
  return v4.is_loopback() || v4.to_bytes()[0] == 0;
}

// An IPv4 address mapped into IPv6 as the IPv4 address; IPv6 without its scope.
// NOLINTNEXTLINE(bugprone-exception-escape): to_v6 throws only for a v4 address, taken above
boost::asio::ip::address plain(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return address;
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  // Rebuilding from the bytes leaves the scope at 0. Asio compares scopes as well, so fe80::1 with
  // scope 2 would otherwise differ from the same address without one.
  return boost::asio::ip::address_v6(v6.to_bytes());
}

std::optional<boost::asio::ip::address> interfaceAddress(const sockaddr* address) {
  // getifaddrs may list an interface without an address, leaving this pointer null; families other
  // than IPv4 and IPv6 are passed over at the end.
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // address_v4 takes its integer in host byte order, the sockaddr holds network order.
    return boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

OwnAddresses OwnAddresses::now() noexcept {
  OwnAddresses own;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    own.unknown_ = true;
    return own;
  }
  try {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (const auto address = interfaceAddress(entry->ifa_addr)) {
        own.addresses_.push_back(*address);
      }
    }
  } catch (...) {
    // Adding to the vector can run out of memory. The partial list is then marked unknown rather
    // than used, and catching here lets the list be freed below.
    own.unknown_ = true;
  }
  freeifaddrs(list);
  return own;
}

// NOLINTNEXTLINE(bugprone-exception-escape): plain() and the comparisons do not throw
bool OwnAddresses::holds(const boost::asio::ip::address& address) const noexcept {
  // Fails closed: with no reliable list, any address is treated as this machine's.
  if (unknown_) return true;
  const boost::asio::ip::address wanted = plain(address);
  for (const boost::asio::ip::address& own : addresses_) {
    if (plain(own) == wanted) return true;
  }
  return false;
}

// NOLINTNEXTLINE(bugprone-exception-escape): now() and the check it makes do not throw
bool isProbeableAddress(const boost::asio::ip::address& address) noexcept {
  // Reads the interfaces anew on each call; to check several addresses against one snapshot, use
  // the overload that takes it.
  return isProbeableAddress(address, OwnAddresses::now());
}

// NOLINTNEXTLINE(bugprone-exception-escape): to_v6 throws only for a v4 address, taken above
bool isProbeableAddress(const boost::asio::ip::address& address, const OwnAddresses& own) noexcept {
  if (own.holds(address)) return false;
  if (address.is_v4()) return !isOwnV4(address.to_v4());
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return !isOwnV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  return !v6.is_loopback() && !v6.is_unspecified();
}

std::optional<boost::asio::ip::address> addressLiteral(std::string_view host) {
  // The C functions below need a terminated string, which a string_view does not promise.
  const std::string text(host);
  // inet_aton takes the numbers-and-dots forms getaddrinfo reads as an IPv4 literal.
  in_addr v4{};
  if (inet_aton(text.c_str(), &v4) != 0) {
    // Short forms are filled out by inet_aton: "10.1" gives 10.0.0.1.
    return boost::asio::ip::address_v4(ntohl(v4.s_addr));
  }
  // inet_pton does not accept a scope, so "fe80::1%eth0" is parsed as "fe80::1" and the result
  // carries no scope. Without a '%', find gives npos and substr keeps the whole text.
  const std::string unscoped = text.substr(0, text.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, unscoped.c_str(), &v6) == 1) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace vesk::dem
