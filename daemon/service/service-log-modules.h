// The log modules of the daemon's stores and command records. The daemon registers them with
// the rest of its modules at start-up; each starts at level 1 (debug).
#pragma once

#include "vesk-log.h"

extern log_desc ld_cred;             // "cred": credential files
extern log_desc ld_config;           // "config": settings.json and the connection record
extern log_desc ld_ipc_cmd;          // "ipc_cmd": command serialization
extern log_desc ld_sslutils;         // "sslutils": token files
extern log_desc ld_svc_users;        // "svc-users": user selection and listing
extern log_desc ld_user_del;         // "user-del": user deletion
extern log_desc ld_regional_config;  // "regional_config": regional service URLs
extern log_desc ld_ipccom;           // "ipccom": the command pipes
extern log_desc ld_support;          // "support": support bundles
extern log_desc ld_service;          // "service": the service thread and its commands
extern log_desc ld_wconsole;         // "wconsole": web-console pages
extern log_desc ld_update_mngr;      // "update_mngr": the update manager and its client
// Device certificates log on the runtime's "veskcert" module (veskcert_log_desc).
