// The loopback sign-in listener and the browser hand-over. A browser sign-in ends with the
// identity service redirecting the browser to the redirect URI the daemon gave it,
// "http://127.0.0.1:<port>": this listener, bound to 127.0.0.1 only, accepts the browser's one
// request, takes the service's answer out of its "status=" parameter, hands it to the answer
// handling, and answers with a result page. It is not a general HTTP server: it reads one
// request per sign-in and closes the connection after the page.
//
// Any local user can reach the port, so it reads only connections that a user the sign-in
// link was sent to made (the session's own user, or root, as the service's sees_signin_link
// says), the kernel naming the owner of the connecting socket. Every other connection, and
// one whose owner cannot be told (closed before it was looked at), is closed unread with a
// warning naming the user once per sign-in, and the listener waits on; so it does after a
// connection of the right user that ends without a request.
//
// Threads: the login thread starts the listener, the browser answer thread
// ("unauth_answer_thread") accepts and reads, and close_threads stops it from the client
// thread. Each start makes a new listener; the answer thread keeps the one it serves until it
// ends, so a descriptor is never closed under it, and polls in 250 ms slices so a stop is seen
// within a quarter of a second.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr int kListenerFirstPort = 41952;
// Ports tried per start after the first: the current one and the next eleven.
constexpr int kListenerPortRetries = 11;
// The longest request (request line and headers) read; a longer one is refused.
constexpr size_t kListenerRequestMax = 32768;
// The whole result page, status line included.
constexpr size_t kResultPageMax = 10240;
constexpr char kListenerRequestFailureText[] =
    "Something went wrong. You can retry or contact our support";

// Opens a new listener from the port kept since the last start and returns the port. When no
// port could be opened the listener stays closed (http_listener_is_listening() false) and a
// browser hand-over is refused rather than sent to a port this process does not own.
int http_listener_start();
bool http_listener_is_listening();
// The port the next start tries first.
int http_listener_port();
// The answer thread's accept-and-read loop for the context's sign-in: 0 when it handled a
// request or was stopped, 1 on a socket or request error. Refused and empty connections do not
// end it.
int http_listener_callback(void* context);
// The result page to the browser (the success page without a text), then the connection is
// closed. Without a browser connection it only logs.
void http_listener_send_html_response(const char* failure_text);
// Stops the listener: no further accept or read; its descriptors are closed once its answer
// thread has let go of them.
void http_listener_close();
void set_socket_nonblocking(int fd, const char* name);

// Hands a sign-in URL to the user's browser: starts the answer thread and sends ExternalBrowser
// with the URL, followed by "&error=" and the error text (or the login-error text of a non-zero
// result) and, during a re-authentication, "&reauth=true" before it. 0 when the hand-over
// started; 63 for a URL that is not the identity service's; -12 without a context; -19 when the
// listener is not listening.
int requestExternalBrowser(void* context, const char* url, const char* error_text, int result);

// The pieces without sockets, also read by the fuzz target.
enum class listener_request {
  kIncomplete,  // the end of the headers has not arrived yet
  kAnswer,      // *answer holds the decoded text after "status="
  kNoAnswer,    // a request without "status="
  kBad,         // no HTTP/1 request line, a request that does not decode, or one too long
};
// Reads what arrived so far. complete: the peer has closed, so what arrived is all there is.
listener_request http_listener_read_request(std::string_view data, bool complete,
                                            std::string* answer);
// The whole response: "HTTP/1.1 200 OK", an empty line and the page; the success page for an
// empty or missing text, else the error page with the text; the fallback page when the page
// would pass kResultPageMax.
std::string http_listener_result_page(const char* failure_text);
std::string html_escape(std::string_view text);
