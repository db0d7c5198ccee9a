// What the monitoring schemas' tests share: byte examples as tables, checked in the class
// binding and by the pure-Python runtime, and the outside readers run on the schema files.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.h"

namespace vesk_dem_schema_test {

// "08 AC 02" as bytes, and bytes as that text.
std::string hex(const std::string& text);
std::string to_hex(const std::string& bytes);

// One byte example: the message as stated, the bytes that encode it, and what a parse of those
// bytes gives. Written bytes differ from the input where the input is not in the form the
// binding writes (packed numbers, unknown data before known fields, a member that occurs twice).
struct WireCase {
  std::string what;
  std::shared_ptr<const google::protobuf::Message> message;
  std::string wire;
  std::string written;
  bool initialized = true;  // the checked parse accepts the input
  bool utf8 = true;         // text fields hold UTF-8 (the Python runtime refuses anything else)
  std::function<void(const google::protobuf::Message&)> check;  // further checks on the parse

  WireCase& writes(const std::string& hex_bytes) {
    written = hex(hex_bytes);
    return *this;
  }
  WireCase& uninitialized() {
    initialized = false;
    return *this;
  }
  WireCase& not_utf8() {
    utf8 = false;
    return *this;
  }
};

// A case for a message of type M: fill sets the stated fields, check (called with the parsed
// M) states what an unset field reads.
template <class M, class Fill, class Check = std::nullptr_t>
WireCase wire_case(std::string what, Fill fill, const std::string& hex_bytes,
                   Check check = nullptr) {
  auto message = std::make_shared<M>();
  fill(*message);
  WireCase c;
  c.what = std::move(what);
  c.message = message;
  c.wire = c.written = hex(hex_bytes);
  if constexpr (!std::is_null_pointer_v<Check>) {
    c.check = [check](const google::protobuf::Message& parsed) {
      check(static_cast<const M&>(parsed));
    };
  }
  return c;
}

// Every case of a table: the stated message serialises to the written bytes and reports the
// stated initialisation; the partial parse of the input gives the stated message (presence,
// values and unknown fields alike) and writes the written bytes; the checked parse succeeds only
// for an initialised message. Then the pure-Python runtime reads each input and must write the
// same bytes.
void check_wire_table(const std::vector<WireCase>& table);

// Parses bytes with the pure-Python protobuf runtime into m, a message of the type (full name),
// then runs program; returns its exit status and output.
int python_read(const std::string& type, const std::string& bytes, const std::string& program,
                std::string* output);

// protoc --encode of a message's text form as the message type (full name) of a schema under
// proto/ (named by its import path): the bytes protoc writes for it.
std::string protoc_encode(const std::string& type, const std::string& schema,
                          const std::string& text);

// The numbers of the top-level fields of a serialised message, in wire order.
std::vector<int> wire_field_numbers(const std::string& bytes);

}  // namespace vesk_dem_schema_test
