/*
 * Turns message headers and protobuf-encoded commands into bytes and back. Reading goes from
 * parse_command through parse_fields, which cuts the text into fields, to find_field, which picks
 * one by number; a malformed field anywhere fails the whole parse. Writing goes from build_command
 * through Writer, whose chained calls append to one string, so fields leave in call order. Header
 * numbers and fixed-width values are little-endian.
 */
#include "pop-wire.h"

#include <time.h>

namespace pop {

int64_t clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Needs eight readable bytes at b; the length field is returned as it stands, for the caller to
// check.
Header parse_header(const uint8_t* b) {
  return {uint16_t(b[0] | b[1] << 8), uint16_t(b[2] | b[3] << 8),
          uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24};
}

void write_header(uint8_t* b, uint16_t type, uint16_t sequence, uint32_t length) {
  b[0] = uint8_t(type & 0xff);
  b[1] = uint8_t(type >> 8);
  b[2] = uint8_t(sequence & 0xff);
  b[3] = uint8_t(sequence >> 8);
  for (int i = 0; i < 4; i++) b[4 + i] = uint8_t((length >> (8 * i)) & 0xff);
}

// The length in the header counts the payload alone, without the eight header bytes.
std::string frame(uint16_t type, uint16_t sequence, const std::string& payload) {
  std::string m(kHeaderSize, '\0');
  write_header(reinterpret_cast<uint8_t*>(m.data()), type, sequence, uint32_t(payload.size()));
  return m + payload;
}

namespace {

// Each byte carries seven bits, lowest group first, and a set top bit announces another byte: AC
// 02 gives 0x2c + (2 << 7) = 300. On failure *out is untouched, though *pos may have moved.
bool read_varint(const std::string& s, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= s.size()) return false;
    uint8_t b = uint8_t(s[(*pos)++]);
    v |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  // Ten bytes, at shifts 0 to 63, all announced another one, which no 64-bit number needs.
  return false;
}

}  // namespace

namespace {

// A little-endian number of width bytes at *pos; false when the text ends first.
bool read_fixed(const std::string& s, size_t* pos, int width, uint64_t* out) {
  if (*pos + size_t(width) > s.size()) return false;
  // The bytes are ORed in, so *out must start at zero, as a new Field's value does.
  for (int i = 0; i < width; i++) *out |= uint64_t(uint8_t(s[*pos + size_t(i)])) << (8 * i);
  *pos += size_t(width);
  return true;
}

// The value of a field whose key was read, by its wire type; false for a value cut short or a
// wire type this reader does not know.
bool read_value(const std::string& s, size_t* pos, Field* f) {
  switch (f->wire_type) {
    case 0:
      return read_varint(s, pos, &f->value);
    case 1:
      return read_fixed(s, pos, 8, &f->value);
    case 5:
      return read_fixed(s, pos, 4, &f->value);
    case 2: {
      uint64_t len = 0;
      // Comparing with the bytes left, instead of adding len to *pos, keeps a huge length from
      // wrapping round.
      if (!read_varint(s, pos, &len) || len > s.size() - *pos) return false;
      f->bytes = s.substr(*pos, size_t(len));
      *pos += size_t(len);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<std::vector<Field>> parse_fields(const std::string& s) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (pos < s.size()) {
    uint64_t key = 0;
    if (!read_varint(s, &pos, &key)) return std::nullopt;
    // The low three bits are the wire type, the rest the field number: key 0x1d is field 3,
    // fixed32.
    Field f{uint32_t(key >> 3), int(key & 7)};
    if (f.number == 0 || !read_value(s, &pos, &f)) return std::nullopt;
    fields.push_back(std::move(f));
  }
  return fields;
}

// The last of repeated fields wins, as protobuf has it for singular ones. The result points into
// the vector and is valid only while that stays unchanged.
const Field* find_field(const std::vector<Field>& fields, uint32_t number) {
  const Field* last = nullptr;
  for (const Field& f : fields) {
    if (f.number == number) last = &f;
  }
  return last;
}

void Writer::raw_varint(uint64_t v) {
  while (v >= 0x80) {
    out_ += char((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out_ += char(v);
}

Writer& Writer::varint(uint32_t number, uint64_t value) {
  raw_varint(uint64_t(number) << 3);
  raw_varint(value);
  return *this;
}

Writer& Writer::fixed32(uint32_t number, uint32_t value) {
  raw_varint(uint64_t(number) << 3 | 5);
  for (int i = 0; i < 4; i++) out_ += char((value >> (8 * i)) & 0xff);
  return *this;
}

Writer& Writer::bytes(uint32_t number, const std::string& value) {
  raw_varint(uint64_t(number) << 3 | 2);
  raw_varint(value.size());
  out_ += value;
  return *this;
}

std::optional<Command> parse_command(const std::string& envelope) {
  auto fields = parse_fields(envelope);
  if (!fields) return std::nullopt;
  const Field* id = find_field(*fields, 1);
  const Field* type = find_field(*fields, 2);
  const Field* corr = find_field(*fields, 3);
  // Presence counts, not value: a type of 0 must be on the wire too. Writer does write zeros, so
  // build_command's output passes.
  if (!id || !type || !corr || corr->wire_type != 5) return std::nullopt;
  Command c;
  c.id = uint32_t(id->value);
  c.type = uint32_t(type->value);
  c.correlation_id = uint32_t(corr->value);
  if (const Field* p = find_field(*fields, 10)) c.payload = p->bytes;
  return c;
}

std::string build_command(const Command& c) {
  Writer w;
  w.varint(1, c.id).varint(2, c.type).fixed32(3, c.correlation_id);
  // An empty payload is still written, with length 0, so that it reads back as present and not as
  // missing.
  if (c.payload) w.bytes(10, *c.payload);
  return w.str();
}

}  // namespace pop
