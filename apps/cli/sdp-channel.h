// vesk-sdp's end of the command channel: a connection of its own to the daemon's command-line
// socket "vesk-sdp-cli.sock" in the platform run directory. The daemon knows the caller from
// the kernel (the peer's credentials of the connection) and answers each request on the
// connection it came from, so what this run sends and receives is its own. Each message travels
// as one frame of the local IPC (a 4-byte big-endian length, then the packed IPC_Command) of at
// most kSdpMessageMax bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "IpcFraming.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"

// The largest message body, the daemon's limit for the command line.
constexpr size_t kSdpMessageMax = vesk::platform::kCommandLineBodyMax;

// True when the run is connected to the daemon's socket and root serves it. Fails within a few
// seconds, without sending anything, when the socket is missing, nobody listens on it, its
// permissions refuse the run's user, its server is not root or the daemon takes no connection.
bool service_client_start();

// Why the daemon could not be reached or stopped answering, as far as the run saw it.
enum class sdp_channel_failure {
  none,
  not_running,  // no socket, or nobody listening on it
  not_member,   // the socket's permissions refuse the user (not in the client group)
  not_daemon,   // the socket is served by a process that is not root
  busy,         // the daemon refused the connection past a cap, or took none for a while
  gone,         // the connection ended or failed without a refusal
};
sdp_channel_failure service_client_failure();
// The daemon's own words when it refused the connection as busy (empty when it said none).
const std::string& service_client_refusal_text();
// Waits up to wait_sec seconds (plus 10 ms) for one reply and copies its body into buffer: the
// body's length, or 0 when nothing arrived, the wait was broken off or the daemon went away.
size_t service_client_read(uint8_t* buffer, size_t size, unsigned wait_sec);
void service_client_stop();
// Whether the daemon closed the connection (a read met its end).
bool service_client_peer_gone();

// Every request carries a fresh random request id.
bool service_client_send_command_format(IPCCommandId id, const char* payload, bool json);
bool service_client_send_command_code(IPCCommandId id, int code);
bool service_client_set_connect_command_format(IPCCommandId id, const client_cfg* cfg, bool json);
// Whether a reply answers one of this run's requests; one without a request id (the session's
// messages of this run's connect, an update's progress) counts only when accept_unsolicited.
bool service_client_reply_is_ours(const IPCCommand* reply, bool accept_unsolicited);
// The request id of the request sent last (0 before the first).
uint32_t service_client_last_request_id();

// The signals the run reacts to; they are blocked outside the waits, which unblock them
// atomically (so a signal that arrives just before a wait still breaks it off).
const sigset_t* sdp_wait_sigmask();
void sdp_set_wait_sigmask(const sigset_t* mask);
