// How a run ends. The replies of a connect do not say whether it connected: "A connection is
// already in progress", "Authentication is already in progress" and a mismatching user all
// come with code 0, and a sign-in the identity service refused ends with the code of the step
// that stopped. So a start asks the daemon once, at its end, for its status document. The
// other actions end with what their answer says: a refusal or a failure exits non-zero.
//
// Exit statuses beside the results of sdp-reply.h (which exit with their value modulo 256): a
// run the daemon refused, or a connect that ended with the daemon's error, exits with that
// error's number, the status code of the answer (1 to 109; 16 when the daemon is busy); a run a
// signal broke off exits with 128 plus the signal's number (130 for Ctrl-C).
#pragma once

#include <string>

constexpr int kSignalStatusBase = 128;

namespace vesk::cli {
// Asks the daemon on the run's connection for its status document and reads that answer alone
// (its request id); true when it reports the client signed in, or connected through an office.
// state is set to the daemon's state as the document names it ("" when no document came).
bool daemon_connected(std::string* state);
// The result of a start whose dialogue ended with result (0, or a result of sdp-reply.h);
// unanswered when the wait for a reply ran out while connecting. 0 only when the daemon is
// connected.
int connect_outcome(int result, bool unanswered);
// The result of another action (not status, which reports whatever state it finds) that ended
// with result: the error number of a refusal or a failure it was answered with.
int answer_outcome(int result);
// The exit status of a run that a signal broke off, or 0 when none did.
int signal_outcome();
}  // namespace vesk::cli
