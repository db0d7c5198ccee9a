// The child processes of the POSIX environment: a command started without a shell (unless it
// names one) through posix_spawnp, its standard output on a pipe, standard input and error on
// /dev/null, no other descriptor and no ignored or blocked signal of the daemon inherited, in a
// process group of its own so that a command past its deadline is ended with everything it
// started.
#pragma once

#include <chrono>

#include "IDiagEnvironment.h"

namespace vesk::diag {

// The command running, or null when it cannot be started (no pipe, no process). A program that
// cannot be executed answers 127, as a shell reports a missing command.
CommandHandle startCommandProcess(const Command& command, std::chrono::milliseconds limit);

// Closes the output and waits for the command until its deadline, then ends its process group
// (SIGKILL). The exit code, the raw wait status of a command ended by a signal, or -1 when the
// wait fails.
int32_t finishCommandProcess(CommandHandle handle);

}  // namespace vesk::diag
