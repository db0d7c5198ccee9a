// The log modules of vesk-sdp. "config" and "ipc_cmd" belong to the command records of
// core/stores, which the client links; the rest are the client's own.
#pragma once

#include "vesk-log.h"

extern log_desc ld_sdp_service;   // "service": socket client, timed input, code prompts
extern log_desc ld_sdp_app;       // "app": entry, actions, replies, prompts, signals
extern log_desc ld_sdp_app_args;  // "app_args": start options, password prompts
extern log_desc ld_sdp_ipccom;    // "ipccom": connecting to the command line's socket
extern log_desc ld_sdp_support;   // "support": the support bundle

// The modules the program registers at start and unregisters at the end.
void sdp_register_log_modules();
void sdp_unregister_log_modules();
