// How a run ends. The replies of a connect do not say whether it connected: "A connection is
// already in progress", "Authentication is already in progress" and a mismatching user all
// come with code 0, and a sign-in the identity service refused ends with the code of the step
// that stopped. So a start asks the daemon once, at its end, for its status document. The
// other actions end with what their answer says: a refusal or a failure exits non-zero.
//
// Exit statuses beside the results below (which exit with their value modulo 256): a
// run the daemon refused, or a connect that ended with the daemon's error, exits with that
// error's number, the status code of the answer (1 to 109; 16 when the daemon is busy); a run a
// signal broke off exits with 128 plus the signal's number (130 for Ctrl-C).
#pragma once

#include <cstdint>
#include <string>

constexpr int kSignalStatusBase = 128;

constexpr int kResultAccessDenied = -84;
// The result of a daemon that cannot be reached (exit status 255).
constexpr int kResultUnreachable = -1;
// The result of a daemon that refused the run's connection as busy (past its user's share of
// connections): the busy status -16; the run exits with 16.
constexpr int kResultBusy = -16;
// A connect that ended without connecting, and without an error of the daemon's: no reply
// while it waited, a browser or a code that was needed, or a reply that says nothing of an
// error ("A connection is already in progress").
constexpr int kResultNotConnected = -11;

// The text shown for a status code (absolute value, 110 and above as 12).
const char* status_text(int code);
// The status code of a reply's command_code: its magnitude, 12 for 110 and above.
int status_code_of(bool has_code, int32_t code);

namespace vesk::cli {
// Asks the daemon on the run's connection for its status document and reads that answer alone
// (its request id); true when it reports the client signed in, or connected through an office.
// state is set to the daemon's state as the document names it ("" when no document came).
bool daemon_connected(std::string* state);
// The result of a start whose dialogue ended with result (0, or one of the results above);
// unanswered when the wait for a reply ran out while connecting. 0 only when the daemon is
// connected.
int connect_outcome(int result, bool unanswered);
// The result of another action (not status, which reports whatever state it finds) that ended
// with result: the error number of a refusal or a failure it was answered with.
int answer_outcome(int result);
// The exit status of a run that a signal broke off, or 0 when none did.
int signal_outcome();
}  // namespace vesk::cli
