/*
 * Turns DNS messages into wire bytes and back over standard streams, checks names before they are
 * written, and renders messages as text. Writing goes from writeMessage through writeHeader to
 * writeQuestion; reading goes from readMessage through readHeader to readRecord. The order of
 * reads matters, because the record step drains everything the stream still holds. Nothing is
 * shared between calls: results travel in the caller's objects and in the stream's failure state.
 */
#include "DNSMessage.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "DnsWire.h"

namespace vesk::dem {

namespace {

namespace wire = vesk::probe::dns;

// Initialised by position, so the order here must follow the members of wire::Header.
wire::Header toWire(const DNSHeader& header) {
  return {header.id,          header.flags,          header.questionCount,
          header.answerCount, header.authorityCount, header.additionalCount};
}

// The bytes the stream has left: the probe reads one datagram per message.
std::vector<std::uint8_t> remainingBytes(std::istream& in) {
  // Stream buffer iterators take raw bytes, including those that formatted extraction would skip
  // as white space, and leave the stream's state flags alone.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The record as readResourceRecord reads it; true when NAME, TYPE and CLASS were read whole.
bool readRecord(std::istream& in, DNSResourceRecord& record) {
  // Clears values left from an earlier read, so a failed read cannot show old fields.
  record = DNSResourceRecord{};
  if (!in) return false;
  const std::vector<std::uint8_t> bytes = remainingBytes(in);
  wire::Reader reader(bytes);
  if (!wire::readPlainName(reader, record.NAME)) {
    in.setstate(std::ios::failbit);
    return false;
  }
  record.TYPE = reader.word();
  record.CLASS = reader.word();
  // Sampled before TTL is read: a reply that ends right after its question still returns true,
  // although the missing TTL then sets failbit.
  const bool echoedQuestion = !reader.failed();
  // In a reply these are answer bytes. An answer starting C0 0C 00 01 00 01 gives TTL 0xC00C0001
  // and RDLENGTH 1, so RDATA gets one byte.
  record.TTL = reader.doubleWord();
  record.RDLENGTH = reader.word();
  // What the datagram holds, never sized ahead to a length it may not have.
  const std::span<const std::uint8_t> data = reader.take(record.RDLENGTH);
  record.RDATA.assign(data.begin(), data.end());
  if (reader.failed()) in.setstate(std::ios::failbit);
  return echoedQuestion;
}

}  // namespace

// Removes one dot at most: "a.." becomes "a." and "." becomes empty. The result points into the
// caller's characters.
std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::optional<std::string> dnsNameError(std::string_view name) {
  name = withoutFinalDot(name);
  std::size_t start = 0;
  while (start <= name.size()) {
    // With no further dot, find gives npos and min clamps it to the end. For "ab.c" the labels
    // measure 2 and 1, then start becomes 5, past size 4, and the loop ends. An empty name passes.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    if (dot - start > kDnsMaxLabel) {
      return fmt::format("a label of {} bytes is longer than {}", dot - start, kDnsMaxLabel);
    }
    start = dot + 1;
  }
  if (name.size() > kDnsMaxName) {
    return fmt::format("a name of {} bytes is longer than {}", name.size(), kDnsMaxName);
  }
  return std::nullopt;
}

bool sameDnsName(std::string_view a, std::string_view b) { return wire::sameName(a, b); }

void writeHeader(std::ostream& out, const DNSHeader& header) {
  std::array<char, wire::kHeaderSize> bytes{};
  wire::writeHeader(toWire(header), bytes.begin());
  out.write(bytes.data(), bytes.size());
}

void writeQuestion(std::ostream& out, const DNSQuestion& question) {
  // Checked before any byte is produced, so a refused name leaves no partial question behind.
  if (dnsNameError(question.QNAME)) {
    out.setstate(std::ios::failbit);
    return;
  }
  std::string bytes;
  wire::writeQuestion(question.QNAME, question.QTYPE, question.QCLASS, std::back_inserter(bytes));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writeMessage(std::ostream& out, const DNSMessage& message) {
  writeHeader(out, message.header);
  // The header's questionCount is not derived from the body; the caller must keep the two in step.
  if (const auto* question = std::get_if<DNSQuestion>(&message.body)) writeQuestion(out, *question);
}

void readHeader(std::istream& in, DNSHeader& header) {
  std::array<char, wire::kHeaderSize> bytes{};
  in.read(bytes.data(), bytes.size());
  // Limited to the bytes really read, so the zero padding of a short read is not taken for input.
  wire::Reader reader(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(in.gcount())));
  const wire::Header read = wire::readHeader(reader);
  header = DNSHeader{read.id,      read.flags,       read.questions,
                     read.answers, read.authorities, read.additionals};
}

void readResourceRecord(std::istream& in, DNSResourceRecord& record) { readRecord(in, record); }

bool readMessage(std::istream& in, DNSMessage& message) {
  readHeader(in, message.header);
  if (!in) return false;
  // A message without the response bit also returns true, so callers must check which alternative
  // body holds.
  if ((message.header.flags & kDnsResponse) == 0) return true;
  DNSResourceRecord record;
  const bool echoedQuestion = readRecord(in, record);
  message.body = std::move(record);
  return echoedQuestion;
}

}  // namespace vesk::dem

namespace {
using vesk::dem::DNSHeader;
using vesk::dem::DNSMessage;
using vesk::dem::DNSQuestion;
using vesk::dem::DNSResourceRecord;
}  // namespace

fmt::format_context::iterator fmt::formatter<DNSHeader>::format(const DNSHeader& header,
                                                                format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "id: {} flags: {} questionCount: {} answerCount: {} authorityCount: {} "
                        "additionalCount: {}",
                        header.id, header.flags, header.questionCount, header.answerCount,
                        header.authorityCount, header.additionalCount);
}

fmt::format_context::iterator fmt::formatter<DNSQuestion>::format(const DNSQuestion& question,
                                                                  format_context& ctx) const {
  // Prints QCLASS before QTYPE, the reverse of their wire order.
  return fmt::format_to(ctx.out(), "QNAME: {} QCLASS: {} QTYPE: {}", question.QNAME,
                        question.QCLASS, question.QTYPE);
}

fmt::format_context::iterator fmt::formatter<DNSResourceRecord>::format(
    const DNSResourceRecord& record, format_context& ctx) const {
  // RDATA is left out of the text; RDLENGTH is the announced length, not the number of bytes held.
  return fmt::format_to(ctx.out(), "NAME: {} TYPE: {} CLASS: {} TTL: {} RDLENGTH: {}", record.NAME,
                        record.TYPE, record.CLASS, record.TTL, record.RDLENGTH);
}

fmt::format_context::iterator fmt::formatter<DNSMessage>::format(const DNSMessage& message,
                                                                 format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "{} variant(", message.header);
  // std::visit throws on a valueless variant, so that state is handled first.
  if (message.body.valueless_by_exception()) {
    out = fmt::format_to(out, "valueless by exception");
  } else {
    out =
        std::visit([&](const auto& item) { return fmt::format_to(out, "{}", item); }, message.body);
  }
  return fmt::format_to(out, ")");
}
