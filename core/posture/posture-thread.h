// Periodic posture while a tunnel is up: the posture settings of every configuration, a chain
// of one-shot posture timers on the context's timer list, one short-lived "device posture"
// thread per firing (up to three collection attempts, from the cache, the client's posture
// data callback or a collection), the hand-over of its report to the tunnel loop, which sends
// it, and retries or a reconnect after failed sends. Nothing here makes the tunnel loop wait
// for a collection: stopping a running thread only asks it to give up, and the thread never
// touches its context after that. Logs on "veskloop" (the thread), "tunnel" (the timers) and
// "veskapi" (configuration and send state).
#pragma once

#include <cstdint>

struct VeskContext;
class VeskConfig;
struct timer_list;

void vesk_device_posture_apply_configuration(VeskContext* context, const VeskConfig* config);
// 0, or negative when the timer could not be added.
int set_recurring_tunnel_timer_periodic_device_posture(VeskContext* context);
void send_periodic_device_posture_cb(timer_list* list, void* context);
// 0, or negative when the thread could not start (the previous run still goes on).
int start_device_posture_thread(VeskContext* context);
// Asks the running thread to give up at its next check; never waits for it.
void stop_device_posture_thread();
void request_device_posture_thread_stop();
void vesk_device_posture_cancel_periodic(VeskContext* context);
void vesk_device_posture_handle_state(VeskContext* context, int error, int report_type);
bool device_posture_is_supported();
// Waits for a posture thread to end (process clean-up and tests; never on the tunnel loop).
void join_device_posture_thread();
bool device_posture_thread_is_running();
