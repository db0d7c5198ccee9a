// The standard message encoding and the standard method codec. Numbers are little-endian;
// sizes take one byte below 254, else 254 and two bytes, or 255 and four; the elements of
// typed lists and float64 values start at a multiple of their size from the message's start.
#include <cstring>
#include <string>

#include "fl-embedding.h"

// Defines fl_message_codec_error_quark(), which the FL_MESSAGE_CODEC_ERROR macro calls, so that
// macro is the domain of each error set below.
G_DEFINE_QUARK(fl_message_codec_error_quark, fl_message_codec_error)

namespace {

// The byte that opens each encoded value. Writer::value emits it and Reader::value switches on it,
// so a number changed here changes the format for both directions. The numbers are not contiguous:
// a byte of 5, or one above 14, names no value and is refused by the reader.
enum Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Bounds the nesting of lists and maps a message may have, so that hostile bytes cannot
// exhaust the stack.
constexpr int kMaxDepth = 64;

// Appends encoded values to one growing buffer. Alignment is computed from the buffer's length, so
// everything belonging to one message, an envelope byte included, has to go through the same
// Writer.
class Writer {
 public:
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void raw(const void* data, size_t length) { out_.append(static_cast<const char*>(data), length); }
  // Pads with zero bytes up to the next multiple of `to`, and adds nothing when already there.
  // With 2 bytes written, align(8) adds 6.
  void align(size_t to) {
    while (out_.size() % to != 0) byte(0);
  }
  // Picks the shortest form: 253 is the single byte 253, 254 is the byte 254 followed by a
  // two-byte 254, and 65536 is the byte 255 followed by four bytes. 254 and 255 can't stand for
  // themselves in one byte, since the reader takes them as markers.
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(254);
      const uint16_t v = static_cast<uint16_t>(n);
      raw(&v, 2);
    } else {
      byte(255);
      const uint32_t v = static_cast<uint32_t>(n);
      raw(&v, 4);
    }
  }
  bool value(const FlValue* v, GError** error);
  // g_bytes_new copies the buffer, so the result stays valid after the Writer is gone.
  GBytes* take() { return g_bytes_new(out_.data(), out_.size()); }

 private:
  std::string out_;
};

// Appends one value, recursing for the elements of lists and maps. On false the buffer holds a
// partly written value, so callers drop the Writer instead of calling take(). A null pointer is
// written like a null value, which lets callers pass absent arguments or an absent error message
// straight in.
bool Writer::value(const FlValue* v, GError** error) {
  if (v == nullptr) {
    byte(kNull);
    return true;
  }
  const size_t n = fl_value_get_length(v);
  switch (fl_value_get_type(v)) {
    case FL_VALUE_TYPE_NULL:
      byte(kNull);
      return true;
    case FL_VALUE_TYPE_BOOL:
      byte(fl_value_get_bool(v) ? kTrue : kFalse);
      return true;
    case FL_VALUE_TYPE_INT: {
      const int64_t i = fl_value_get_int(v);
      // The narrow form is used whenever the number fits: 2147483647 takes 5 bytes with its tag,
      // 2147483648 takes 9. The reader turns both forms into the same kind of integer value, so
      // the width isn't preserved.
      if (i >= INT32_MIN && i <= INT32_MAX) {
        byte(kInt32);
        const int32_t small = static_cast<int32_t>(i);
        raw(&small, 4);
      } else {
        byte(kInt64);
        // Unlike a float64, a lone int64 is not aligned, and Reader::value likewise reads it
        // without skipping padding.
        raw(&i, 8);
      }
      return true;
    }
    case FL_VALUE_TYPE_FLOAT: {
      byte(kFloat64);
      align(8);
      const double d = fl_value_get_float(v);
      raw(&d, 8);
      return true;
    }
    case FL_VALUE_TYPE_STRING:
      byte(kString);
      size(n);
      raw(fl_value_get_string(v), n);
      return true;
    case FL_VALUE_TYPE_UINT8_LIST:
      byte(kUint8List);
      size(n);
      raw(fl_value_get_uint8_list(v), n);
      return true;
    case FL_VALUE_TYPE_INT32_LIST:
      byte(kInt32List);
      size(n);
      // The padding comes after the size and is written even for an empty list, because the reader
      // skips it without looking at the count. An empty int32 list at the start of a message is 4
      // bytes: tag, size 0 and two of padding.
      align(4);
      raw(fl_value_get_int32_list(v), n * 4);
      return true;
    case FL_VALUE_TYPE_INT64_LIST:
      byte(kInt64List);
      size(n);
      align(8);
      raw(fl_value_get_int64_list(v), n * 8);
      return true;
    case FL_VALUE_TYPE_FLOAT_LIST:
      byte(kFloat64List);
      size(n);
      align(8);
      raw(fl_value_get_float_list(v), n * 8);
      return true;
    case FL_VALUE_TYPE_FLOAT32_LIST:
      byte(kFloat32List);
      size(n);
      align(4);
      raw(fl_value_get_float32_list(v), n * 4);
      return true;
    case FL_VALUE_TYPE_LIST:
      byte(kList);
      size(n);
      for (size_t i = 0; i < n; ++i) {
        if (!value(fl_value_get_list_value(v, i), error)) return false;
      }
      return true;
    case FL_VALUE_TYPE_MAP:
      byte(kMap);
      // Counts entries, not values: a map of 2 entries has size 2 and is followed by 4 values,
      // each key directly before its value.
      size(n);
      for (size_t i = 0; i < n; ++i) {
        if (!value(fl_value_get_map_key(v, i), error) ||
            !value(fl_value_get_map_value(v, i), error)) {
          return false;
        }
      }
      return true;
  }
  // Reached only by a type that none of the cases handles, as every case returns.
  g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
              "Unsupported value type");
  return false;
}

// Walks a message from front to back, checking each read against the bytes left. It borrows the
// message's data without taking a reference, so the GBytes must outlive it. A failed read sets the
// error, and callers stop there.
class Reader {
 public:
  explicit Reader(GBytes* message) {
    data_ = static_cast<const uint8_t*>(g_bytes_get_data(message, &length_));
  }
  // Decoders call this after the last expected value, so that leftover bytes count as an error.
  bool done() const { return at_ == length_; }
  bool byte(uint8_t* b, GError** error) { return raw(b, 1, error); }
  bool raw(void* out, size_t n, GError** error) {
    // at_ never passes length_, so the subtraction can't wrap, whereas a test of at_ + n could
    // overflow for a huge n. A failed read leaves at_ where it was.
    if (n > length_ - at_) return out_of_data(error);
    // The data pointer of an empty GBytes may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (n > 0) std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }
  // Skips the padding that Writer::align wrote, without checking that it is zero. Running out of
  // bytes before the boundary is an error: at offset 6 of a 7-byte message, align(8) fails.
  bool align(size_t to, GError** error) {
    while (at_ % to != 0) {
      if (at_ >= length_) return out_of_data(error);
      ++at_;
    }
    return true;
  }
  // The inverse of Writer::size, though it also accepts a small number in a longer form, such as 5
  // written after a 254 marker.
  bool size(size_t* n, GError** error) {
    uint8_t first = 0;
    if (!byte(&first, error)) return false;
    if (first < 254) {
      *n = first;
    } else if (first == 254) {
      uint16_t v = 0;
      if (!raw(&v, 2, error)) return false;
      *n = v;
    } else {
      uint32_t v = 0;
      if (!raw(&v, 4, error)) return false;
      *n = v;
    }
    return true;
  }
  // A size of elements of `width` bytes that the rest of the message can hold.
  bool elements(size_t* n, size_t width, size_t alignment, GError** error) {
    if (!size(n, error) || !align(alignment, error)) return false;
    // Refuses a false count before anything is allocated or looped over. Dividing keeps the test
    // free of overflow: with 10 bytes left and a width of 4, 10 / 4 is 2, so a count of 3 fails.
    // Afterwards n * width is known to fit in the message.
    if (*n > (length_ - at_) / width) return out_of_data(error);
    return true;
  }
  FlValue* value(int depth, GError** error);

 private:
  // A string or a typed list: its size, then that many elements of its width, aligned to it.
  static size_t element_width(Tag tag);
  FlValue* typed_list(Tag tag, GError** error);
  // A list or a map, whose elements are values one level deeper.
  FlValue* container(Tag tag, int depth, GError** error);
  // Returns false so that a failing check can set the error and return in one statement.
  static bool out_of_data(GError** error) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
                "Unexpected end of data");
    return false;
  }
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  // Offset of the next unread byte, counted from the start of the message as alignment requires;
  // it stays between 0 and length_.
  size_t at_ = 0;
};

// Reads one value and returns a reference the caller owns. nullptr means failure with the error
// set; an encoded null comes back as a real null value, so the two can't be confused. `depth` is
// the number of containers around this value.
FlValue* Reader::value(int depth, GError** error) {
  uint8_t tag = 0;
  if (!byte(&tag, error)) return nullptr;
  switch (tag) {
    case kNull:
      return fl_value_new_null();
    case kTrue:
      return fl_value_new_bool(TRUE);
    case kFalse:
      return fl_value_new_bool(FALSE);
    case kInt32: {
      int32_t v = 0;
      return raw(&v, 4, error) ? fl_value_new_int(v) : nullptr;
    }
    case kInt64: {
      int64_t v = 0;
      return raw(&v, 8, error) ? fl_value_new_int(v) : nullptr;
    }
    case kFloat64: {
      double v = 0;
      return align(8, error) && raw(&v, 8, error) ? fl_value_new_float(v) : nullptr;
    }
    case kString:
    case kUint8List:
    case kInt32List:
    case kFloat32List:
    case kInt64List:
    case kFloat64List:
      return typed_list(static_cast<Tag>(tag), error);
    case kList:
    case kMap:
      return container(static_cast<Tag>(tag), depth, error);
    default:
      g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
                  "Unexpected type 0x%02x", tag);
      return nullptr;
  }
}

size_t Reader::element_width(Tag tag) {
  switch (tag) {
    case kInt32List:
    case kFloat32List:
      return 4;
    case kInt64List:
    case kFloat64List:
      return 8;
    default:  // a string's bytes, a uint8 list's
      return 1;
  }
}

// Strings share this path with the typed lists because they have the same layout, with a width and
// alignment of 1.
FlValue* Reader::typed_list(Tag tag, GError** error) {
  const size_t width = element_width(tag);
  size_t n = 0;
  if (!elements(&n, width, width, error)) return nullptr;
  std::string bytes(n * width, '\0');
  // The result needs no check: elements() has already established that n * width bytes are left.
  raw(bytes.data(), n * width, error);
  switch (tag) {
    case kString:
      return fl_value_new_string_sized(bytes.data(), n);
    case kUint8List:
      return fl_value_new_uint8_list(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    case kInt32List:
      return fl_value_new_int32_list(reinterpret_cast<const int32_t*>(bytes.data()), n);
    case kFloat32List:
      return fl_value_new_float32_list(reinterpret_cast<const float*>(bytes.data()), n);
    case kInt64List:
      return fl_value_new_int64_list(reinterpret_cast<const int64_t*>(bytes.data()), n);
    default:  // kFloat64List
      return fl_value_new_float_list(reinterpret_cast<const double*>(bytes.data()), n);
  }
}

FlValue* Reader::container(Tag tag, int depth, GError** error) {
  // The outermost value has depth 0, so 64 containers may sit inside one another and the 65th is
  // refused. Plain values inside the 64th are still read.
  if (depth >= kMaxDepth) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Values nested too deeply");
    return nullptr;
  }
  // Every element takes at least one byte, so a size beyond the rest is out of data.
  size_t n = 0;
  // A map entry needs at least two bytes, one for the key's tag and one for the value's. With 5
  // bytes left, a map may claim at most 2 entries.
  if (!elements(&n, tag == kMap ? 2 : 1, 1, error)) return nullptr;
  // Owns the half-built container, so each early return below releases it together with the
  // elements already added.
  g_autoptr(FlValue) values = tag == kMap ? fl_value_new_map() : fl_value_new_list();
  for (size_t i = 0; i < n; ++i) {
    FlValue* first = value(depth + 1, error);
    if (first == nullptr) return nullptr;
    if (tag == kList) {
      fl_value_append_take(values, first);
      continue;
    }
    FlValue* second = value(depth + 1, error);
    if (second == nullptr) {
      // The key has not been handed to the map yet, so it must be released here or it would leak.
      fl_value_unref(first);
      return nullptr;
    }
    // An equal key replaces the earlier entry, so a message that repeats keys gives a map with
    // fewer than n entries.
    fl_value_set_take(values, first, second);
  }
  return static_cast<FlValue*>(g_steal_pointer(&values));
}

bool additional_data(GError** error) {
  g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
              "Unused bytes after the value");
  return false;
}

}  // namespace

// ---- responses ------------------------------------------------------------------------------

struct _FlMethodResponse {
  GObject parent_instance;
  // Decides which fields below are set: a success has only `result`; an error has `code`,
  // `details` and perhaps `message`; not implemented has none. GObject zero-fills new instances,
  // so the others are null.
  FlMethodResponseKind kind;
  FlValue* result;
  gchar* code;
  gchar* message;
  FlValue* details;
};

G_DEFINE_TYPE(FlMethodResponse, fl_method_response, G_TYPE_OBJECT)

static void fl_method_response_finalize(GObject* object) {
  // Serves every kind of response, since g_clear_pointer and g_free both accept the fields that
  // were left null.
  FlMethodResponse* self = FL_METHOD_RESPONSE(object);
  g_clear_pointer(&self->result, fl_value_unref);
  g_clear_pointer(&self->details, fl_value_unref);
  g_free(self->code);
  g_free(self->message);
  // The parent's finalize has to run last, once this type's own fields are released.
  G_OBJECT_CLASS(fl_method_response_parent_class)->finalize(object);
}

static void fl_method_response_class_init(FlMethodResponseClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_method_response_finalize;
}

static void fl_method_response_init(FlMethodResponse*) {}

// Takes its own reference to `result`, so the caller keeps and releases its own. A null pointer
// becomes a null value.
FlMethodResponse* fl_method_response_new_success(FlValue* result) {
  auto* self = FL_METHOD_RESPONSE(g_object_new(fl_method_response_get_type(), nullptr));
  self->kind = FL_METHOD_RESPONSE_SUCCESS;
  self->result = result != nullptr ? fl_value_ref(result) : fl_value_new_null();
  return self;
}

// A null code is stored as an empty string and null details as a null value, but a null message
// stays null, and the encoder then writes it as a null value.
FlMethodResponse* fl_method_response_new_error(const gchar* code, const gchar* message,
                                               FlValue* details) {
  auto* self = FL_METHOD_RESPONSE(g_object_new(fl_method_response_get_type(), nullptr));
  self->kind = FL_METHOD_RESPONSE_ERROR;
  self->code = g_strdup(code != nullptr ? code : "");
  self->message = g_strdup(message);
  self->details = details != nullptr ? fl_value_ref(details) : fl_value_new_null();
  return self;
}

FlMethodResponse* fl_method_response_new_not_implemented() {
  auto* self = FL_METHOD_RESPONSE(g_object_new(fl_method_response_get_type(), nullptr));
  self->kind = FL_METHOD_RESPONSE_NOT_IMPLEMENTED;
  return self;
}

// This getter and those below return what the response owns without adding a reference or copying,
// so the pointers must not be released by the caller.
FlMethodResponseKind fl_method_response_get_kind(FlMethodResponse* r) { return r->kind; }
FlValue* fl_method_response_get_result(FlMethodResponse* r) { return r->result; }
const gchar* fl_method_response_get_error_code(FlMethodResponse* r) { return r->code; }
const gchar* fl_method_response_get_error_message(FlMethodResponse* r) { return r->message; }
FlValue* fl_method_response_get_error_details(FlMethodResponse* r) { return r->details; }

// ---- the codec ------------------------------------------------------------------------------

struct _FlStandardMethodCodec {
  // The codec holds no state of its own; the functions below ignore the instance passed to them.
  GObject parent_instance;
};

G_DEFINE_TYPE(FlStandardMethodCodec, fl_standard_method_codec, G_TYPE_OBJECT)

static void fl_standard_method_codec_class_init(FlStandardMethodCodecClass*) {}
static void fl_standard_method_codec_init(FlStandardMethodCodec*) {}

FlStandardMethodCodec* fl_standard_method_codec_new() {
  return FL_STANDARD_METHOD_CODEC(g_object_new(fl_standard_method_codec_get_type(), nullptr));
}

GBytes* fl_standard_message_encode(FlValue* value, GError** error) {
  Writer writer;
  if (!writer.value(value, error)) return nullptr;
  return writer.take();
}

FlValue* fl_standard_message_decode(GBytes* message, GError** error) {
  Reader reader(message);
  g_autoptr(FlValue) value = reader.value(0, error);
  if (value == nullptr) return nullptr;
  if (!reader.done()) {
    additional_data(error);
    return nullptr;
  }
  return static_cast<FlValue*>(g_steal_pointer(&value));
}

// Writes the name and the arguments back to back, with no envelope or count. The method "go" with
// null arguments is 5 bytes: string tag 7, size 2, the two letters, and null tag 0.
GBytes* fl_method_codec_encode_method_call(FlMethodCodec*, const gchar* name, FlValue* args,
                                           GError** error) {
  Writer writer;
  g_autoptr(FlValue) method = fl_value_new_string(name);
  if (!writer.value(method, error) || !writer.value(args, error)) return nullptr;
  return writer.take();
}

// Sets `name` and `args` only on success, when the caller takes ownership of both: the name is
// released with g_free, the arguments with fl_value_unref.
gboolean fl_method_codec_decode_method_call(FlMethodCodec*, GBytes* message, gchar** name,
                                            FlValue** args, GError** error) {
  Reader reader(message);
  g_autoptr(FlValue) method = reader.value(0, error);
  if (method == nullptr) return FALSE;
  if (fl_value_get_type(method) != FL_VALUE_TYPE_STRING) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Method name is not a string");
    return FALSE;
  }
  // The arguments must be present even when there are none to pass: a message ending after the
  // name is out of data, while an encoded null is accepted.
  g_autoptr(FlValue) arguments = reader.value(0, error);
  if (arguments == nullptr) return FALSE;
  if (!reader.done()) return additional_data(error);
  *name = g_strdup(fl_value_get_string(method));
  *args = static_cast<FlValue*>(g_steal_pointer(&arguments));
  return TRUE;
}

GBytes* fl_method_codec_encode_response(FlMethodCodec*, FlMethodResponse* response,
                                        GError** error) {
  Writer writer;
  switch (fl_method_response_get_kind(response)) {
    case FL_METHOD_RESPONSE_NOT_IMPLEMENTED:
      // The empty message is itself the answer, and the decoder recognises it by its size. Null is
      // not returned here, as that signals failure.
      return g_bytes_new(nullptr, 0);
    case FL_METHOD_RESPONSE_SUCCESS:
      // The envelope byte counts towards alignment. For a float64 result it is at offset 0, the
      // tag at 1, padding at 2 to 7 and the number at 8, 16 bytes in all.
      writer.byte(0);
      if (!writer.value(response->result, error)) return nullptr;
      return writer.take();
    case FL_METHOD_RESPONSE_ERROR: {
      writer.byte(1);
      g_autoptr(FlValue) code = fl_value_new_string(response->code);
      g_autoptr(FlValue) message =
          response->message != nullptr ? fl_value_new_string(response->message) : nullptr;
      // Three values are always written, in this order; a missing message still takes its place as
      // a null, because the decoder reads exactly three.
      if (!writer.value(code, error) || !writer.value(message, error) ||
          !writer.value(response->details, error)) {
        return nullptr;
      }
      return writer.take();
    }
  }
  return nullptr;
}

FlMethodResponse* fl_method_codec_decode_response(FlMethodCodec*, GBytes* message, GError** error) {
  if (g_bytes_get_size(message) == 0) return fl_method_response_new_not_implemented();
  Reader reader(message);
  uint8_t envelope = 0;
  // This read can't fail, as the empty message was dealt with above.
  reader.byte(&envelope, error);
  if (envelope == 0) {
    g_autoptr(FlValue) result = reader.value(0, error);
    if (result == nullptr) return nullptr;
    if (!reader.done()) {
      additional_data(error);
      return nullptr;
    }
    // The response takes its own reference, and the local one is dropped on return.
    return fl_method_response_new_success(result);
  }
  if (envelope != 1) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Unknown response envelope %u", envelope);
    return nullptr;
  }
  g_autoptr(FlValue) code = reader.value(0, error);
  if (code == nullptr) return nullptr;
  g_autoptr(FlValue) text = reader.value(0, error);
  if (text == nullptr) return nullptr;
  g_autoptr(FlValue) details = reader.value(0, error);
  if (details == nullptr) return nullptr;
  if (!reader.done()) {
    additional_data(error);
    return nullptr;
  }
  // Only the code must be a string; the message may be a string or null, and the details may be of
  // any type. The types are checked before fl_value_get_string is called on either value.
  if (fl_value_get_type(code) != FL_VALUE_TYPE_STRING ||
      (fl_value_get_type(text) != FL_VALUE_TYPE_STRING &&
       fl_value_get_type(text) != FL_VALUE_TYPE_NULL)) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Error envelope without a string code");
    return nullptr;
  }
  return fl_method_response_new_error(
      fl_value_get_string(code),
      fl_value_get_type(text) == FL_VALUE_TYPE_STRING ? fl_value_get_string(text) : nullptr,
      details);
}
