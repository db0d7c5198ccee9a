// The class-based front as the service builds it at start-up: the data directory and its
// "config/" folder (mode 0775), the Linux platform network (the connection record's route
// metric and systemd-resolved switch, DNS servers not appended), the Linux platform storage
// (which removes the saved connect arguments when the current user is erased), and the platform
// adapter over them with the device-information table, "<data dir>/config/" and the loopback
// address, handed to a new request handler. The service keeps the handler until it stops.
#pragma once

#include <memory>

#include "platform-ops.h"

struct client_cfg;

namespace vesk {

class RequestHandler;

// Throws std::runtime_error ("Connection directory preparation failed") when a directory
// cannot be made, and what the platform objects and the handler throw.
std::unique_ptr<RequestHandler> create_ui_request_handler(const client_cfg& cfg,
                                                          DeviceInformationCallbacks callbacks);

}  // namespace vesk
