/*
 * Holds the run's single state record; all zero bytes means fresh.
 */
#include "sdp-state.h"

#include <cstring>

namespace {
sdp_state g_state;
}  // namespace

sdp_state& sdp() { return g_state; }

void sdp_reset() { std::memset(static_cast<void*>(&g_state), 0, sizeof(g_state)); }
