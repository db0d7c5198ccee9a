// Enumeration fields of received protobuf-c messages. protobuf-c stores such a field as the
// 32-bit number the peer sent, declared or not, while the C++ type of the field holds only the
// numbers from 0 to INT_MAX (the range of its members): loading a negative number through that
// type is undefined. Every reader of a received enumeration field takes it as an int with
// wire_enum and classifies the number.
#pragma once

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
