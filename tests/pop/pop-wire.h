// The PoP's view of the wire: tunnel message headers and the few protobuf fields of the
// command envelope and its payloads, read and written field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pop {

constexpr int kHeaderSize = 8;
constexpr int kMaxMessage = 8192;
constexpr uint16_t kTypeCommand = 250;
constexpr uint16_t kTypeData = 254;

struct Header {
  uint16_t type;
  uint16_t sequence;
  uint32_t length;
};

Header parse_header(const uint8_t* bytes);
void write_header(uint8_t* bytes, uint16_t type, uint16_t sequence, uint32_t length);
std::string frame(uint16_t type, uint16_t sequence, const std::string& payload);

// One protobuf field as it appears on the wire.
struct Field {
  uint32_t number;
  int wire_type;       // 0 varint, 1 fixed64, 2 bytes, 5 fixed32
  uint64_t value = 0;  // varint and fixed values
  std::string bytes;   // length-delimited values
};

// Splits a message into its fields; nullopt for malformed input.
std::optional<std::vector<Field>> parse_fields(const std::string& message);
const Field* find_field(const std::vector<Field>& fields, uint32_t number);

class Writer {
 public:
  Writer& varint(uint32_t number, uint64_t value);
  Writer& fixed32(uint32_t number, uint32_t value);
  Writer& bytes(uint32_t number, const std::string& value);
  const std::string& str() const { return out_; }

 private:
  void raw_varint(uint64_t value);
  std::string out_;
};

struct Command {
  uint32_t id = 0;
  uint32_t type = 0;  // 0 request, 1 response
  uint32_t correlation_id = 0;
  std::optional<std::string> payload;
};

std::optional<Command> parse_command(const std::string& envelope);
std::string build_command(const Command& command);

// Milliseconds on the monotonic clock, for the PoP's own timers.
int64_t clock_ms();

}  // namespace pop
