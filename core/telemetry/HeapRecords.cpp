/*
 * Wraps calloc and free for telemetry records, with a per-thread countdown that can make
 * allocations fail on purpose.
 */
#include "HeapRecords.h"

#include <cstdlib>
#include <cstring>

namespace vesk::vesklib::pbs {

namespace {
// Allocations left before the injected failure; negative: no failure is injected.
thread_local long t_allocations_before_failure = -1;

bool injectedFailure() noexcept {
  if (t_allocations_before_failure < 0) return false;
  if (t_allocations_before_failure == 0) return true;
  --t_allocations_before_failure;
  return false;
}
}  // namespace

void* heapAllocArray(size_t count, size_t size) noexcept {
  if (injectedFailure()) return nullptr;
  // calloc may return null for a zero size, which callers would take for a failure, so at least
  // one byte is requested.
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

char* heapCopyText(const char* text, size_t max_length) noexcept {
  if (text == nullptr) return nullptr;
  // The zero-filled extra byte terminates the copy, so text may lack a terminator within
  // max_length.
  size_t length = strnlen(text, max_length);
  auto* copy = static_cast<char*>(heapAllocArray(length + 1, 1));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

void heapFree(void* memory) noexcept { std::free(memory); }

namespace testing {
void failHeapAllocationsAfter(long succeeding) noexcept {
  t_allocations_before_failure = succeeding;
}
}  // namespace testing

}  // namespace vesk::vesklib::pbs
