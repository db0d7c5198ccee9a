#include "vesk-dns-codec.h"

#include <arpa/inet.h>

#include <cstring>

#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace {

// Every read below works on offsets into [message, end), checked before the byte is touched,
// so no pointer is ever formed past the end of the caller's buffer.
uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

uint32_t read_u32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void write_u16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

bool is_pointer(uint8_t b) { return (b & 0xC0) == 0xC0; }
// Length bytes 64 to 191 carry the label types RFC 1035 reserves; no reader here knows them.
bool is_reserved_label(uint8_t b) { return b >= 64 && !is_pointer(b); }

// Skips the name that starts at pos. Returns the offset just past it, or 0 (never a valid
// result, since a name follows the 12-byte header) when the name runs past the end, uses a
// reserved label type, or spells out more than a name may hold.
size_t skip_name(const uint8_t* message, size_t total, size_t pos) {
  size_t length = 0;
  while (pos < total) {
    uint8_t b = message[pos];
    if (is_pointer(b)) return pos + 2 <= total ? pos + 2 : 0;
    if (b == 0) return pos + 1;
    if (is_reserved_label(b)) return 0;
    length += b + 1u;
    if (length + 1 > DNS_MAX_NAME_LENGTH) return 0;
    pos += b + 1u;
  }
  return 0;
}

// A name in an answer's data, with compression. The pointer rules keep a chain of pointers
// short and pointing backwards; the length bound ends a walk that comes back to labels it has
// already been through (a pointer after labels starts a new chain, so the pointer rules alone
// would let such a name loop without end).
bool decode_name(const uint8_t* message, size_t total, size_t pos, dns_parsed_rr* out) {
  constexpr int kMaxPointersInARow = 4;
  int pointers_in_a_row = 0;
  size_t previous_offset = 0;
  size_t length = 0;
  while (pos < total) {
    uint8_t b = message[pos];
    if (is_pointer(b)) {
      if (pos + 1 >= total) return false;
      size_t offset = static_cast<size_t>(b & 0x3F) << 8 | message[pos + 1];
      bool forward = pointers_in_a_row == 0 ? offset > pos : offset > previous_offset;
      if (forward) {
        VLOG_W(&ld_dns,
               "Invalid DNS pointer reference (forward reference)!!! This is prone to loops. "
               "What's the name for that dns query?");
        return false;
      }
      if (++pointers_in_a_row > kMaxPointersInARow) return false;
      previous_offset = offset;
      pos = offset;
      continue;
    }
    pointers_in_a_row = 0;
    if (b == 0) return true;
    if (is_reserved_label(b) || pos + 1 + b > total) return false;
    length += b + 1u;
    if (length + 1 > DNS_MAX_NAME_LENGTH) return false;
    if (out->cname.count < DNS_MAX_CNAME_LABELS) {
      dns_label& label = out->cname.labels[out->cname.count++];
      label.text = reinterpret_cast<const char*>(message + pos + 1);
      label.length = b;
      out->cname.encoded_length += b + 1;
    }
    pos += 1u + b;
  }
  return true;
}

}  // namespace

uint8_t* dns_write_query(uint8_t* buffer, size_t size, const char* name, uint16_t id, uint16_t type,
                         bool recursion_desired) {
  size_t name_length = strlen(name);
  if (size < name_length + 22) return nullptr;
  memset(buffer, 0, DNS_HEADER_SIZE);
  write_u16(buffer, id);
  buffer[2] = recursion_desired ? 1 : 0;
  write_u16(buffer + 4, 1);

  uint8_t* out = buffer + DNS_HEADER_SIZE;
  if (name_length > 0) {
    uint8_t* length_byte = out++;
    for (const char* c = name; *c != '\0'; ++c) {
      if (*c == '.') {
        *length_byte = static_cast<uint8_t>(out - length_byte - 1);
        length_byte = out++;
      } else {
        *out++ = static_cast<uint8_t>(*c);
      }
    }
    *length_byte = static_cast<uint8_t>(out - length_byte - 1);
  }
  *out++ = 0;
  write_u16(out, type);
  write_u16(out + 2, DNS_CLASS_IN);
  return out + 4;
}

int dns_parse_incoming_answer(const uint8_t* message, const uint8_t* end, dns_question* question,
                              dns_rr_entry* entries, int capacity) {
  if (message == nullptr || end < message) return 0;
  size_t total = static_cast<size_t>(end - message);
  if (total < DNS_HEADER_SIZE) return 0;
  if (read_u16(message + 4) == 0) {
    VLOG_V(&ld_dns, "dns header question count is zero!");
    return 0;
  }
  size_t pos = skip_name(message, total, DNS_HEADER_SIZE);
  if (pos == 0 || total - pos < 4) return 0;
  question->name = message + DNS_HEADER_SIZE;
  question->qtype = read_u16(message + pos);
  question->qclass = read_u16(message + pos + 2);
  pos += 4;

  int answers = read_u16(message + 6);
  for (int i = 0; i < answers; ++i) {
    if (i == capacity) {
      VLOG_W(&ld_dns, "Got more answers than memory allocated");
      return capacity;
    }
    size_t name_pos = pos;
    pos = skip_name(message, total, pos);
    if (pos == 0 || total - pos < 10) return 0;
    dns_rr_entry& entry = entries[i];
    entry.name = message + name_pos;
    entry.type = read_u16(message + pos);
    entry.rclass = read_u16(message + pos + 2);
    entry.ttl = read_u32(message + pos + 4);
    entry.rdata_length = read_u16(message + pos + 8);
    pos += 10;
    if (entry.rdata_length > total - pos) {
      VLOG_W(&ld_dns, "dns_read_rr: rdata_length %u exceeds remaining buffer (%td bytes)",
             entry.rdata_length, static_cast<ptrdiff_t>(total - pos));
      return 0;
    }
    entry.rdata = message + pos;
    pos += entry.rdata_length;
  }
  return answers;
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
  if (response_length < DNS_HEADER_SIZE || query_length < DNS_HEADER_SIZE + 5) return false;
  bool is_response = (response[2] & 0x80) != 0;
  int opcode = (response[2] >> 3) & 0x0F;
  if (read_u16(response) != read_u16(query) || !is_response || opcode != 0 ||
      read_u16(response + 4) != 1) {
    return false;
  }
  // The question as the query wrote it: uncompressed labels, a zero byte, type and class.
  size_t question_length = query_length - DNS_HEADER_SIZE;
  if (response_length - DNS_HEADER_SIZE < question_length) return false;
  const uint8_t* theirs = response + DNS_HEADER_SIZE;
  const uint8_t* ours = query + DNS_HEADER_SIZE;
  size_t name_length = question_length - 4;
  size_t pos = 0;
  while (pos < name_length) {
    uint8_t label = ours[pos];
    if (theirs[pos] != label || pos + 1 + label > name_length) return false;
    for (size_t i = pos + 1; i <= pos + label; ++i) {
      auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
      if (lower(theirs[i]) != lower(ours[i])) return false;
    }
    if (label == 0) break;
    pos += 1u + label;
  }
  return memcmp(theirs + name_length, ours + name_length, 4) == 0;
}
