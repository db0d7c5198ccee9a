#include "DnsWire.h"

#include <algorithm>
#include <cstring>

namespace vesk::probe::dns {

namespace {

std::uint8_t lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

}  // namespace

Reader::Reader(std::span<const std::uint8_t> message, std::size_t at)
    : message_(message), at_(std::min(at, message.size())), failed_(at > message.size()) {}

bool Reader::need(std::size_t count) {
  if (!failed_ && left() >= count) return true;
  failed_ = true;
  at_ = message_.size();
  return false;
}

std::uint8_t Reader::byte() {
  if (!need(1)) return 0;
  return message_[at_++];
}

std::uint16_t Reader::word() {
  if (!need(2)) return 0;
  const auto value = static_cast<std::uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
  at_ += 2;
  return value;
}

std::uint32_t Reader::doubleWord() {
  if (!need(4)) return 0;
  const std::uint32_t value = static_cast<std::uint32_t>(message_[at_]) << 24 |
                              static_cast<std::uint32_t>(message_[at_ + 1]) << 16 |
                              static_cast<std::uint32_t>(message_[at_ + 2]) << 8 |
                              message_[at_ + 3];
  at_ += 4;
  return value;
}

std::span<const std::uint8_t> Reader::take(std::size_t count) {
  const std::size_t available = failed_ ? 0 : std::min(count, left());
  const std::span<const std::uint8_t> taken = message_.subspan(at_, available);
  if (available < count) {
    need(count);
  } else {
    at_ += available;
  }
  return taken;
}

Header readHeader(Reader& reader) {
  Header header;
  header.id = reader.word();
  header.flags = reader.word();
  header.questions = reader.word();
  header.answers = reader.word();
  header.authorities = reader.word();
  header.additionals = reader.word();
  return header;
}

bool readPlainName(Reader& reader, std::string& name) {
  name.clear();
  for (bool first = true;; first = false) {
    const std::uint8_t length = reader.byte();
    if (reader.failed()) return false;
    if (length == 0) return true;
    const std::span<const std::uint8_t> label = reader.take(length);
    if (reader.failed()) return false;
    if (!first) name += '.';
    name.append(label.begin(), label.end());
  }
}

bool skipName(Reader& reader) {
  std::size_t length = 0;
  while (!reader.failed()) {
    const std::uint8_t b = reader.byte();
    if (reader.failed()) break;
    if (detail::isPointer(b)) {
      reader.byte();
      break;
    }
    if (b == 0) return true;
    length += b + 1U;
    if (detail::isReservedLabel(b) || length + 1 > kMaxWireName) {
      reader.fail();
      break;
    }
    reader.take(b);
  }
  return !reader.failed();
}

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return lower(static_cast<std::uint8_t>(x)) == lower(static_cast<std::uint8_t>(y));
  });
}

bool answersQuery(std::span<const std::uint8_t> response, std::span<const std::uint8_t> query) {
  if (response.size() < kHeaderSize || query.size() < kHeaderSize + 5) return false;
  Reader theirHeader(response);
  Reader ourHeader(query);
  const Header answer = readHeader(theirHeader);
  const Header asked = readHeader(ourHeader);
  const int opcode = (answer.flags >> 11) & 0x0F;
  if (answer.id != asked.id || (answer.flags & kFlagResponse) == 0 || opcode != 0 ||
      answer.questions != 1) {
    return false;
  }
  // The question as the query wrote it: uncompressed labels, a zero byte, type and class.
  const std::span<const std::uint8_t> ours = query.subspan(kHeaderSize);
  if (response.size() - kHeaderSize < ours.size()) return false;
  const std::span<const std::uint8_t> theirs = response.subspan(kHeaderSize, ours.size());
  const std::size_t nameLength = ours.size() - 4;
  std::size_t at = 0;
  while (at < nameLength) {
    const std::uint8_t label = ours[at];
    if (theirs[at] != label || at + 1 + label > nameLength) return false;
    for (std::size_t i = at + 1; i <= at + label; ++i) {
      if (lower(theirs[i]) != lower(ours[i])) return false;
    }
    if (label == 0) break;
    at += 1U + label;
  }
  return std::memcmp(theirs.data() + nameLength, ours.data() + nameLength, 4) == 0;
}

}  // namespace vesk::probe::dns
