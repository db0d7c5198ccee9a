// The log module of connectivity diagnostics, "diagnostics" (level 1, debug); the daemon
// registers it with the rest of its modules at start-up.
#pragma once

#include "vesk-log.h"

extern log_desc ld_diagnostics;
