// The daemon program's user-awareness processor: fills the user-identity handler's processor
// table (ua-handler.h) with the network layer's processor (core/network ua-reporter.h) and gives
// that processor the daemon's host side: the device's names and the signed-in user's token, the
// daemon's part of the report signing key, the session's device callbacks for the posture
// reports it sends out of tunnel, and what each collected tunnelless configuration changes: the
// site's upgrade mode (update-manager.h), the stored regional service URLs and the office
// state. Called once at start-up, before vesk_ua_handler_init.
#pragma once

#include <cstddef>
#include <cstdint>

struct ua_host_callbacks;
struct ua_info_t;

void daemon_fill_ua_processor();

// The host side's record fill, exposed for tests: 0, or -1 without a usable credential.
int daemon_ua_get_info(ua_host_callbacks* host, ua_info_t* info, char* store, size_t store_size);
