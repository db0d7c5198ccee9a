// The start-up of vesk-demd, as its main runs it.
#pragma once

#include <memory>

#include "IIpc.h"

namespace vesk::dem {

// Exit status: 1 when the command line ends the program (help, a malformed command line, a
// configuration file missing) or start-up fails, 0 once the host's run has returned (its work
// ran out, or SIGTERM or SIGINT stopped it).
int runDemDaemon(int argc, const char* const argv[]);

// What "dem-app" admits: root (or the daemon's own user) only, so no other local user can
// stop monitoring, switch the private-address rule or push the anti-tamper state.
bool admitRootPeer(int fd);

// The IPC options of "dem-app".
platform::IpcOptions demAppIpcOptions();

}  // namespace vesk::dem
