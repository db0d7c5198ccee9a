/*
 * Carries out the tunnel record's shared operations: flushing the worker pipe, dropping pending
 * commands, and keeping round-trip statistics that other threads can read.
 */
#include "tunnel-link.h"

#include "vesk-log-modules.h"

void flush_worker_pipe(tunnel_link* link) {
  VLOG_D(&ld_veskloop, "on flush_worker_pipe (clear worker pipe and queue)");
  link->flushing = true;
  if (link->pipe != nullptr) worker_pipe_flush(link->pipe);
  VLOG_D(&ld_veskloop, "cleaned worker read pipe, reset msg queue");
  link->keepalive_tries = 0;
  link->flushing = false;
}

void tun_cmd_clear_pending(tunnel_link* link) {
  for (pending_tun_cmd& p : link->pending_cmds) {
    // No answer will come: the sender learns it as a time-out.
    if (!p.timed_out && p.completion) p.completion(p.correlation_id, true, p.arg, nullptr);
    // Stops the timer before its record is erased, so it cannot fire for a command that is gone.
    if (p.timer_id != TIMER_INVALID_ID && link->timers) timer_remove(link->timers, p.timer_id);
  }
  link->pending_cmds.clear();
}

rtt_stats link_rtt_get(const tunnel_link* link) {
  const rtt_stats& r = link->rtt;
  return {link_stat_get(r.count), link_stat_get(r.min), link_stat_get(r.avg), link_stat_get(r.max),
          link_stat_get(r.last)};
}

void link_rtt_add(tunnel_link* link, uint32_t rtt_ms) {
  // Updates a copy, then stores each field. Loading and storing are separate steps, so a second
  // writing thread could lose samples.
  rtt_stats next = link_rtt_get(link);
  rtt_stats_add(&next, rtt_ms);
  rtt_stats& r = link->rtt;
  link_stat_set(r.count, next.count);
  link_stat_set(r.min, next.min);
  link_stat_set(r.avg, next.avg);
  link_stat_set(r.max, next.max);
  link_stat_set(r.last, next.last);
}
