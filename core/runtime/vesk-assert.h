// Assertions that hold in every build type: a broken invariant of the runtime stops the
// process with the condition's text, whether or not NDEBUG is set.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void vesk_assert_fail(const char* expr, const char* file, int line,
                                          const char* func) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
  std::fflush(stderr);
  std::abort();
}

#define VESK_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : vesk_assert_fail(#cond, __FILE__, __LINE__, __func__))
