// The replies of the daemon to the action of a run: one IPC_Command per read, each acted on,
// until the action's wait ends. During a connect the replies drive the sign-in dialogue.
#pragma once

#include <cstdint>

#include "sdp-outcome.h"

// The reply loop with the action's wait per reply (seconds). Only replies to this run's
// requests count (and, during a start, the daemon's messages of the connect). The run's
// result: 0; -84 after "access denied" during a start; for a start that ended without the
// daemon connected, the error number of its last status reply or else -11; -1 when no answer
// came, or (outside a start) one this client cannot read; or a signal's status (sdp-outcome.h)
// when one broke the run off.
// The daemon's dispatcher carries the same name (both log it as their function), so the command
// line's is in a namespace of its own.
namespace vesk::cli {
int ipc_parser(unsigned wait_sec, bool start_action);
}  // namespace vesk::cli
// Takes what replies are left and sends the connect command again; false when it was not sent.
bool resend_connect_command();

// Says why the daemon could not be reached, as the channel saw it: its socket missing or nobody
// listening (the daemon is not running), the socket's permissions (the user is not in the client
// group), or a refusal as busy. The run's result: kResultBusy for a busy daemon, else
// kResultUnreachable.
int report_unreachable();
// What a busy daemon said (its refusal's text, or the same words when it sent none).
const char* busy_text();

// {"type":"status","code":N,"message":"..."} and a newline on standard output.
void print_json_status(int code);
void print_json_status_text(int code, const char* message);
