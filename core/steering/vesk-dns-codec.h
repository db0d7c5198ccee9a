// PoP discovery's DNS messages on the probe core's codec (core/probe, DnsWire.h): one standard
// query message out, and a reader for the answer section of a response (A, AAAA, CNAME and the
// first TXT string) with the texts it logs. The reader never allocates and never copies: every
// position and text it hands out points into the caller's message, which must outlive the
// results. It does not resolve, handle EDNS, or look at the authority and additional sections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DnsWire.h"

// The reader logs on the library's module "dns", the response parser on "dns_clnt".

constexpr uint16_t DNS_TYPE_A = vesk::probe::dns::kTypeA;
constexpr uint16_t DNS_TYPE_CNAME = vesk::probe::dns::kTypeCname;
constexpr uint16_t DNS_TYPE_TXT = vesk::probe::dns::kTypeTxt;
constexpr uint16_t DNS_TYPE_AAAA = vesk::probe::dns::kTypeAaaa;
constexpr uint16_t DNS_CLASS_IN = vesk::probe::dns::kClassIn;

constexpr size_t DNS_HEADER_SIZE = vesk::probe::dns::kHeaderSize;
constexpr int DNS_MAX_CNAME_LABELS = 50;
constexpr int DNS_MAX_ANSWERS = 30;
// RFC 1035: a name, as length bytes and labels up to its terminating zero, fits in 255 bytes.
constexpr size_t DNS_MAX_NAME_LENGTH = vesk::probe::dns::kMaxWireName;

struct dns_question {
  const uint8_t* name;  // the question name in the message
  uint16_t qtype;
  uint16_t qclass;
};

struct dns_rr_entry {
  const uint8_t* name;  // the owner name in the message
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  uint16_t rdata_length;
  const uint8_t* rdata;
};

struct dns_label {
  const char* text;
  uint8_t length;
};

struct dns_parsed_rr {
  uint32_t type;
  uint8_t ipv4[4];   // A: the address as received (network order)
  uint8_t ipv6[16];  // AAAA: the address as received
  struct {
    dns_label labels[DNS_MAX_CNAME_LABELS];
    int count;           // labels stored (at most DNS_MAX_CNAME_LABELS)
    int encoded_length;  // the sum of length + 1 over the stored labels
  } cname;
  struct {
    const char* text;  // the first character-string, not NUL-terminated
    size_t length;
  } txt;
};

// Writes a query for name (labels of 1 to 63 characters, no empty label: the caller's promise)
// with the given id and type, class IN, and the RD bit when asked. Returns the position just
// past the message, or null when the buffer is smaller than the name's length + 22.
uint8_t* dns_write_query(uint8_t* buffer, size_t size, const char* name, uint16_t id, uint16_t type,
                         bool recursion_desired);

// Reads the header, skips the question and locates up to capacity answers. Returns the number
// of entries filled; 0 when the message is malformed or has no answers.
int dns_parse_incoming_answer(const uint8_t* message, const uint8_t* end, dns_question* question,
                              dns_rr_entry* entries, int capacity);

// Decodes one answer located by dns_parse_incoming_answer. 1 when decoded, else 0.
int dns_parse_rr(const uint8_t* message, const dns_rr_entry* entry, const uint8_t* end,
                 dns_parsed_rr* out);

// The whole answer section into answers (room for DNS_MAX_ANSWERS). 0 with the count of
// answers read (0 for a malformed message), or -ERR_UNKNOWN for an error RCODE or an answer
// that cannot be decoded (any type but A, AAAA, CNAME and TXT among them).
int parse_dns_response(const uint8_t* message, size_t length, dns_parsed_rr* answers, int* count);

// True when response answers the query that dns_write_query wrote: same id, the QR bit set,
// opcode 0, one question, and that question equal to the query's (names compared without
// regard to ASCII case, type and class exactly). A datagram that fails this is not the
// answer, whatever it carries.
bool dns_response_matches_query(const uint8_t* response, size_t response_length,
                                const uint8_t* query, size_t query_length);
