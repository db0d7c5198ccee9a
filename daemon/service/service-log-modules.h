// The log modules of the daemon's service units, for the daemon to register with the stores'
// (store-log-modules.h, whose "service" module the service thread logs on); each starts at
// level 1 (debug).
#pragma once

#include "store-log-modules.h"
#include "vesk-log.h"

extern log_desc ld_ipccom;       // "ipccom": the command-line and UI sockets
extern log_desc ld_support;      // "support": support bundles
extern log_desc ld_wconsole;     // "wconsole": web-console pages
extern log_desc ld_update_mngr;  // "update_mngr": the update manager and its client
// Device certificates log on the runtime's "veskcert" module (veskcert_log_desc).
