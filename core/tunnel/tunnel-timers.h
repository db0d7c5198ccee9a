// The tunnel's recurring jobs on the context's timer list: RTT keepalive requests, the
// configuration pull once authenticated, the liveness keepalive, and their cancellation.
#pragma once

#include "tunnel-link.h"

int set_timer_by_id(tunnel_link* link, uint32_t* id, long sec, long usec, timer_callback cb);
void set_recurring_unauth_tunnel_loop_timers(tunnel_link* link);
void set_recurring_auth_tunnel_loop_timers(tunnel_link* link);
void set_recurring_tunnel_timer_keepalive(tunnel_link* link);
int set_recurring_tunnel_timer_periodic_logs(tunnel_link* link);
void cancel_recurring_tunnel_loop_timers(tunnel_link* link);
bool should_fast_reconnect_post_tunnel_loop(const tunnel_link* link, int error);
