// The sign-in once the unauthenticated tunnel is up: the hand-over of the tunnel
// (`connected_with_unauth_tunnel`), the login thread ("unauth_login_thread") that talks to the
// identity service over HTTPS or hands the sign-in to the browser, and `close_threads`, which
// ends the sign-in threads of a run. Every answer goes to handle_auth_server_answer.
#pragma once

#include <cstddef>
#include <cstdint>

// The identity service's answer buffer of one request.
constexpr size_t kSigninAnswerSize = 8192;
constexpr int kSigninAttempts = 5;
constexpr int kTransportedSigninTimeoutMs = 5000;
// A sign-in request that did not reach the identity service (curl could not connect, or timed
// out): the one send error that is tried again.
constexpr bool signin_send_retryable(int curl_code) { return curl_code == 7 || curl_code == 28; }

// The unauthenticated tunnel is up (code 0, no data), or the PoP asks for more: a certificate
// (8, 9) or the device posture (11) with the data that goes with the next request.
void connected_with_unauth_tunnel(void* context, const char* text, int code, const uint8_t* data,
                                  size_t length);
// Starts the login thread on the context; false when one still runs.
bool start_unauth_login_thread(void* context);
// The login thread's body (handle: its thread handle, whose argument is the context).
void* unauth_login_thread_proc(void* handle);
// Ends the login thread and the browser answer thread of the run and closes the listener.
void close_threads();
