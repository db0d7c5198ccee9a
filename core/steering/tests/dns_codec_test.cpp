#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scripted_dns_responder.h"
#include "test_support.h"
#include "vesk-dns-codec.h"
#include "vesk-errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::LogCapture;

DnsQuery query_for(const std::string& name, uint16_t type, uint16_t id = 0x4242) {
  uint8_t buffer[512];
  uint8_t* end = dns_write_query(buffer, sizeof(buffer), name.c_str(), id, type, true);
  DnsQuery query;
  query.bytes.assign(buffer, end);
  query.id = id;
  query.name = name;
  query.type = type;
  return query;
}

struct Parsed {
  int rc = 0;
  int count = 0;
  std::vector<dns_parsed_rr> answers = std::vector<dns_parsed_rr>(DNS_MAX_ANSWERS);
};

Parsed parse(const Bytes& message) {
  Parsed parsed;
  parsed.rc =
      parse_dns_response(message.data(), message.size(), parsed.answers.data(), &parsed.count);
  return parsed;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header with the given counts and flags 0x8180 (a response, RD, RA, no error).
Bytes header(uint16_t questions, uint16_t answers, uint8_t rcode = 0) {
  return Bytes{0x12, 0x34,
               0x81, static_cast<uint8_t>(0x80 | rcode),
               0,    static_cast<uint8_t>(questions),
               0,    static_cast<uint8_t>(answers),
               0,    0,
               0,    0};
}

const Bytes kQuestion = {3, 'p', 'o', 'p', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
const Bytes kAnswerA = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};

std::string label_text(const dns_label& label) { return std::string(label.text, label.length); }

TEST(DnsCodec, QueryHasTheStandardLayoutAndItsBufferIsChecked) {
  uint8_t buffer[64];
  uint8_t* end = dns_write_query(buffer, 25, "a.b", 7, DNS_TYPE_TXT, true);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(Bytes(buffer, end),
            (Bytes{0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 16, 0, 1}));
  EXPECT_EQ(dns_write_query(buffer, 24, "a.b", 7, DNS_TYPE_TXT, true), nullptr);

  end = dns_write_query(buffer, sizeof(buffer), "pop.test", 0xBEEF, DNS_TYPE_A, false);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(Bytes(buffer, end), cat(Bytes{0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion));
}

TEST(DnsCodec, AnswersOfEachKindAreDecodedInPlace) {
  DnsQuery query = query_for("pop.test", DNS_TYPE_A);
  Bytes message = DnsMessage::answer_to(query)
                      .cname("edge.pop.test")
                      .a("10.1.2.3", "edge.pop.test")
                      .aaaa("fd00::53")
                      .txt("status=ok")
                      .txt("")
                      .bytes();
  Parsed parsed = parse(message);
  ASSERT_EQ(parsed.rc, 0);
  ASSERT_EQ(parsed.count, 5);

  const dns_parsed_rr& cname = parsed.answers[0];
  EXPECT_EQ(cname.type, DNS_TYPE_CNAME);
  ASSERT_EQ(cname.cname.count, 3);
  EXPECT_EQ(label_text(cname.cname.labels[0]), "edge");
  EXPECT_EQ(label_text(cname.cname.labels[2]), "test");
  EXPECT_EQ(cname.cname.encoded_length, 14);

  EXPECT_EQ(parsed.answers[1].type, DNS_TYPE_A);
  EXPECT_EQ(Bytes(parsed.answers[1].ipv4, parsed.answers[1].ipv4 + 4), (Bytes{10, 1, 2, 3}));

  in6_addr expected{};
  inet_pton(AF_INET6, "fd00::53", &expected);
  EXPECT_EQ(parsed.answers[2].type, DNS_TYPE_AAAA);
  EXPECT_EQ(memcmp(parsed.answers[2].ipv6, &expected, 16), 0);

  EXPECT_EQ(std::string(parsed.answers[3].txt.text, parsed.answers[3].txt.length), "status=ok");
  // The text points into the message: nothing was copied.
  EXPECT_GE(reinterpret_cast<const uint8_t*>(parsed.answers[3].txt.text), message.data());
  EXPECT_LT(reinterpret_cast<const uint8_t*>(parsed.answers[3].txt.text),
            message.data() + message.size());
  EXPECT_EQ(parsed.answers[4].txt.length, 0u);
}

// Structurally broken messages are refused whole: the caller sees a response without answers.
TEST(DnsCodec, MalformedMessagesYieldNoAnswers) {
  Bytes long_name;
  for (int i = 0; i < 130; ++i) long_name.insert(long_name.end(), {1, 'x'});
  long_name.push_back(0);
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"no question", cat(header(0, 1), kAnswerA)},
      {"shorter than a header", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1}},
      {"question name runs past the end", cat(header(1, 1), Bytes{3, 'p', 'o'})},
      {"question without its type and class", cat(header(1, 0), Bytes{3, 'p', 'o', 'p', 0, 0, 1})},
      {"reserved label type", cat(header(1, 1), Bytes{0x40, 'p', 0, 0, 1, 0, 1})},
      {"question name longer than 255 bytes", cat(cat(header(1, 0), long_name), {0, 1, 0, 1})},
      {"no answers", cat(header(1, 0), kQuestion)},
      {"answer cut inside its fixed fields",
       cat(cat(header(1, 1), kQuestion), Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0})},
      {"owner pointer cut in half", cat(cat(header(1, 1), kQuestion), Bytes{0xC0})},
      // The first answer is sound; the second claims 10 bytes of data with 6 left.
      {"rdata longer than the message",
       cat(cat(cat(header(1, 2), kQuestion), kAnswerA),
           Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 10, 1, 2, 3, 4, 5, 6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed parsed = parse(c.message);
    EXPECT_EQ(parsed.rc, 0);
    EXPECT_EQ(parsed.count, 0);
  }
}

TEST(DnsCodec, ErrorCodesAndUndecodableAnswersFailTheResponse) {
  Bytes base = cat(header(1, 1), kQuestion);
  auto answer = [&](uint16_t type, uint16_t rclass, const Bytes& rdata) {
    Bytes record = {0xC0,
                    0x0C,
                    static_cast<uint8_t>(type >> 8),
                    static_cast<uint8_t>(type),
                    static_cast<uint8_t>(rclass >> 8),
                    static_cast<uint8_t>(rclass),
                    0,
                    0,
                    0,
                    60,
                    static_cast<uint8_t>(rdata.size() >> 8),
                    static_cast<uint8_t>(rdata.size())};
    return cat(cat(base, record), rdata);
  };
  struct Case {
    const char* what;
    Bytes message;
    const char* log;
  } cases[] = {
      {"NXDOMAIN", cat(cat(header(1, 1, 3), kQuestion), kAnswerA), "No data"},
      {"TXT length byte past its data", answer(16, 1, {6, 'h', 'e', 'l', 'l', 'o'}),
       "TXT len 6 exceeds rdata_length 6"},
      {"TXT without data", answer(16, 1, {}), "TXT record rdata_length too short"},
      {"unsupported type", answer(99, 1, {1, 2}), "Ignoring DNS result type 99"},
      {"A of five bytes", answer(1, 1, {1, 2, 3, 4, 5}), "Ignoring DNS result type 1"},
      {"A outside class IN", answer(1, 3, {1, 2, 3, 4}), "Ignoring DNS result type 1 class 3"},
      {"CNAME whose label runs past the end", answer(5, 1, {9, 'a', 'b'}), "Bad DNS name."},
      {"CNAME with a reserved label type", answer(5, 1, {0x80, 'a', 0}), "Bad DNS name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Parsed parsed = parse(c.message);
    EXPECT_EQ(parsed.rc, -ERR_UNKNOWN);
    EXPECT_TRUE(log.contains(c.log));
  }
  // The first character-string is taken whole when it fits.
  Bytes hello_message = answer(16, 1, {5, 'h', 'e', 'l', 'l', 'o'});
  Parsed hello = parse(hello_message);
  ASSERT_EQ(hello.rc, 0);
  EXPECT_EQ(std::string(hello.answers[0].txt.text, hello.answers[0].txt.length), "hello");
}

TEST(DnsCodec, AnswersBeyondTheRoomGivenAreIgnored) {
  Bytes message = cat(header(1, 31), kQuestion);
  for (int i = 0; i < 31; ++i) message = cat(message, kAnswerA);
  LogCapture log;
  dns_question question{};
  dns_rr_entry entries[DNS_MAX_ANSWERS];
  EXPECT_EQ(dns_parse_incoming_answer(message.data(), message.data() + message.size(), &question,
                                      entries, DNS_MAX_ANSWERS),
            30);
  EXPECT_TRUE(log.contains("Got more answers than memory allocated"));
  EXPECT_EQ(question.qtype, DNS_TYPE_A);
  Parsed parsed = parse(message);
  EXPECT_EQ(parsed.rc, 0);
  EXPECT_EQ(parsed.count, 30);
}

// Names in answer data, decoded straight from a buffer laid out for each case.
struct NameCase {
  const char* what;
  Bytes buffer;
  size_t start;  // where the name begins
  bool decodes;
  int labels;
};

int decode_cname(const NameCase& c, dns_parsed_rr* out) {
  dns_rr_entry entry{};
  entry.type = DNS_TYPE_CNAME;
  entry.rclass = DNS_CLASS_IN;
  entry.rdata = c.buffer.data() + c.start;
  entry.rdata_length = static_cast<uint16_t>(c.buffer.size() - c.start);
  return dns_parse_rr(c.buffer.data(), &entry, c.buffer.data() + c.buffer.size(), out);
}

Bytes labels(int count, const Bytes& label = {1, 'x'}) {
  Bytes out;
  for (int i = 0; i < count; ++i) out = cat(out, label);
  return out;
}

TEST(DnsCodec, CompressedNamesAreBoundedInPointersAndLength) {
  // 0: "a"; then pointers at 3, 5, 7, 9 and 11, each to the one before.
  const Bytes chain = {1, 'a', 0, 0xC0, 0, 0xC0, 3, 0xC0, 5, 0xC0, 7, 0xC0, 9};
  NameCase cases[] = {
      {"four pointers in a row", chain, 9, true, 1},
      {"five pointers in a row", chain, 11, false, 0},
      {"pointer to itself", Bytes{0xC0, 0}, 0, false, 0},
      {"forward pointer", Bytes{0xC0, 2, 1, 'a', 0}, 0, false, 0},
      // 4 -> 0, where a pointer to 2 lies beyond the previous target.
      {"chain that turns forward", Bytes{0xC0, 2, 1, 'a', 0xC0, 0}, 4, false, 0},
      // A label and a pointer back to it: each pass starts a new chain.
      {"label and pointer looping", Bytes{1, 'x', 0xC0, 0}, 0, false, 0},
      {"name of 255 bytes", cat(labels(127), {0}), 0, true, DNS_MAX_CNAME_LABELS},
      {"name of 257 bytes", cat(labels(128), {0}), 0, false, 0},
      {"60 labels", cat(labels(60, {2, 'a', 'b'}), {0}), 0, true, DNS_MAX_CNAME_LABELS},
      {"name that reaches the end unterminated", Bytes{1, 'a', 1, 'b'}, 0, true, 2},
      {"empty name", Bytes{0}, 0, false, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    dns_parsed_rr out{};
    EXPECT_EQ(decode_cname(c, &out), c.decodes ? 1 : 0);
    if (c.decodes) {
      EXPECT_EQ(out.cname.count, c.labels);
    } else {
      EXPECT_TRUE(log.contains("Bad DNS name."));
    }
  }
  LogCapture log;
  dns_parsed_rr out{};
  decode_cname(cases[3], &out);
  EXPECT_TRUE(log.contains("Invalid DNS pointer reference (forward reference)"));
  decode_cname(cases[8], &out);
  EXPECT_EQ(out.cname.encoded_length, 150);
}

TEST(DnsCodec, OnlyTheAnswerToTheQueryMatchesIt) {
  DnsQuery query = query_for("Pop.Test", DNS_TYPE_TXT, 0x1001);
  Bytes answer = DnsMessage::answer_to(query).txt("ok").bytes();
  auto changed = [&](size_t at, uint8_t value) {
    Bytes copy = answer;
    copy[at] = value;
    return copy;
  };
  struct Case {
    const char* what;
    Bytes response;
    bool matches;
  } cases[] = {
      {"the answer", answer, true},
      {"the answer with the name in other case", changed(13, 'p'), true},
      {"another id", changed(1, 0x02), false},
      {"no QR bit", changed(2, 0x01), false},
      {"another opcode", changed(2, 0x80 | 2 << 3), false},
      {"two questions", changed(5, 2), false},
      {"another name", changed(14, 'a'), false},
      {"another type", changed(22, DNS_TYPE_A), false},
      {"another class", changed(24, 3), false},
      {"cut inside the question", Bytes(answer.begin(), answer.begin() + 20), false},
      {"just a header", Bytes(answer.begin(), answer.begin() + 12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dns_response_matches_query(c.response.data(), c.response.size(), query.bytes.data(),
                                         query.bytes.size()),
              c.matches);
  }
}

}  // namespace
