// The DNS probe's own message model: one header and exactly one body item, a question (what a
// query carries) or a resource record (what a reply is read as), written and read by the probe
// core's codec (DnsWire.h). Queries are written in the wire form of RFC 1035 (header, one
// question, names never compressed); a reply is read as its header and one record taken from
// the bytes right after the header, which in a reply are the question it echoes: the record's
// NAME, TYPE and CLASS are the echoed QNAME, QTYPE and QCLASS, and TTL, RDLENGTH and RDATA the
// first bytes of the answer section. Compression pointers are not followed; that is all the
// probe's matching needs.
//
// Both directions work on byte streams (the output stream of a growable buffer, the input
// stream of one datagram) and report a failure through the stream's failure state, never by
// throwing. The formatters give the text forms of the probe's trace lines.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DnsWire.h"

namespace vesk::dem {

inline constexpr std::uint16_t kDnsRecursionDesired = probe::dns::kFlagRecursionDesired;
inline constexpr std::uint16_t kDnsResponse = probe::dns::kFlagResponse;  // the QR bit of flags
inline constexpr std::uint16_t kDnsTypeA = probe::dns::kTypeA;
inline constexpr std::uint16_t kDnsClassIN = probe::dns::kClassIn;
// The limits of RFC 1035 (a name of 253 characters is 255 bytes on the wire).
inline constexpr std::size_t kDnsMaxLabel = 63;
inline constexpr std::size_t kDnsMaxName = 253;

struct DNSHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questionCount = 0;
  std::uint16_t answerCount = 0;
  std::uint16_t authorityCount = 0;
  std::uint16_t additionalCount = 0;
};

struct DNSQuestion {
  std::string QNAME;  // labels joined by ".", no final dot
  std::uint16_t QTYPE = kDnsTypeA;
  std::uint16_t QCLASS = kDnsClassIN;
};

struct DNSResourceRecord {
  std::string NAME;
  std::uint16_t TYPE = 0;
  std::uint16_t CLASS = 0;
  std::uint32_t TTL = 0;
  std::uint16_t RDLENGTH = 0;
  std::vector<std::uint8_t> RDATA;
};

struct DNSMessage {
  DNSHeader header;
  std::variant<DNSQuestion, DNSResourceRecord> body;
};

// Why a name cannot be written (a label over 63 bytes, a name over 253), or empty when it can.
// A final dot does not count.
std::optional<std::string> dnsNameError(std::string_view name);
// The name without its final dot.
std::string_view withoutFinalDot(std::string_view name);
// Names compare without regard to the case of ASCII letters (RFC 4343).
bool sameDnsName(std::string_view a, std::string_view b);

// The header's six fields as big-endian 16-bit words.
void writeHeader(std::ostream& out, const DNSHeader& header);
// QNAME as length-prefixed labels ended by a zero byte (a final dot adds no empty label; a
// leading dot or ".." gives a zero-length label there), then QTYPE and QCLASS. A name that
// dnsNameError refuses sets the stream's failure state and writes nothing.
void writeQuestion(std::ostream& out, const DNSQuestion& question);
// The header, then the question when the body holds one (a record body writes nothing more).
void writeMessage(std::ostream& out, const DNSMessage& message);

// Six big-endian words; fields the input ends before are 0 and the stream fails.
void readHeader(std::istream& in, DNSHeader& header);
// NAME (labels until a zero length byte; a label running past the input fails the read and
// ends the name), then TYPE, CLASS, TTL, RDLENGTH and RDATA. Fields the input ends before are 0;
// RDATA keeps the bytes there are, at most RDLENGTH, and the stream fails when there are fewer.
void readResourceRecord(std::istream& in, DNSResourceRecord& record);
// The header; then, when it has QR set, one record from the bytes that follow, which replaces
// the body (with QR clear the body is left as it was). True when the header and, for a reply,
// the record's NAME, TYPE and CLASS (the echoed question) were read whole; a record cut short
// after those still sets the stream's failure state.
bool readMessage(std::istream& in, DNSMessage& message);

}  // namespace vesk::dem

template <>
struct fmt::formatter<vesk::dem::DNSHeader> : fmt::formatter<std::string_view> {
  format_context::iterator format(const vesk::dem::DNSHeader& header, format_context& ctx) const;
};
template <>
struct fmt::formatter<vesk::dem::DNSQuestion> : fmt::formatter<std::string_view> {
  format_context::iterator format(const vesk::dem::DNSQuestion& question,
                                  format_context& ctx) const;
};
template <>
struct fmt::formatter<vesk::dem::DNSResourceRecord> : fmt::formatter<std::string_view> {
  format_context::iterator format(const vesk::dem::DNSResourceRecord& record,
                                  format_context& ctx) const;
};
template <>
struct fmt::formatter<vesk::dem::DNSMessage> : fmt::formatter<std::string_view> {
  format_context::iterator format(const vesk::dem::DNSMessage& message, format_context& ctx) const;
};
