// The library API's log channel "veskapi", shared by the runtime units that log on its behalf
// (the timer list, the connect-time measurement). The library registers it at start-up.
#pragma once

#include "vesk-log.h"

extern log_desc g_veskapi_log;
