// The command dispatcher: one unpacked command from the reply pipe's peer or from the UI socket,
// handled on the service thread. It sets the reply context (so the send family routes every
// reply back to where the request came from, with its request id), updates the JSON mode from
// the request's response format, and answers each command of the channel.
//
// The rows that run the client session (Connect, Disconnect, Status, Statistics, SMS_needed,
// add_user) are handed to the session's handler, which the daemon sets; without one they are
// answered with the generic failure, so a client never waits for nothing.
#pragma once

#include "common/ipc.pb-c.h"

struct dispatch_hooks {
  // The session's rows; the dispatcher's result.
  int (*session_command)(const IPCCommand* cmd, int source) = nullptr;
  // The saved connect arguments: saved before an update install, removed after a user's
  // deletion, and removed after a failed install unless the credential connects on boot.
  void (*store_connect_args)() = nullptr;
  void (*remove_connect_args)() = nullptr;
  void (*reset_connect_args)() = nullptr;
};
void ipc_dispatch_set_hooks(const dispatch_hooks& hooks);

// 0, or non-zero when an update installation has started (the service thread then ends).
int ipc_parser(const IPCCommand* cmd, int source);
