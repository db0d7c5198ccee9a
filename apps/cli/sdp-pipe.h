// vesk-sdp's end of the command channel: requests go into the pipe "vesk-sdp.o" and replies
// come from "vesk-sdp.i", both in the platform run directory, created and held open by the
// daemon. Each message travels as one frame of the local IPC (a 4-byte big-endian length,
// then the packed IPC_Command) small enough to enter a pipe in one atomic write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "client-cfg.h"
#include "common/ipc.pb-c.h"

// The largest message body: a whole frame stays within PIPE_BUF.
constexpr size_t kSdpMessageMax = 4092;

// True when both pipes are open and this run has its turn on them (one run at a time reads the
// replies; another is waited for up to 30 s). Fails at once, without sending anything, when the
// pipes are missing, are not pipes, or no daemon holds the request pipe open.
bool service_client_start();
// Waits up to wait_sec seconds (plus 10 ms) for one reply and copies its body into buffer: the
// body's length, or 0 when nothing arrived, the wait was broken off or the daemon went away.
size_t service_client_read(uint8_t* buffer, size_t size, unsigned wait_sec);
void service_client_stop();
// Whether the daemon closed its end of the reply pipe (a read met its end).
bool service_client_peer_gone();

// Every request carries a fresh random request id. One that names a folder (folder, or the
// record's working_path) first writes the proof that the folder is this user's into it
// (caller-path.h), which the daemon asks of every request naming a folder.
bool service_client_send_command_format(IPCCommandId id, const char* payload, bool json,
                                        const char* folder = nullptr);
bool service_client_send_command_code(IPCCommandId id, int code);
bool service_client_set_connect_command_format(IPCCommandId id, const client_cfg* cfg, bool json);
// Whether a reply answers one of this run's requests; one without a request id (the daemon's
// own messages, a run's progress) counts as this run's only when accept_unsolicited.
bool service_client_reply_is_ours(const IPCCommand* reply, bool accept_unsolicited);

// The signals the run reacts to; they are blocked outside the waits, which unblock them
// atomically (so a signal that arrives just before a wait still breaks it off).
const sigset_t* sdp_wait_sigmask();
void sdp_set_wait_sigmask(const sigset_t* mask);
