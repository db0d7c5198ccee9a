#include "vesk-dns-codec.h"

#include <arpa/inet.h>

#include <cstring>
#include <span>

#include "DnsWire.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace {

namespace wire = vesk::probe::dns;

// A name in an answer's data, with compression, through the codec's bounded walk; the labels
// past the first DNS_MAX_CNAME_LABELS are walked over but not kept.
bool decode_name(const uint8_t* message, size_t total, size_t pos, dns_parsed_rr* out) {
  const wire::NameEnd end = wire::walkName(
      std::span<const uint8_t>(message, total), pos, [out](std::span<const uint8_t> label) {
        if (out->cname.count >= DNS_MAX_CNAME_LABELS) return;
        dns_label& kept = out->cname.labels[out->cname.count++];
        kept.text = reinterpret_cast<const char*>(label.data());
        kept.length = static_cast<uint8_t>(label.size());
        out->cname.encoded_length += static_cast<int>(label.size()) + 1;
      });
  if (end == wire::NameEnd::forwardPointer) {
    VLOG_W(&ld_dns,
           "Invalid DNS pointer reference (forward reference)!!! This is prone to loops. "
           "What's the name for that dns query?");
  }
  return end == wire::NameEnd::complete;
}

}  // namespace

uint8_t* dns_write_query(uint8_t* buffer, size_t size, const char* name, uint16_t id, uint16_t type,
                         bool recursion_desired) {
  if (size < strlen(name) + 22) return nullptr;
  const wire::Header header{
      id, recursion_desired ? wire::kFlagRecursionDesired : uint16_t{0}, 1, 0, 0, 0};
  return wire::writeQuestion(name, type, DNS_CLASS_IN, wire::writeHeader(header, buffer));
}

int dns_parse_incoming_answer(const uint8_t* message, const uint8_t* end, dns_question* question,
                              dns_rr_entry* entries, int capacity) {
  if (message == nullptr || end < message) return 0;
  size_t total = static_cast<size_t>(end - message);
  if (total < DNS_HEADER_SIZE) return 0;
  wire::Reader reader(std::span<const uint8_t>(message, total));
  const wire::Header header = wire::readHeader(reader);
  if (header.questions == 0) {
    VLOG_V(&ld_dns, "dns header question count is zero!");
    return 0;
  }
  if (!wire::skipName(reader) || reader.left() < 4) return 0;
  question->name = message + DNS_HEADER_SIZE;
  question->qtype = reader.word();
  question->qclass = reader.word();

  for (int i = 0; i < header.answers; ++i) {
    if (i == capacity) {
      VLOG_W(&ld_dns, "Got more answers than memory allocated");
      return capacity;
    }
    size_t name_pos = reader.at();
    if (!wire::skipName(reader) || reader.left() < 10) return 0;
    dns_rr_entry& entry = entries[i];
    entry.name = message + name_pos;
    entry.type = reader.word();
    entry.rclass = reader.word();
    entry.ttl = reader.doubleWord();
    entry.rdata_length = reader.word();
    if (entry.rdata_length > reader.left()) {
      VLOG_W(&ld_dns, "dns_read_rr: rdata_length %u exceeds remaining buffer (%td bytes)",
             entry.rdata_length, static_cast<ptrdiff_t>(reader.left()));
      return 0;
    }
    entry.rdata = message + reader.at();
    reader.take(entry.rdata_length);
  }
  return header.answers;
}

int dns_parse_rr(const uint8_t* message, const dns_rr_entry* entry, const uint8_t* end,
                 dns_parsed_rr* out) {
  if (entry->rdata == nullptr || entry->rdata < message || entry->rdata > end ||
      entry->rdata_length > end - entry->rdata) {
    VLOG_W(&ld_dns, "dns_parse_rr: rdata pointer out of bounds");
    return 0;
  }
  memset(out, 0, sizeof(*out));
  out->type = entry->type;
  const uint8_t* rdata = entry->rdata;
  uint16_t length = entry->rdata_length;
  if (entry->rclass == DNS_CLASS_IN) {
    if (entry->type == DNS_TYPE_A && length == 4) {
      memcpy(out->ipv4, rdata, 4);
      return 1;
    }
    if (entry->type == DNS_TYPE_AAAA && length == 16) {
      memcpy(out->ipv6, rdata, 16);
      return 1;
    }
    if (entry->type == DNS_TYPE_CNAME) {
      size_t total = static_cast<size_t>(end - message);
      if (decode_name(message, total, static_cast<size_t>(rdata - message), out) &&
          out->cname.count > 0) {
        return 1;
      }
      VLOG_W(&ld_dns, "Bad DNS name.");
      return 0;
    }
    if (entry->type == DNS_TYPE_TXT) {
      if (length == 0) {
        VLOG_W(&ld_dns, "dns_parse_rr: TXT record rdata_length too short: %u", length);
        return 0;
      }
      size_t text_length = rdata[0];
      if (text_length > length - 1u) {
        VLOG_W(&ld_dns, "dns_parse_rr: TXT len %llu exceeds rdata_length %u",
               static_cast<unsigned long long>(text_length), length);
        return 0;
      }
      out->txt.text = reinterpret_cast<const char*>(rdata + 1);
      out->txt.length = text_length;
      return 1;
    }
  }
  VLOG_W(&ld_dns,
         "Ignoring DNS result type %d class %d length %d - the type/class currently not "
         "supported",
         entry->type, entry->rclass, length);
  return 0;
}

int parse_dns_response(const uint8_t* message, size_t length, dns_parsed_rr* answers, int* count) {
  *count = 0;
  if (length >= 4 && (message[3] & 0x0F) != 0) {
    VLOG_W(&ld_dns_clnt, "No data");
    return -ERR_UNKNOWN;
  }
  dns_question question{};
  dns_rr_entry entries[DNS_MAX_ANSWERS];
  const uint8_t* end = message + length;
  int found = dns_parse_incoming_answer(message, end, &question, entries, DNS_MAX_ANSWERS);
  VLOG_V(&ld_dns_clnt, "[DNS STEP 2] found %d answers", found);
  for (int i = 0; i < found; ++i) {
    dns_parsed_rr& answer = answers[i];
    if (dns_parse_rr(message, &entries[i], end, &answer) == 0) {
      VLOG_W(&ld_dns_clnt, "Failed to parse resource record");
      return -ERR_UNKNOWN;
    }
    char text[INET6_ADDRSTRLEN];
    switch (answer.type) {
      case DNS_TYPE_A: {
        uint32_t ip;
        memcpy(&ip, answer.ipv4, 4);
        VLOG_V(&ld_dns_clnt, "type A: ip=%08x --> %s", ip,
               inet_ntop(AF_INET, answer.ipv4, text, sizeof(text)));
        break;
      }
      case DNS_TYPE_AAAA:
        VLOG_V(&ld_dns_clnt, "type AAAA: ip=%s",
               inet_ntop(AF_INET6, answer.ipv6, text, sizeof(text)));
        break;
      case DNS_TYPE_CNAME:
        VLOG_V(&ld_dns_clnt, "type CNAME: (%d parts)", answer.cname.count);
        break;
      default:
        VLOG_V(&ld_dns_clnt, "type TXT: text=[%.*s]", static_cast<int>(answer.txt.length),
               answer.txt.text);
        break;
    }
  }
  *count = found;
  return 0;
}

bool dns_response_matches_query(const uint8_t* response, size_t response_length,
                                const uint8_t* query, size_t query_length) {
  return wire::answersQuery(std::span<const uint8_t>(response, response_length),
                            std::span<const uint8_t>(query, query_length));
}
