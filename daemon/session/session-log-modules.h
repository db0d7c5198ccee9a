// The log channels of the client session. The daemon registers them with the rest of its
// modules at start-up; each starts at level 1 (debug).
#pragma once

#include "vesk-log.h"

extern log_desc ld_client;      // "client": run state, status texts, answer handling
extern log_desc ld_unauth;      // "unauth": sign-in URLs and the login thread
extern log_desc ld_http;        // "http": the loopback sign-in listener, browser hand-over
extern log_desc ld_tchain;      // "tchain": connection-phase failure chains
extern log_desc ld_net_health;  // "net_health": network health
extern log_desc ld_office_det;  // "office_det": the office state published from network changes
extern log_desc ld_dem_ipc;     // "dem-ipc": the experience-monitoring link

// Registers the seven channels (a channel already listed is not added twice).
void session_register_log_modules();
