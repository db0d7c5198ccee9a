// Values carried by the method channels: reference counted, immutable once shared.
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fl-embedding.h"

// One tagged record serves every value type: type says which of the other fields carry the
// content, and the rest keep their defaults. The creator starts with the single reference in refs,
// and the value frees itself when fl_value_unref takes the last one.
struct _FlValue {
  int refs = 1;
  FlValueType type = FL_VALUE_TYPE_NULL;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  // Typed lists are kept as raw memory, so this holds elements * sizeof(T) bytes: three int32
  // values take 12.
  std::string bytes;  // a string, or the elements of a typed list
  // Counted in items, not bytes. It stays 0 for lists and maps, whose sizes come from their
  // vectors.
  size_t elements = 0;
  // Holds one reference to each child, released with the list.
  std::vector<FlValue*> children;                      // a list
  // A vector keeps insertion order, which indexed access and maps_equal rely on; the price is a
  // linear search by key. Key and value each hold one reference.
  std::vector<std::pair<FlValue*, FlValue*>> entries;  // a map
};

namespace {

FlValue* make(FlValueType type) {
  auto* value = new FlValue;
  value->type = type;
  return value;
}

// Copies the caller's array, so data may be freed afterwards. With length 0 data isn't touched and
// may be null.
template <typename T>
FlValue* make_typed_list(FlValueType type, const T* data, size_t length) {
  FlValue* value = make(type);
  if (length > 0) value->bytes.assign(reinterpret_cast<const char*>(data), length * sizeof(T));
  value->elements = length;
  return value;
}

// Returns a view into the value's own storage, valid while the value lives. An empty list still
// gives a non-null pointer, so null means that the type check failed.
template <typename T>
const T* typed_list(const FlValue* value, FlValueType type) {
  g_return_val_if_fail(value != nullptr && value->type == type, nullptr);
  return reinterpret_cast<const T*>(value->bytes.data());
}

}  // namespace

FlValue* fl_value_new_null() { return make(FL_VALUE_TYPE_NULL); }

FlValue* fl_value_new_bool(gboolean value) {
  FlValue* v = make(FL_VALUE_TYPE_BOOL);
  // gboolean is an int, so any nonzero input, such as 2, is reduced to true; two true values then
  // compare equal.
  v->boolean = value != FALSE;
  return v;
}

FlValue* fl_value_new_int(int64_t value) {
  FlValue* v = make(FL_VALUE_TYPE_INT);
  v->integer = value;
  return v;
}

FlValue* fl_value_new_float(double value) {
  FlValue* v = make(FL_VALUE_TYPE_FLOAT);
  v->number = value;
  return v;
}

// A null pointer makes an empty string, not a null value.
FlValue* fl_value_new_string(const gchar* value) {
  return fl_value_new_string_sized(value, value != nullptr ? std::strlen(value) : 0);
}

// The length is in bytes and no terminator is needed. The text may contain NUL bytes: for "a",
// NUL, "b" with length 3, fl_value_get_length reports 3, while a C reader of fl_value_get_string
// stops after "a".
FlValue* fl_value_new_string_sized(const gchar* value, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_STRING);
  if (length > 0) v->bytes.assign(value, length);
  v->elements = length;
  return v;
}

FlValue* fl_value_new_uint8_list(const uint8_t* data, size_t length) {
  return make_typed_list(FL_VALUE_TYPE_UINT8_LIST, data, length);
}
FlValue* fl_value_new_int32_list(const int32_t* data, size_t length) {
  return make_typed_list(FL_VALUE_TYPE_INT32_LIST, data, length);
}
FlValue* fl_value_new_int64_list(const int64_t* data, size_t length) {
  return make_typed_list(FL_VALUE_TYPE_INT64_LIST, data, length);
}
FlValue* fl_value_new_float_list(const double* data, size_t length) {
  return make_typed_list(FL_VALUE_TYPE_FLOAT_LIST, data, length);
}
FlValue* fl_value_new_float32_list(const float* data, size_t length) {
  return make_typed_list(FL_VALUE_TYPE_FLOAT32_LIST, data, length);
}

FlValue* fl_value_new_list() { return make(FL_VALUE_TYPE_LIST); }
FlValue* fl_value_new_map() { return make(FL_VALUE_TYPE_MAP); }

// The count is a plain int, so one value must not be referenced or released from two threads at
// once.
FlValue* fl_value_ref(FlValue* value) {
  g_return_val_if_fail(value != nullptr, nullptr);
  ++value->refs;
  return value;
}

// Null is accepted. At zero the value drops its reference to every child, key and entry, recursing
// as deep as the nesting goes; a child that is referenced elsewhere survives.
void fl_value_unref(FlValue* value) {
  if (value == nullptr || --value->refs > 0) return;
  for (FlValue* child : value->children) fl_value_unref(child);
  for (auto& [key, entry] : value->entries) {
    fl_value_unref(key);
    fl_value_unref(entry);
  }
  delete value;
}

FlValueType fl_value_get_type(const FlValue* value) {
  g_return_val_if_fail(value != nullptr, FL_VALUE_TYPE_NULL);
  return value->type;
}

gboolean fl_value_get_bool(const FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_BOOL, FALSE);
  return value->boolean ? TRUE : FALSE;
}

// Getters don't convert: asking a float value for an int logs a critical message and returns 0.
int64_t fl_value_get_int(const FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_INT, 0);
  return value->integer;
}

double fl_value_get_float(const FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_FLOAT, 0);
  return value->number;
}

// The text belongs to the value; copy it if it must outlive the value's last reference.
const gchar* fl_value_get_string(const FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_STRING, nullptr);
  return value->bytes.c_str();
}

const uint8_t* fl_value_get_uint8_list(const FlValue* value) {
  return typed_list<uint8_t>(value, FL_VALUE_TYPE_UINT8_LIST);
}
const int32_t* fl_value_get_int32_list(const FlValue* value) {
  return typed_list<int32_t>(value, FL_VALUE_TYPE_INT32_LIST);
}
const int64_t* fl_value_get_int64_list(const FlValue* value) {
  return typed_list<int64_t>(value, FL_VALUE_TYPE_INT64_LIST);
}
const double* fl_value_get_float_list(const FlValue* value) {
  return typed_list<double>(value, FL_VALUE_TYPE_FLOAT_LIST);
}
const float* fl_value_get_float32_list(const FlValue* value) {
  return typed_list<float>(value, FL_VALUE_TYPE_FLOAT32_LIST);
}

// Items for lists, pairs for maps, bytes for strings, and 0 for null, booleans and numbers.
size_t fl_value_get_length(const FlValue* value) {
  g_return_val_if_fail(value != nullptr, 0);
  switch (value->type) {
    case FL_VALUE_TYPE_LIST:
      return value->children.size();
    case FL_VALUE_TYPE_MAP:
      return value->entries.size();
    default:
      return value->elements;
  }
}

// Takes over the caller's reference without adding one, so the caller must not release child after
// a successful call.
void fl_value_append_take(FlValue* list, FlValue* child) {
  g_return_if_fail(list != nullptr && list->type == FL_VALUE_TYPE_LIST && child != nullptr);
  list->children.push_back(child);
}

// The result is borrowed: take a reference with fl_value_ref to keep it beyond the list.
FlValue* fl_value_get_list_value(const FlValue* list, size_t index) {
  g_return_val_if_fail(list != nullptr && list->type == FL_VALUE_TYPE_LIST, nullptr);
  g_return_val_if_fail(index < list->children.size(), nullptr);
  return list->children[index];
}

// Takes over both references. A key that is already there keeps its place: setting a=1, b=2, then
// a=3 leaves a=3, b=2.
void fl_value_set_take(FlValue* map, FlValue* key, FlValue* value) {
  g_return_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP);
  g_return_if_fail(key != nullptr && value != nullptr);
  for (auto& entry : map->entries) {
    if (fl_value_equal(entry.first, key)) {
      // The equal key already stored stays, so the new one is surplus. Releasing the old entry can
      // free it, which ends the life of pointers borrowed from fl_value_get_map_value.
      fl_value_unref(key);
      fl_value_unref(entry.second);
      entry.second = value;
      return;
    }
  }
  map->entries.emplace_back(key, value);
}

void fl_value_set_string_take(FlValue* map, const gchar* key, FlValue* value) {
  // The temporary key is handed over to the map. A null key becomes the empty string.
  fl_value_set_take(map, fl_value_new_string(key), value);
}

FlValue* fl_value_get_map_key(const FlValue* map, size_t index) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < map->entries.size(), nullptr);
  return map->entries[index].first;
}

FlValue* fl_value_get_map_value(const FlValue* map, size_t index) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < map->entries.size(), nullptr);
  return map->entries[index].second;
}

// Returns a borrowed value, or nullptr if the key is absent; a stored null comes back as a value
// of type FL_VALUE_TYPE_NULL. Keys of other types are skipped.
FlValue* fl_value_lookup_string(const FlValue* map, const gchar* key) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP && key != nullptr, nullptr);
  for (const auto& [k, v] : map->entries) {
    if (k->type == FL_VALUE_TYPE_STRING && k->bytes == key) return v;
  }
  return nullptr;
}

namespace {

// Element by element, in order.
gboolean lists_equal(const FlValue& a, const FlValue& b) {
  // Equal sizes let the loop index both lists with the same i.
  if (a.children.size() != b.children.size()) return FALSE;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!fl_value_equal(a.children[i], b.children[i])) return FALSE;
  }
  return TRUE;
}

// Entry by entry in insertion order: the same entries in another order are another map.
gboolean maps_equal(const FlValue& a, const FlValue& b) {
  if (a.entries.size() != b.entries.size()) return FALSE;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (!fl_value_equal(a.entries[i].first, b.entries[i].first) ||
        !fl_value_equal(a.entries[i].second, b.entries[i].second)) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

// Types must match first, so the int 1 and the float 1.0 are different values, and different keys
// in a map.
gboolean fl_value_equal(const FlValue* a, const FlValue* b) {
  g_return_val_if_fail(a != nullptr && b != nullptr, FALSE);
  if (a->type != b->type) return FALSE;
  switch (a->type) {
    case FL_VALUE_TYPE_NULL:
      return TRUE;
    case FL_VALUE_TYPE_BOOL:
      return a->boolean == b->boolean;
    case FL_VALUE_TYPE_INT:
      return a->integer == b->integer;
    case FL_VALUE_TYPE_FLOAT:
      // NaN counts as equal to NaN here, unlike in plain C++; otherwise fl_value_set_take would
      // add a fresh entry each time a NaN key was set.
      return a->number == b->number || (std::isnan(a->number) && std::isnan(b->number));
    case FL_VALUE_TYPE_LIST:
      return lists_equal(*a, *b);
    case FL_VALUE_TYPE_MAP:
      return maps_equal(*a, *b);
    default:  // strings and typed lists
      // Typed lists compare by their bytes, so 0.0 and -0.0 differ inside a float list although
      // they are equal as single floats.
      return a->elements == b->elements && a->bytes == b->bytes;
  }
}
