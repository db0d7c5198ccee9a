#include "posture-clock.h"

#include <atomic>
#include <ctime>

namespace {

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<posture_clock_fn> g_now{system_now};

}  // namespace

void posture_set_wall_clock(posture_clock_fn now) { g_now = now != nullptr ? now : system_now; }

int64_t posture_wall_now() { return g_now.load()(); }
