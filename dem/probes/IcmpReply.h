// Reading what a raw IPv4 ICMP socket delivers (the IPv4 header, then the ICMP message) as far
// as a ping needs it: the sender, its time to live, the type, and the echo request the datagram
// is about. Every datagram for the socket's address reaches it, most of them meant for others,
// so nothing here trusts a length it has not checked against the datagram.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::dem {

inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;

struct IcmpReply {
  // The echo request a datagram answers or reports on.
  struct Echo {
    boost::asio::ip::address_v4 target;  // where the request went
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
  };

  boost::asio::ip::address_v4 source;
  std::uint8_t ttl = 0;
  std::size_t ipHeaderLength = 0;  // with options
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  // An echo reply names its request in its own header (the request went to the reply's source).
  // An error message (destination unreachable, source quench, redirect, time exceeded,
  // parameter problem) comes from anywhere on the path and names it only in the datagram it
  // quotes: its own identifier and sequence fields are unused. Empty for anything else.
  std::optional<Echo> echo;
};

// Empty when the datagram is not IPv4 with a whole header and at least an ICMP header.
std::optional<IcmpReply> readIcmpReply(std::span<const std::uint8_t> datagram);

// The 22 bytes of an echo request: type 8, code 0, the Internet checksum, identifier,
// sequence and the payload "vesk dem ping.".
std::array<std::uint8_t, 22> echoRequest(std::uint16_t identifier, std::uint16_t sequence);

// "echo_reply", "destination_unreachable", ... for the types a ping may see; "unknown" otherwise.
std::string_view icmpTypeName(std::uint8_t type);

}  // namespace vesk::dem
