// The programming-error check of the client library: the broken condition is logged at error
// level through the unit's log module, then the process stops.
#pragma once

#include "vesk-log.h"

[[noreturn]] void vesk_lib_assert_fail(const log_desc* ld, const char* expr, const char* func,
                                       int line, const char* reason);

#define VESK_LIB_ASSERT(ld, cond, reason)                                       \
  do {                                                                          \
    if (!(cond)) vesk_lib_assert_fail((ld), #cond, __func__, __LINE__, reason); \
  } while (0)
