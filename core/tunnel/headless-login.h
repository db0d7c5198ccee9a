// The headless (device-code) login: the library asks the authentication service for a device
// code (acquire), shows the user the verification URL and user code once, and polls at the
// service's interval until it grants or refuses the sign-in, the code expires or the login is
// reset. SLOW_DOWN lengthens the interval by 5 s; INVALID_GRANT fetches a fresh code up to three
// times; transient acquire failures are retried up to four times. Every request carries the
// session's generation, which every reset and re-acquire advance, so late answers are dropped.
//
// Runs on the client thread (posted start, timers, in-tunnel completions, posted HTTPS results);
// the HTTPS worker thread (the sign-in request of vesk-unauth-tunnel.h, cancelled by the
// session's stop flag) touches only its copies and the stop flag. The answers go to the
// context's callbacks: show code (11), headless error (12), token login response (10). Logs on
// "vesktdt"; no device code or answer text is logged.
#pragma once

#include <cstddef>
#include <cstdint>

struct VeskContext;

// Posts the start to the client thread (dropped there unless the tunnel is connected).
void vesk_unauth_headless_start_async(void* context, const char* workspace, uint32_t account_id);
// On the client thread.
void vesk_unauth_headless_start(VeskContext* ctx, const char* workspace, int account_id);
void vesk_unauth_headless_stop(void* context);
// The in-tunnel request's outcome (tdt-clients.h).
void vesk_unauth_headless_on_transport_response(VeskContext* ctx, uint32_t generation,
                                                const char* text, size_t length);
void vesk_unauth_headless_on_transport_failure(VeskContext* ctx, uint32_t generation,
                                               bool was_acquire);

// What a test may read of the session (client thread): the poll interval, the generation,
// whether a request waits for its answer.
struct headless_view {
  bool active = false;
  bool in_flight = false;
  uint32_t interval_sec = 0;
  uint32_t generation = 0;
  int reacquires = 0;
};
headless_view vesk_headless_view(VeskContext* ctx);
