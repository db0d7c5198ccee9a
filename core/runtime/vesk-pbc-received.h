// Rules for reading messages that protobuf-c unpacked from outside bytes. protobuf-c takes
// more than other protobuf readers do, and what it takes must be read with care:
// - an enumeration field holds the 32-bit number the peer sent, declared or not, while the C++
//   type of the field holds only the numbers from 0 to INT_MAX (the range of its members), so
//   loading a negative number through that type is undefined: read the field with wire_enum and
//   classify the number;
// - a field numbered 0 is kept as an unknown field when its tag was written in more than one
//   byte, and packed again in one byte, which no reader accepts (protobuf-c included): a message
//   whose bytes are packed again must be refused when pbc_holds_field_zero.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename E>
int wire_enum(const E& field) {
  static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int32_t), "a protobuf-c enum field");
  int32_t value;
  std::memcpy(&value, &field, sizeof(value));
  return value;
}

// Whether the message, or any message below it, kept a field numbered 0.
bool pbc_holds_field_zero(const ProtobufCMessage* message);
