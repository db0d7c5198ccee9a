// The wall clock of device posture: collection times in the posture cache and the periodic
// report's age are seconds since the Unix epoch, as the cache file stores them. Tests present
// any reading.
#pragma once

#include <cstdint>

using posture_clock_fn = int64_t (*)();
// Null restores the system clock.
void posture_set_wall_clock(posture_clock_fn now);
int64_t posture_wall_now();
