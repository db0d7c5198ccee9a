// The log channels of the Linux platform layer. The daemon registers the first three with the
// rest of its modules at start-up; the two channels of the platform objects stay unregistered,
// so their threshold stays at debug. Each starts at level 1 (debug).
#pragma once

#include "vesk-log.h"

extern log_desc ld_linux;           // "linux": tun device, route set-ups, DNS files, device info
extern log_desc ld_routes;          // "routes": the route manager
extern log_desc ld_net_monitor;     // "net_monitor": the network change monitor
extern log_desc ld_platform_net;    // "platform-net": the platform network object
extern log_desc ld_platform_store;  // "platform-store": the platform storage

// Registers "linux", "routes" and "net_monitor" in the process-wide channel list.
void platform_linux_register_log_modules();
