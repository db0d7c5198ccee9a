// The log modules of this folder. The daemon registers them with the rest of its modules at
// start-up; each starts at level 1 (debug).
#pragma once

#include "vesk-log.h"

extern log_desc ld_ui_ipc;        // "ui-ipc": the UI socket server and its IPC manager
extern log_desc ld_platform_ops;  // "core": what the platform callback table sends to the UI
