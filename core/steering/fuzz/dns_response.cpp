// The DNS reader on any datagram a server (or anyone who can reach the socket) may send: it must
// end, stay inside the message, and hand out only positions inside it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "vesk-dns-codec.h"
#include "vesk-errors.h"

namespace {

void check_inside(const uint8_t* begin, size_t size, const void* at, size_t length) {
  const auto* p = static_cast<const uint8_t*>(at);
  if (length == 0) return;
  if (p < begin || p + length > begin + size) abort();
}

// A CNAME's labels lie inside the message and add up to its encoded length.
void check_cname(const uint8_t* begin, size_t size, const dns_parsed_rr& answer) {
  if (answer.cname.count < 1 || answer.cname.count > DNS_MAX_CNAME_LABELS) abort();
  int encoded = 0;
  for (int j = 0; j < answer.cname.count; ++j) {
    check_inside(begin, size, answer.cname.labels[j].text, answer.cname.labels[j].length);
    encoded += answer.cname.labels[j].length + 1;
  }
  if (encoded != answer.cname.encoded_length || encoded >= int(DNS_MAX_NAME_LENGTH)) abort();
}

// The response reader: at most its room of answers, each inside the message.
void check_response(const uint8_t* begin, size_t size) {
  dns_parsed_rr answers[DNS_MAX_ANSWERS];
  int count = -1;
  int rc = parse_dns_response(begin, size, answers, &count);
  if (rc != 0 && rc != -ERR_UNKNOWN) abort();
  if (rc == 0 && (count < 0 || count > DNS_MAX_ANSWERS)) abort();
  for (int i = 0; rc == 0 && i < count; ++i) {
    const dns_parsed_rr& answer = answers[i];
    if (answer.type == DNS_TYPE_TXT) check_inside(begin, size, answer.txt.text, answer.txt.length);
    if (answer.type == DNS_TYPE_CNAME) check_cname(begin, size, answer);
  }
}

// The entry reader on its own, with little room, and each entry decoded as the engine would.
void check_entries(const uint8_t* begin, size_t size) {
  dns_question question{};
  dns_rr_entry entries[4];
  int found = dns_parse_incoming_answer(begin, begin + size, &question, entries, 4);
  if (found < 0 || found > 4) abort();
  for (int i = 0; i < found; ++i) {
    check_inside(begin, size, entries[i].rdata, entries[i].rdata_length);
    dns_parsed_rr answer;
    dns_parse_rr(begin, &entries[i], begin + size, &answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read one byte past the datagram is caught.
  std::vector<uint8_t> message(data, data + size);
  const uint8_t* begin = message.data();
  check_response(begin, size);
  check_entries(begin, size);

  // Whether the datagram answers a query the engine could have sent.
  uint8_t query[64];
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  uint8_t* end = dns_write_query(query, sizeof(query), "pop.example.test", id, DNS_TYPE_A, true);
  dns_response_matches_query(begin, size, query, static_cast<size_t>(end - query));
  return 0;
}
