// The allocation convention of telemetry records: every record, sub-record, array and text
// that an extra-data record reaches comes from the process heap (malloc family), so one release
// routine per kind can free what any producer built. Allocation failures are reported, never
// thrown.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>

namespace vesk::vesklib::pbs {

// Zero-filled memory for count elements of size bytes, or null.
void* heapAllocArray(size_t count, size_t size) noexcept;

// A heap record set to its defaults with the generated initialiser, or null.
template <typename Record>
Record* heapNewRecord(void (*init)(Record*)) noexcept {
  auto* record = static_cast<Record*>(heapAllocArray(1, sizeof(Record)));
  if (record != nullptr) init(record);
  return record;
}

// A heap copy of at most max_length characters of text, or null.
char* heapCopyText(const char* text, size_t max_length = SIZE_MAX) noexcept;

// Releases what the helpers above returned; null is ignored.
void heapFree(void* memory) noexcept;

namespace testing {
// Lets the next `succeeding` allocations of this thread succeed and fails every one after them,
// until called again; a negative count restores normal allocation.
void failHeapAllocationsAfter(long succeeding) noexcept;
}  // namespace testing

}  // namespace vesk::vesklib::pbs
