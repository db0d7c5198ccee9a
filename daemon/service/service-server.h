// The daemon's command endpoint: the two command pipes, the wake-up eventfd and the service
// thread that serves requests one at a time through the dispatcher. Replies leave through the
// send family (service-replies), whose pipe writer this unit owns and attaches.
#pragma once

#include "service-session.h"

// Starts everything (the pipes get mode 0666 and no group change in debug mode); false when
// the service cannot run. A second start stops the first one before it begins.
bool service_server_start(bool debug);
// Stops the thread and releases everything; safe when nothing runs.
void service_server_stop();
// Whether the service thread still runs.
bool service_server_is_running();
