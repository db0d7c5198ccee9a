// The DNS message codec: queries byte for byte (and as tshark's DNS dissector reads them),
// names it refuses, replies read as the probe reads them, and the text forms of its trace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "DNSMessage.h"
#include "scripted_dns_responder.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

std::string bytesOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

DNSMessage query(std::uint16_t id, const std::string& name) {
  return DNSMessage{DNSHeader{id, kDnsRecursionDesired, 1, 0, 0, 0}, DNSQuestion{name, 1, 1}};
}

std::string written(const DNSMessage& message, bool* ok = nullptr) {
  std::ostringstream out;
  writeMessage(out, message);
  if (ok != nullptr) *ok = static_cast<bool>(out);
  return out.str();
}

TEST(DnsCodec, WritesQueriesByteForByte) {
  const std::string header = "010201000001000000000000";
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
    bool ok = false;
    EXPECT_EQ(vesk::test::to_hex(written(query(258, c.name), &ok)),
              header + c.encoded + "00010001");
    EXPECT_TRUE(ok);
  }
  // A record body writes the header only.
  EXPECT_EQ(
      vesk::test::to_hex(written(DNSMessage{DNSHeader{258, 0, 0, 0, 0, 0}, DNSResourceRecord{}})),
      "010200000000000000000000");
}

TEST(DnsCodec, RefusesNamesDnsCannotCarry) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253U);
  EXPECT_EQ(dnsNameError(label63 + ".c"), std::nullopt);
  EXPECT_EQ(dnsNameError(name253), std::nullopt);
  EXPECT_EQ(dnsNameError(name253 + "."), std::nullopt);
  EXPECT_EQ(dnsNameError(std::string(64, 'a') + ".c"), "a label of 64 bytes is longer than 63");
  EXPECT_EQ(dnsNameError("c." + std::string(300, 'a')), "a label of 300 bytes is longer than 63");
  EXPECT_EQ(dnsNameError(name253 + "b"), "a name of 254 bytes is longer than 253");

  std::ostringstream out;
  writeQuestion(out, DNSQuestion{std::string(300, 'a'), 1, 1});
  EXPECT_TRUE(out.fail());
  EXPECT_EQ(out.str(), "");
}

TEST(DnsCodec, NamesCompareWithoutCase) {
  EXPECT_TRUE(sameDnsName("WWW.Example.test", "www.example.TEST"));
  EXPECT_FALSE(sameDnsName("www.example.test", "www.example.tes"));
  EXPECT_FALSE(sameDnsName("a-b", "a\rb"));  // only letters fold
  EXPECT_EQ(withoutFinalDot("ab.c."), "ab.c");
  EXPECT_EQ(withoutFinalDot("ab.c"), "ab.c");
}

TEST(DnsCodec, TextForms) {
  EXPECT_EQ(fmt::format("{}", query(258, "ab.c")),
            "id: 258 flags: 256 questionCount: 1 answerCount: 0 authorityCount: 0 "
            "additionalCount: 0 variant(QNAME: ab.c QCLASS: 1 QTYPE: 1)");
  DNSResourceRecord record{"ab.c", 1, 1, 3221028865U, 1, {0xc0}};
  EXPECT_EQ(fmt::format("{}", record), "NAME: ab.c TYPE: 1 CLASS: 1 TTL: 3221028865 RDLENGTH: 1");
}

// tshark's DNS dissector reads the query, carried in a UDP datagram to port 53, as one
// well-formed A question.
TEST(DnsCodec, TsharkReadsAWellFormedQuery) {
  vesk::test::TempDir dir;
  std::string dump = "0000";
  for (unsigned char c : written(query(258, "ab.c"))) dump += fmt::format(" {:02x}", c);
  vesk::test::write_file(dir.file("query.txt"), dump + "\n");
  std::string out;
  ASSERT_EQ(
      vesk::test::run_command(
          "text2pcap -q -u 40000,53 " + dir.file("query.txt") + " " + dir.file("query.pcap"), &out),
      0)
      << out;
  ASSERT_EQ(vesk::test::run_command(
                "tshark -n -r " + dir.file("query.pcap") +
                    " -T fields -e dns.id -e dns.flags.response -e dns.flags.recdesired "
                    "-e dns.count.queries -e dns.count.answers -e dns.qry.name -e dns.qry.type "
                    "-e dns.qry.class -e _ws.malformed -e _ws.expert 2>/dev/null",
                &out),
            0)
      << out;
  EXPECT_EQ(out.substr(out.find("0x")), "0x0102\t0\t1\t1\t0\tab.c\t1\t0x0001\t\t\n");
}

DNSMessage readInto(const std::string& bytes, bool& echoedQuestion, bool& streamGood) {
  DNSMessage message;  // the body starts as the default question, as the probe's does
  std::istringstream in(bytes);
  echoedQuestion = readMessage(in, message);
  streamGood = static_cast<bool>(in);
  return message;
}

TEST(DnsCodec, ReadsAReplyAsItsEchoedQuestion) {
  // A reply as a DNS server writes it (the tests' own builder): the question, then an answer
  // whose owner is a pointer to it.
  vesk::test::DnsQuery asked;
  const std::string wire = written(query(258, "ab.c"));
  asked.bytes.assign(wire.begin(), wire.end());
  asked.id = 258;
  asked.name = "ab.c";
  asked.type = 1;
  const std::string reply = bytesOf(vesk::test::DnsMessage::answer_to(asked).a("10.1.0.2").bytes());

  bool echoed = false;
  bool good = false;
  const DNSMessage message = readInto(reply, echoed, good);
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(good);
  EXPECT_EQ(message.header.id, 258);
  EXPECT_EQ(message.header.answerCount, 1);
  ASSERT_EQ(message.body.index(), 1U);
  const auto& record = std::get<DNSResourceRecord>(message.body);
  EXPECT_EQ(record.NAME, "ab.c");
  EXPECT_EQ(record.TYPE, 1);
  EXPECT_EQ(record.CLASS, 1);
  // TTL and RDLENGTH are the answer's owner pointer, type and class.
  EXPECT_EQ(record.TTL, 0xc00c0001U);
  EXPECT_EQ(record.RDLENGTH, 1);
  EXPECT_EQ(record.RDATA, std::vector<std::uint8_t>{0});
}

TEST(DnsCodec, ShortAndOddReplies) {
  const std::string replyHeader =
      std::string("\x01\x02\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  bool echoed = false;
  bool good = false;

  // Only a header, QR set: a record with nothing in it.
  DNSMessage message = readInto(replyHeader, echoed, good);
  EXPECT_FALSE(echoed);
  ASSERT_EQ(message.body.index(), 1U);
  EXPECT_EQ(std::get<1>(message.body).NAME, "");
  EXPECT_EQ(std::get<1>(message.body).TYPE, 0);
  EXPECT_EQ(std::get<1>(message.body).RDLENGTH, 0);

  // QR clear: the body stays the default question.
  message = readInto(std::string("\x01\x02\x01\x00", 4) + std::string(8, '\0'), echoed, good);
  EXPECT_TRUE(echoed);
  ASSERT_EQ(message.body.index(), 0U);
  EXPECT_EQ(std::get<0>(message.body).QNAME, "");

  // Cut inside the header: what was read, zeros after it.
  message = readInto(std::string("\x01\x02\x81", 3), echoed, good);
  EXPECT_FALSE(echoed);
  EXPECT_EQ(message.header.id, 258);
  EXPECT_EQ(message.header.flags, 0);

  // A name led by a compression pointer is read as a label of 192 bytes, and fails the read
  // when the datagram is shorter.
  message = readInto(replyHeader + "\xc0\x0c" + std::string(20, 'x'), echoed, good);
  EXPECT_FALSE(echoed);
  EXPECT_FALSE(good);
  message = readInto(replyHeader + "\xc0\x0c" + std::string(191, 'x') + std::string(5, '\0'),
                     echoed, good);
  EXPECT_TRUE(echoed);
  EXPECT_EQ(std::get<1>(message.body).NAME, "\x0c" + std::string(191, 'x'));

  // An RDLENGTH running past the datagram: the echoed question stands, RDATA holds what came.
  message = readInto(replyHeader +
                         std::string("\x02"
                                     "ab\x00\x00\x01\x00\x01",
                                     8) +
                         std::string("\x00\x00\x00\x3c\xff\xff"
                                     "abc",
                                     9),
                     echoed, good);
  EXPECT_TRUE(echoed);
  EXPECT_FALSE(good);
  EXPECT_EQ(std::get<1>(message.body).NAME, "ab");
  EXPECT_EQ(std::get<1>(message.body).RDLENGTH, 0xffff);
  EXPECT_EQ(std::get<1>(message.body).RDATA, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace vesk::dem
