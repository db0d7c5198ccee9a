// The command dispatcher: one unpacked command from the command line's socket or the UI socket,
// handled on the service thread. It sets the reply context (so the send family routes every
// reply back to where the request came from, with its request id), sets the request's reply form
// (JSON or text) from its response format, and answers each command of the channel.
//
// The rows that run the client session (Connect, Disconnect, Status, Statistics, SMS_needed,
// add_user) are session-commands.h's; they reach the session through the driver calls the
// daemon installs (service-session.h).
#pragma once

#include <sys/types.h>

#include "common/ipc.pb-c.h"
#include "service-session.h"

// The session driver's entries, which the daemon fills at start-up.
using dispatch_hooks = service_driver_calls;
void ipc_dispatch_set_hooks(const dispatch_hooks& hooks);

// 0, or non-zero when an update installation has started (the service thread then ends).
// peer_uid: the socket's peer (the kernel's word for who sent it; null: nobody known, and no
// folder is the caller's); connection: the connection its answers go back on.
int ipc_parser(const IPCCommand* cmd, int source, const uid_t* peer_uid = nullptr,
               int32_t connection = -1);
