// The DNS codec: queries byte for byte, the reader's bounds, and names read as written, skipped
// in place and walked through their pointers.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "DnsWire.h"
#include "test_support.h"

namespace vesk::probe::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
  return vesk::test::to_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(DnsWire, WritesAQueryByteForByte) {
  struct Case {
    std::string name;
    std::string encoded;  // the name's bytes on the wire
  };
  const std::vector<Case> cases = {
      {"ab.c", "026162016300"}, {"ab.c.", "026162016300"}, {".ab", "0002616200"}, {"", "00"},
      {"ab..", "0261620000"},   {"AB.c", "024142016300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message;
    writeHeader(Header{258, kFlagRecursionDesired, 1, 0, 0, 0}, std::back_inserter(message));
    writeQuestion(c.name, kTypeA, kClassIn, std::back_inserter(message));
    EXPECT_EQ(hex(message), "010201000001000000000000" + c.encoded + "00010001");
  }
  // Into a plain buffer, as PoP discovery writes it.
  std::uint8_t buffer[32] = {};
  std::uint8_t* end = writeQuestion("a.b", kTypeTxt, kClassIn, buffer);
  EXPECT_EQ(hex(Bytes(buffer, end)), "016101620000100001");
}

TEST(DnsWire, AReadPastTheEndFailsTheReaderForGood) {
  const Bytes message = {0x01, 0x02, 0x81, 0x80, 0x00};
  Reader reader(message);
  EXPECT_EQ(reader.word(), 0x0102);
  EXPECT_EQ(reader.doubleWord(), 0U);  // three bytes left
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.byte(), 0);  // nothing more, though the bytes were there
  EXPECT_EQ(reader.left(), 0U);

  Reader rest(message, 2);
  const auto two = rest.take(2);
  EXPECT_EQ(hex(Bytes(two.begin(), two.end())), "8180");
  EXPECT_FALSE(rest.failed());
  const auto tail = rest.take(4);  // what is left, one byte
  EXPECT_EQ(tail.size(), 1U);
  EXPECT_TRUE(rest.failed());

  // A header cut inside its second word: the words the message holds, then zeros.
  Reader cut(std::span<const std::uint8_t>(message).first(3));
  const Header header = readHeader(cut);
  EXPECT_EQ(header.id, 0x0102);
  EXPECT_EQ(header.flags, 0);
  EXPECT_TRUE(cut.failed());
}

TEST(DnsWire, NamesAsWrittenInPlaceAndThroughPointers) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t start;
    bool plain;             // readPlainName reads it whole
    std::string plainName;  // what it read
    bool skips;             // skipName moves past it
    std::size_t end;        // where skipName leaves the reader
    NameEnd walk;
    std::string walked;  // the labels walkName visits, joined by "."
  };
  Bytes longName;
  std::string longText;
  for (int i = 0; i < 128; ++i) {
    longName.insert(longName.end(), {1, 'x'});
    longText += i == 0 ? "x" : ".x";
  }
  longName.push_back(0);
  const std::vector<Case> cases = {
      {"labels", {2, 'a', 'b', 1, 'c', 0}, 0, true, "ab.c", true, 6, NameEnd::complete, "ab.c"},
      {"a pointer back after a label",
       {1, 'a', 0, 1, 'b', 0xC0, 0},
       3,
       false,
       "b",
       true,
       7,
       NameEnd::complete,
       "b.a"},
      {"a pointer to itself", {0xC0, 0}, 0, false, "", true, 2, NameEnd::malformed, ""},
      {"a forward pointer",
       {0xC0, 2, 1, 'a', 0},
       0,
       false,
       "",
       true,
       2,
       NameEnd::forwardPointer,
       ""},
      {"a label running past the end",
       {3, 'a', 'b'},
       0,
       false,
       "",
       false,
       3,
       NameEnd::malformed,
       ""},
      {"a reserved label type", {0x40, 'a', 0}, 0, false, "", false, 3, NameEnd::malformed, ""},
      {"a name of 257 bytes", longName, 0, true, longText, false, longName.size(),
       NameEnd::malformed, ""},
      {"no root label before the end", {1, 'a'}, 0, false, "a", false, 2, NameEnd::complete, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader plain(c.message, c.start);
    std::string name;
    EXPECT_EQ(readPlainName(plain, name), c.plain);
    EXPECT_EQ(name, c.plainName);

    Reader inPlace(c.message, c.start);
    EXPECT_EQ(skipName(inPlace), c.skips);
    EXPECT_EQ(inPlace.at(), c.end);

    std::string walked;
    EXPECT_EQ(walkName(c.message, c.start,
                       [&](std::span<const std::uint8_t> label) {
                         if (!walked.empty()) walked += '.';
                         walked.append(label.begin(), label.end());
                       }),
              c.walk);
    if (c.walk == NameEnd::complete) {
      EXPECT_EQ(walked, c.walked);
    }
  }
}

}  // namespace
}  // namespace vesk::probe::dns
