// The library context of the targets that need one: made once per process, as the daemon
// makes it, and kept to the end (the fuzzer runs each input in the same process).
#pragma once

#include <cstdlib>

#include "VeskContext.h"
#include "vesk-api.h"

namespace vesk::fuzz {

inline VeskContext* library_context() {
  static VeskContext* const context = [] {
    vesk_init(VESK_FEATURES_ALL);
    static callbacks cb{};
    create_context_args args{};
    VeskContext* made = veskCreateContext(&args, &cb, nullptr);
    if (made == nullptr) std::abort();
    return made;
  }();
  return context;
}

}  // namespace vesk::fuzz
