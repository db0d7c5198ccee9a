// The preflight checks of every pass of the client loop, before PoP discovery: NAT64, then a
// captive portal, then office mode. Each step is timed into the connect-time measurement, the
// office outcome goes into the caller's tunnel record, and one preflight telemetry event is sent
// when there is something to report. Logs on "network".
#pragma once

#include "client_notifications.pb-c.h"

struct VeskContext;
struct connect_arg;
struct tunnel_info;

// 0 to go on with the attempt, ERR_USER_INTERRUPTED, ERR_NO_CONNECTIVITY, or ERR_UNKNOWN for a
// missing argument. Blocks for as long as the captive-portal wait lasts.
int network_preflight_checks(VeskContext* context, const connect_arg* args, tunnel_info* info);

// The report of the preflight running on this thread; it lives within one call.
Proto__ClientNotifications__ClientPreflightChecksReport& network_preflight_report();
