// The DNS codec's readers on any datagram a server (or anyone who can reach the socket) may
// send: every read must end, stay inside the message, and hand out only what lies in it.
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "DnsWire.h"
#include "fuzz_support.h"

namespace {

using vesk::probe::dns::Reader;

void checkInside(std::span<const uint8_t> message, std::span<const uint8_t> part) {
  if (part.empty()) return;
  if (part.data() < message.data() || part.data() + part.size() > message.data() + message.size())
    abort();
}

// The question and the answers' owner names in place, each also walked with its pointers, as
// PoP discovery reads them.
void readInPlace(std::span<const uint8_t> message, std::uint16_t answers) {
  namespace dns = vesk::probe::dns;
  Reader reader(message, dns::kHeaderSize);
  for (int i = 0; i <= answers && !reader.failed(); ++i) {
    const size_t start = reader.at();
    size_t walked = 0;
    const dns::NameEnd end = dns::walkName(message, start, [&](std::span<const uint8_t> label) {
      checkInside(message, label);
      walked += label.size() + 1;
    });
    if (end == dns::NameEnd::complete && walked + 1 > dns::kMaxWireName) abort();
    if (!dns::skipName(reader)) break;
    if (reader.at() <= start || reader.at() > message.size()) abort();
    if (i == 0) {
      reader.take(4);
    } else {
      reader.take(8);
      checkInside(message, reader.take(reader.word()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = vesk::probe::dns;
  // An exact copy, so that a read one byte past the datagram is caught.
  const std::vector<uint8_t> copy(data, data + size);
  const std::span<const uint8_t> message(copy);

  Reader header(message);
  const dns::Header read = dns::readHeader(header);
  if (header.failed() != (size < dns::kHeaderSize)) abort();

  // The echoed question as the monitoring probe reads it: no pointer followed.
  Reader plain(message, dns::kHeaderSize);
  std::string name;
  dns::readPlainName(plain, name);
  if (name.size() + dns::kHeaderSize > size && !name.empty()) abort();
  plain.word();
  plain.word();
  plain.doubleWord();
  checkInside(message, plain.take(plain.word()));

  readInPlace(message, read.answers);

  // Whether the datagram answers a query the codec wrote.
  std::vector<uint8_t> query;
  dns::writeHeader(dns::Header{read.id, dns::kFlagRecursionDesired, 1, 0, 0, 0},
                   std::back_inserter(query));
  dns::writeQuestion("pop.example.test", dns::kTypeA, dns::kClassIn, std::back_inserter(query));
  dns::answersQuery(message, query);
  return 0;
}
