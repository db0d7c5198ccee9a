/*
 * Walks an unpacked protobuf-c message depth first, guided by its descriptor, and stops at the
 * first message whose unknown fields include one numbered 0.
 */
#include "vesk-pbc-received.h"

bool pbc_holds_field_zero(const ProtobufCMessage* message) {
  for (unsigned i = 0; i < message->n_unknown_fields; ++i) {
    if (message->unknown_fields[i].tag == 0) return true;
  }
  const ProtobufCMessageDescriptor* d = message->descriptor;
  const auto* base = reinterpret_cast<const uint8_t*>(message);
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor& f = d->fields[i];
    if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      // For a repeated field, quantifier_offset locates the element count and offset locates the
      // pointer to the array. For a oneof member, quantifier_offset locates the group's case
      // number instead.
      const size_t count = *reinterpret_cast<const size_t*>(base + f.quantifier_offset);
      const auto* items = *reinterpret_cast<ProtobufCMessage* const* const*>(base + f.offset);
      for (size_t k = 0; k < count; ++k) {
        if (items[k] != nullptr && pbc_holds_field_zero(items[k])) return true;
      }
      continue;
    }
    // A oneof member's pointer is only meaningful while the group's case names it.
    if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) &&
        *reinterpret_cast<const uint32_t*>(base + f.quantifier_offset) != f.id) {
      continue;
    }
    const auto* sub = *reinterpret_cast<const ProtobufCMessage* const*>(base + f.offset);
    if (sub != nullptr && pbc_holds_field_zero(sub)) return true;
  }
  return false;
}
