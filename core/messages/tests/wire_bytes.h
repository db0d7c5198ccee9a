// Hand-written protobuf wire bytes for what no well-behaved writer produces: enumeration
// numbers outside the schema, a field numbered 0 in a tag of more than one byte.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::wire {

inline std::string varint(uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<char>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? (low | 0x80) : low));
  } while (value != 0);
  return out;
}

// A varint field; negative numbers take ten bytes, as int32 and enum fields send them.
inline std::string varint_field(uint32_t number, int64_t value) {
  return varint(uint64_t{number} << 3) + varint(static_cast<uint64_t>(value));
}

inline std::string bytes_field(uint32_t number, const std::string& bytes) {
  return varint(uint64_t{number} << 3 | 2) + varint(bytes.size()) + bytes;
}

inline std::string fixed32_field(uint32_t number, uint32_t value) {
  std::string out = varint(uint64_t{number} << 3 | 5);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

inline const uint8_t* data_of(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

}  // namespace vesk::wire
