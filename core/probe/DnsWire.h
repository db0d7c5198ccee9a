// The DNS message codec of every probe and of PoP discovery: the wire form of RFC 1035 written
// (header, one question, names never compressed) and read (header, names as written or
// compressed, a record's fixed fields, whether a datagram answers a query). Readers never
// allocate and never read outside the message they are given; what they hand out points into
// it. Nothing is logged: the callers say what a failure means to them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::probe::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint16_t kFlagResponse = 0x8000;  // QR
inline constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
// A name, as length bytes and labels up to its terminating zero, fits in 255 bytes.
inline constexpr std::size_t kMaxWireName = 255;

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
};

// ---- writing, through an output iterator of bytes ----

template <typename Out>
Out writeWord(std::uint16_t value, Out out) {
  *out++ = static_cast<std::uint8_t>(value >> 8);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// The six fields as big-endian words.
template <typename Out>
Out writeHeader(const Header& header, Out out) {
  for (std::uint16_t word : {header.id, header.flags, header.questions, header.answers,
                             header.authorities, header.additionals}) {
    out = writeWord(word, out);
  }
  return out;
}

// The name as length-prefixed labels ended by the root's zero byte. A final dot adds no empty
// label; a leading dot or ".." gives a zero-length label there. Lengths are written as they
// are, modulo 256: whoever names the name checks it first.
template <typename Out>
Out writeName(std::string_view name, Out out) {
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    *out++ = static_cast<std::uint8_t>(dot - start);
    for (std::size_t i = start; i < dot; ++i) *out++ = static_cast<std::uint8_t>(name[i]);
    if (dot + 1 >= name.size()) break;
    start = dot + 1;
  }
  *out++ = std::uint8_t{0};
  return out;
}

template <typename Out>
Out writeQuestion(std::string_view name, std::uint16_t type, std::uint16_t klass, Out out) {
  return writeWord(klass, writeWord(type, writeName(name, out)));
}

// ---- reading ----

// A cursor over one message. Each read takes its bytes and moves on; a read that runs past the
// end takes what is left, yields 0 (or fewer bytes), and leaves the reader failed, so every
// later read yields nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message, std::size_t at = 0);

  std::uint8_t byte();
  std::uint16_t word();
  std::uint32_t doubleWord();
  // At most count bytes: those that are left when there are fewer (and the reader fails).
  std::span<const std::uint8_t> take(std::size_t count);
  // The rest of the message is of no use: the reader fails.
  void fail() { need(left() + 1); }

  bool failed() const { return failed_; }
  std::size_t at() const { return at_; }
  std::size_t left() const { return message_.size() - at_; }
  std::span<const std::uint8_t> message() const { return message_; }

 private:
  bool need(std::size_t count);

  std::span<const std::uint8_t> message_;
  std::size_t at_;
  bool failed_ = false;
};

// Six big-endian words; those the message ends before are 0.
Header readHeader(Reader& reader);

// A name as a query writes it: labels up to a zero length byte, joined by "." into name. No
// compression pointer is followed (its first byte is read as a length). False when the message
// ends first; name then holds the labels before.
bool readPlainName(Reader& reader, std::string& name);

// Moves past a name as it lies in the message: labels up to the root, or up to a compression
// pointer (whose two bytes end it). False (the reader failed) for a name that runs past the
// end, uses a label type RFC 1035 reserves, or spells out more than kMaxWireName bytes.
bool skipName(Reader& reader);

// How a compressed name ended (walkName).
enum class NameEnd {
  complete,        // the root label, or the end of the message
  forwardPointer,  // a pointer forward of where it stands, or of the pointer before it
  malformed,       // five pointers in a row, a reserved label type, a label past the end, or a
                   // name longer than kMaxWireName
};

namespace detail {
inline bool isPointer(std::uint8_t b) { return (b & 0xC0) == 0xC0; }
// Length bytes 64 to 191 carry the label types RFC 1035 reserves.
inline bool isReservedLabel(std::uint8_t b) { return b >= 64 && !isPointer(b); }
}  // namespace detail

// Walks the name that starts at `at`, following compression pointers, and hands each label
// (its characters, in the message) to visit in order. A chain of pointers is short (at most
// four in a row) and points backwards; the length bound ends a walk that comes back to labels
// it has been through (a pointer after labels starts a new chain, which the pointer rules
// alone would let loop without end).
template <typename Visit>
NameEnd walkName(std::span<const std::uint8_t> message, std::size_t at, Visit&& visit) {
  constexpr int kMaxPointersInARow = 4;
  int pointersInARow = 0;
  std::size_t previousTarget = 0;
  std::size_t length = 0;
  while (at < message.size()) {
    const std::uint8_t b = message[at];
    if (detail::isPointer(b)) {
      if (at + 1 >= message.size()) return NameEnd::malformed;
      const std::size_t target = static_cast<std::size_t>(b & 0x3F) << 8 | message[at + 1];
      if (pointersInARow == 0 ? target > at : target > previousTarget) {
        return NameEnd::forwardPointer;
      }
      if (++pointersInARow > kMaxPointersInARow) return NameEnd::malformed;
      previousTarget = target;
      at = target;
      continue;
    }
    pointersInARow = 0;
    if (b == 0) return NameEnd::complete;
    if (detail::isReservedLabel(b) || at + 1 + b > message.size()) return NameEnd::malformed;
    length += b + 1U;
    if (length + 1 > kMaxWireName) return NameEnd::malformed;
    visit(message.subspan(at + 1, b));
    at += 1U + b;
  }
  return NameEnd::complete;
}

// Names compare without regard to the case of ASCII letters (RFC 4343).
bool sameName(std::string_view a, std::string_view b);

// True when response answers query (a message writeHeader and writeQuestion made): the same
// id, the QR bit set, opcode 0, one question, and that question the query's (its name without
// regard to case, type and class exactly). A datagram that fails this is no answer, whatever
// it carries.
bool answersQuery(std::span<const std::uint8_t> response, std::span<const std::uint8_t> query);

}  // namespace vesk::probe::dns
