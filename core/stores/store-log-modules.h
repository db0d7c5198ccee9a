// The log modules of the daemon's stores and command records. The daemon registers them with
// the rest of its modules at start-up, the command-line client those of the records it builds;
// each starts at level 1 (debug).
#pragma once

#include "vesk-log.h"

extern log_desc ld_cred;             // "cred": credential files
extern log_desc ld_config;           // "config": settings.json and the connection record
extern log_desc ld_ipc_cmd;          // "ipc_cmd": command serialization
extern log_desc ld_sslutils;         // "sslutils": token files
extern log_desc ld_svc_users;        // "svc-users": user selection and listing
extern log_desc ld_user_del;         // "user-del": user deletion
extern log_desc ld_regional_config;  // "regional_config": regional service URLs
// "service": the service thread and its commands, and with them the checks of the callers'
// folders and the files a request names.
extern log_desc ld_service;
