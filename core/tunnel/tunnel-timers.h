// The tunnel's recurring jobs on the context's timer list: RTT keepalive requests, the
// configuration pull once authenticated, the liveness keepalive, and their cancellation.
#pragma once

#include "tunnel-link.h"
#include "vesk-tunnel-info.h"

struct VeskContext;

int set_timer_by_id(tunnel_link* link, uint32_t* id, long sec, long usec, timer_callback cb);
void set_recurring_unauth_tunnel_loop_timers(tunnel_link* link);
void set_recurring_auth_tunnel_loop_timers(tunnel_link* link);
void set_recurring_tunnel_timer_keepalive(tunnel_link* link);
int set_recurring_tunnel_timer_periodic_logs(tunnel_link* link);
void cancel_recurring_tunnel_loop_timers(tunnel_link* link);
bool should_fast_reconnect_post_tunnel_loop(const tunnel_link* link, int error);
// Whether the next tunnel may go to the worker of `info` (the previous tunnel): multi-tunnel
// fast reconnection, a worker to go to, DTLS, the same office mode and a read within 30 s.
bool should_fast_reconnect_to_multi_tunnel(const VeskContext* ctx, const tunnel_info* info);
// Before a tunnel creation: false when the last read is more than 300 s old or the network's
// IP version changed since the last tunnel; otherwise true, with the info's worker id (and
// layer) set for what the reconnection may ask.
bool should_fast_reconnect_pre_tunnel_create(VeskContext* ctx, tunnel_info* info);
