#include "DNSMessage.h"

#include <algorithm>
#include <array>

namespace vesk::dem {

namespace {

void writeWord(std::ostream& out, std::uint16_t value) {
  const std::array<char, 2> bytes = {static_cast<char>(value >> 8), static_cast<char>(value)};
  out.write(bytes.data(), bytes.size());
}

// Big-endian, count bytes; 0 when the input ends first (the stream then fails).
template <typename T>
T readNumber(std::istream& in, std::size_t count) {
  std::array<char, sizeof(T)> bytes{};
  if (!in.read(bytes.data(), static_cast<std::streamsize>(count))) return 0;
  T value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = static_cast<T>((value << 8) | static_cast<unsigned char>(bytes[i]));
  }
  return value;
}

std::uint16_t readWord(std::istream& in) { return readNumber<std::uint16_t>(in, 2); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::optional<std::string> dnsNameError(std::string_view name) {
  name = withoutFinalDot(name);
  std::size_t start = 0;
  while (start <= name.size()) {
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

bool sameDnsName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

void writeHeader(std::ostream& out, const DNSHeader& header) {
  for (std::uint16_t word : {header.id, header.flags, header.questionCount, header.answerCount,
                             header.authorityCount, header.additionalCount}) {
    writeWord(out, word);
  }
}

void writeQuestion(std::ostream& out, const DNSQuestion& question) {
  if (dnsNameError(question.QNAME)) {
    out.setstate(std::ios::failbit);
    return;
  }
  const std::string_view name = question.QNAME;
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.put(static_cast<char>(dot - start));
    out.write(name.data() + start, static_cast<std::streamsize>(dot - start));
    if (dot + 1 >= name.size()) break;  // a final dot adds no empty label
    start = dot + 1;
  }
  out.put('\0');
  writeWord(out, question.QTYPE);
  writeWord(out, question.QCLASS);
}

void writeMessage(std::ostream& out, const DNSMessage& message) {
  writeHeader(out, message.header);
  if (const auto* question = std::get_if<DNSQuestion>(&message.body)) writeQuestion(out, *question);
}

void readHeader(std::istream& in, DNSHeader& header) {
  header.id = readWord(in);
  header.flags = readWord(in);
  header.questionCount = readWord(in);
  header.answerCount = readWord(in);
  header.authorityCount = readWord(in);
  header.additionalCount = readWord(in);
}

namespace {

// False when a label runs past the input (the name then ends with the labels before it).
bool readName(std::istream& in, std::string& name) {
  name.clear();
  std::string label;
  for (bool first = true;; first = false) {
    const int length = in.get();
    if (length == std::char_traits<char>::eof()) return false;
    if (length == 0) return true;
    label.resize(static_cast<std::size_t>(length));
    if (!in.read(label.data(), length)) return false;
    if (!first) name += '.';
    name += label;
  }
}

}  // namespace

namespace {

// The record as readResourceRecord reads it; true when NAME, TYPE and CLASS were read whole.
bool readRecord(std::istream& in, DNSResourceRecord& record) {
  record = DNSResourceRecord{};
  if (!readName(in, record.NAME)) {
    in.setstate(std::ios::failbit);
    return false;
  }
  record.TYPE = readWord(in);
  record.CLASS = readWord(in);
  const bool echoedQuestion = static_cast<bool>(in);
  record.TTL = readNumber<std::uint32_t>(in, 4);
  record.RDLENGTH = readWord(in);
  // Filled from what the datagram holds, never sized ahead to a length it may not have.
  std::array<char, 512> chunk{};
  std::size_t left = record.RDLENGTH;
  while (left > 0 && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
    const auto got = static_cast<std::size_t>(in.gcount());
    record.RDATA.insert(record.RDATA.end(), chunk.begin(),
                        chunk.begin() + static_cast<std::ptrdiff_t>(got));
    left -= got;
  }
  return echoedQuestion;
}

}  // namespace

void readResourceRecord(std::istream& in, DNSResourceRecord& record) { readRecord(in, record); }

bool readMessage(std::istream& in, DNSMessage& message) {
  readHeader(in, message.header);
  if (!in) return false;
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
  return fmt::format_to(ctx.out(), "QNAME: {} QCLASS: {} QTYPE: {}", question.QNAME,
                        question.QCLASS, question.QTYPE);
}

fmt::format_context::iterator fmt::formatter<DNSResourceRecord>::format(
    const DNSResourceRecord& record, format_context& ctx) const {
  return fmt::format_to(ctx.out(), "NAME: {} TYPE: {} CLASS: {} TTL: {} RDLENGTH: {}", record.NAME,
                        record.TYPE, record.CLASS, record.TTL, record.RDLENGTH);
}

fmt::format_context::iterator fmt::formatter<DNSMessage>::format(const DNSMessage& message,
                                                                 format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "{} variant(", message.header);
  if (message.body.valueless_by_exception()) {
    out = fmt::format_to(out, "valueless by exception");
  } else {
    out =
        std::visit([&](const auto& item) { return fmt::format_to(out, "{}", item); }, message.body);
  }
  return fmt::format_to(out, ")");
}
