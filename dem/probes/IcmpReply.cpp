/*
 * Turns a raw IPv4 ICMP datagram into the fields a ping matches on, and builds the echo request it
 * sends. Reading passes through ipv4HeaderLength first, once for the datagram and again for the
 * one quoted inside an error message; the fixed offsets read afterwards rely on the whole header
 * plus 8 bytes it vouches for. The functions keep no state between calls.
 */
#include "IcmpReply.h"

#include <array>

namespace vesk::dem {

namespace {

constexpr std::size_t kIpv4MinimumHeader = 20;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::string_view kEchoPayload = "vesk dem ping.";

// Reads a 16-bit field in network byte order: 0x12 0x34 gives 0x1234. The caller must have checked
// that at + 1 lies inside bytes.
std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

boost::asio::ip::address_v4 addressAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{
      bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
}

// The length of the IPv4 header at the start of bytes when it is whole and followed by at least
// an ICMP header; 0 otherwise.
std::size_t ipv4HeaderLength(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIpv4MinimumHeader || (bytes[0] >> 4) != 4) return 0;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives
  // 24 with options. A count below 5 is refused on the next line, as is a datagram shorter than
  // that length plus 8.
  const std::size_t length = std::size_t{bytes[0] & 0x0FU} * 4;
  if (length < kIpv4MinimumHeader || bytes.size() < length + kIcmpHeader) return 0;
  return length;
}

// These types carry the datagram they report on after their 8-byte header, so quotedEcho can read
// it.
bool isErrorMessage(std::uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// The echo request an error message quotes: the original IPv4 header, then at least the first 8
// bytes of its ICMP message.
std::optional<IcmpReply::Echo> quotedEcho(std::span<const std::uint8_t> quoted) {
  const std::size_t length = ipv4HeaderLength(quoted);
  if (length == 0 || quoted[9] != kProtocolIcmp || quoted[length] != kIcmpEchoRequest) {
    return std::nullopt;
  }
  // Offset 16 is the destination in the quoted header, that is, where the request went; the
  // error's own sender may be a router on the way.
  return IcmpReply::Echo{addressAt(quoted, 16), word(quoted, length + 4), word(quoted, length + 6)};
}

}  // namespace

std::optional<IcmpReply> readIcmpReply(std::span<const std::uint8_t> datagram) {
  const std::size_t length = ipv4HeaderLength(datagram);
  if (length == 0) return std::nullopt;
  const std::span<const std::uint8_t> icmp = datagram.subspan(length);
  IcmpReply reply;
  reply.source = addressAt(datagram, 12);
  reply.ttl = datagram[8];
  reply.ipHeaderLength = length;
  reply.type = icmp[0];
  reply.code = icmp[1];
  if (reply.type == kIcmpEchoReply) {
    reply.echo = IcmpReply::Echo{reply.source, word(icmp, 4), word(icmp, 6)};
  } else if (isErrorMessage(reply.type)) {
    // The subspan may be empty but not out of range, as ipv4HeaderLength has assured at least 8
    // ICMP bytes. When the quote can't be read, echo stays empty and the reply is still returned.
    reply.echo = quotedEcho(icmp.subspan(kIcmpHeader));
  }
  return reply;
}

std::array<std::uint8_t, 22> echoRequest(std::uint16_t identifier, std::uint16_t sequence) {
  std::array<std::uint8_t, 22> message{};
  message[0] = kIcmpEchoRequest;
  message[4] = static_cast<std::uint8_t>(identifier >> 8);
  message[5] = static_cast<std::uint8_t>(identifier);
  message[6] = static_cast<std::uint8_t>(sequence >> 8);
  message[7] = static_cast<std::uint8_t>(sequence);
  for (std::size_t i = 0; i < kEchoPayload.size(); ++i) {
    message[kIcmpHeader + i] = static_cast<std::uint8_t>(kEchoPayload[i]);
  }
  // RFC 1071: the one's complement of the one's-complement sum of the 16-bit words.
  std::uint32_t sum = 0;
  // The checksum bytes are still zero here, as the sum requires. The length is even (8 + 14 = 22),
  // so word stays inside the message.
  for (std::size_t i = 0; i < message.size(); i += 2) sum += word(message, i);
  sum = (sum >> 16) + (sum & 0xFFFFU);
  // The first fold can itself carry, hence the second: 0x2FFFE becomes 0x10000, then 0x10001,
  // whose low 16 bits, 0x0001, are complemented to 0xFFFE.
  sum += sum >> 16;
  const auto checksum = static_cast<std::uint16_t>(~sum);
  message[2] = static_cast<std::uint8_t>(checksum >> 8);
  message[3] = static_cast<std::uint8_t>(checksum);
  return message;
}

std::string_view icmpTypeName(std::uint8_t type) {
  // Indexed by the type number, so gaps need their "unknown" entry: 11 gives "time_exceeded", and
  // 19 or more falls outside the table.
  static constexpr std::array<std::string_view, 19> kNames = {
      "echo_reply",        "unknown",           "unknown",         "destination_unreachable",
      "source_quench",     "redirect",          "unknown",         "unknown",
      "echo_request",      "unknown",           "unknown",         "time_exceeded",
      "parameter_problem", "timestamp_request", "timestamp_reply", "info_request",
      "info_reply",        "address_request",   "address_reply"};
  return type < kNames.size() ? kNames[type] : "unknown";
}

}  // namespace vesk::dem
