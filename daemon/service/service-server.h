// The daemon's command endpoint: the command line's socket and the UI socket, the callers'
// waiting room (ipc-com), the wake-up eventfd and the service thread that serves requests one at
// a time through the dispatcher, in turns by user. Replies leave through the send family
// (service-replies), to which this unit attaches both sockets.
#pragma once

#include <functional>

#include "service-session.h"

// Starts everything (in debug mode the command line's socket is open to every local user, mode
// 0666: for development only); false when the service cannot run. A second start stops the first
// one before it begins.
bool service_server_start(bool debug);
// Stops the thread and releases everything; safe when nothing runs.
void service_server_stop();
// Whether the service thread still runs.
bool service_server_is_running();

// Hands work back to the service thread (a request's handling that goes on after a wait on a
// lane): it runs between requests, in the order posted. False, the work dropped, once the
// service stopped.
bool service_server_post(std::function<void()> work);
// Runs what was posted so far, on the calling thread: the service thread's own step, which a
// test that stands in for that thread takes itself.
void service_server_run_posted();
