// The tunnel packet loop: one thread serving the tunnel socket, the worker pipe and the tun
// device (or the daemon's packet supplier) from connect to the end of the tunnel.
#pragma once

#include "tunnel-link.h"
#include "tunnel-msg.h"

// Runs until the tunnel must end; returns why (a positive ERR_* code) and whether a fast
// reconnection is allowed.
int tunnel_loop(tunnel_link* link, bool* reconnect);
void tunnel_disconnect(tunnel_link* link);

// Handlers of what the loop's sources deliver.
int tunnel_read_handler(tunnel_link* link, void* arg, read_msg_context* msg);
int read_from_client_tunnel_device(tunnel_link* link);
int tunnel_loop_handle_pipe_messages(tunnel_link* link, bool* data_for_remote);
// The wait of one pass, in ms, from the time to the next timer (false: no timer).
int tunnel_loop_timeout_ms(bool have_timer, long sec, long usec);
