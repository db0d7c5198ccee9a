#include "signin-listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "auth-answer.h"
#include "common/ipc.pb-c.h"
#include "session-build-config.h"
#include "session-log-modules.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "signin-urls.h"
#include "tcp-peer-owner.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-connection-control.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_http;

namespace {

constexpr int kPollSliceMs = 250;
constexpr size_t kReadChunk = 10239;
constexpr size_t kErrorSuffixMax = 255;
constexpr size_t kBrowserUrlMax = 2047;
// The users refused per sign-in whom a warning names; a machine has few, and past these the
// refusals go to the debug log.
constexpr size_t kRefusedUsersNamed = 64;
constexpr char kStatusLine[] = "HTTP/1.1 200 OK\r\n\r\n";
constexpr char kFallbackPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vesk "
    "authentication</title></head><body><p>Something went wrong. You can retry or contact our "
    "support</p></body></html>\n";

// The result page. The status class shows one of the three icons and hides the texts that do
// not belong to it; the policy allows inline styles and data images only.
constexpr char kPageTemplate[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; base-uri 'none'">
<title>Vesk authentication</title>
<style>
body{margin:0;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:#f3f5f8;color:#1d2733}
.card{max-width:28rem;margin:12vh auto;padding:2.5rem 2rem;background:#fff;border-radius:12px;box-shadow:0 4px 24px rgba(20,30,50,.12);text-align:center}
.status img{width:64px;height:64px;display:none}
.status--success .icon-success,.status--error .icon-error{display:inline-block}
.status:not(.status--success):not(.status--error) .icon-neutral{display:inline-block}
h1{font-size:1.4rem;margin:1rem 0 .5rem}
.detail{color:#8a1f1f;word-break:break-word;display:none}
.status--error .detail{display:block}
.hint-success,.hint-other{color:#4a5665}
.status--success .hint-other,.status:not(.status--success) .hint-success{display:none}
.support{margin-top:1.5rem;font-size:.9rem}
.status--success .support{display:none}
a{color:#1f5fbf}
footer{margin-top:2rem;font-size:.8rem;color:#8792a2}
</style>
</head>
<body>
<main class="card">
<section class="status status--$$STATUS_CLASS$$">
<img class="icon-success" alt="" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E%3Ccircle cx='32' cy='32' r='30' fill='%231e9e5a'/%3E%3Cpath d='M18 33l9 9 19-20' stroke='%23fff' stroke-width='6' fill='none'/%3E%3C/svg%3E">
<img class="icon-error" alt="" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E%3Ccircle cx='32' cy='32' r='30' fill='%23c53030'/%3E%3Cpath d='M21 21l22 22M43 21L21 43' stroke='%23fff' stroke-width='6'/%3E%3C/svg%3E">
<img class="icon-neutral" alt="" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E%3Ccircle cx='32' cy='32' r='30' fill='%238792a2'/%3E%3C/svg%3E">
<h1>$$STATUS_MSG$$</h1>
<p class="detail">$$STATUS_DETAIL$$</p>
<p class="hint-success">No further action is required. You may close this page.</p>
<p class="hint-other">You may close this page.</p>
<p class="support">Having troubles signing in? Contact our <a href="$$SUPPORT_URL$$">support</a></p>
</section>
<footer>Powered by VESK</footer>
</main>
</body>
</html>
)PAGE";

// One listening socket and the browser connection it accepted. Shared between the listener's
// owner (the process-wide current listener) and the answer thread that serves it; the
// descriptors close when both have let go.
struct ListenerSocket {
  vesk::UniqueFd listening;
  std::mutex browser_lock;
  vesk::UniqueFd browser;  // guarded by browser_lock
  bool page_sent = false;  // guarded by browser_lock
  std::atomic<bool> running{false};
  std::atomic<bool> served{false};  // an answer thread runs on it
  // What this sign-in has warned of already; touched by its answer thread alone.
  std::vector<uid_t> refused_users;
  bool warned_unowned = false;
  bool warned_unasked = false;

  // No further accept or read: the waits see running cleared, and shutdown wakes a blocked
  // poll at once.
  void stop() {
    running.store(false);
    if (listening) shutdown(listening.get(), SHUT_RDWR);
    std::lock_guard<std::mutex> lock(browser_lock);
    if (browser) shutdown(browser.get(), SHUT_RDWR);
  }
};

std::mutex g_listener_lock;
std::shared_ptr<ListenerSocket> g_listener;  // guarded by g_listener_lock
// The listener the answer thread serves, whose browser connection gets the result page; it
// outlives a close of the current listener until the answer thread ends.
std::shared_ptr<ListenerSocket> g_serving;  // guarded by g_listener_lock
int g_port = kListenerFirstPort;            // guarded by g_listener_lock

std::shared_ptr<ListenerSocket> current_listener() {
  std::lock_guard<std::mutex> lock(g_listener_lock);
  return g_listener;
}

// Waits until fd is readable while the listener runs.
bool wait_for_socket_event(const ListenerSocket& listener, int fd, const char* name) {
  while (listener.running.load()) {
    pollfd entry{fd, POLLIN, 0};
    int n = poll(&entry, 1, kPollSliceMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      VLOG_E(ld, "poll failed while waiting for %s (%d)", name, errno);
      return false;
    }
    if (n == 0) continue;
    if ((entry.revents & POLLIN) != 0 && listener.running.load()) return true;
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || !listener.running.load()) {
      VLOG_V(ld, "%s interrupted, revents=0x%x", name, static_cast<unsigned>(entry.revents));
      return false;
    }
  }
  return false;
}

size_t find_end_of_headers(std::string_view data) {
  size_t crlf = data.find("\r\n\r\n");
  if (crlf != std::string_view::npos) return crlf + 4;
  size_t lf = data.find("\n\n");
  return lf != std::string_view::npos ? lf + 2 : std::string_view::npos;
}

void replace_all(std::string* text, std::string_view key, std::string_view value) {
  for (size_t at = text->find(key); at != std::string::npos;
       at = text->find(key, at + value.size())) {
    text->replace(at, key.size(), value);
  }
}

// The URL without its query and fragment, which carry codes and signatures.
std::string url_for_log(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void* browser_answer_thread(void* handle_arg) {
  auto* handle = static_cast<thread_handle*>(handle_arg);
  http_listener_callback(handle->arg);
  vesk_thread_set_running(handle, false);
  return nullptr;
}

// The error suffix "&error=<escaped text>" within kErrorSuffixMax characters; a cut falls
// before a whole escape and never inside a character.
std::string error_suffix(const char* error_text) {
  const std::string escaped = signin_escape(error_text, std::strlen(error_text));
  const size_t room = kErrorSuffixMax - std::strlen("&error=");
  size_t cut = 0;
  for (size_t at = 0; at < escaped.size();) {
    const bool encoded = escaped[at] == '%' && at + 2 < escaped.size();
    const size_t unit = encoded ? 3 : 1;
    // Escapes %80 to %BF continue a character; a cut may fall only before anything else.
    const bool continuation = encoded && (escaped[at + 1] == '8' || escaped[at + 1] == '9' ||
                                          escaped[at + 1] == 'A' || escaped[at + 1] == 'B');
    if (!continuation) cut = at;
    if (at + unit > room) break;
    at += unit;
    if (at == escaped.size()) cut = at;
  }
  return "&error=" + escaped.substr(0, cut);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string http_listener_result_page(const char* failure_text) {
  const bool failed = failure_text != nullptr && failure_text[0] != '\0';
  std::string page(kPageTemplate);
  replace_all(&page, "$$STATUS_CLASS$$", failed ? "error" : "success");
  replace_all(&page, "$$STATUS_MSG$$",
              html_escape(failed ? "Sign-in failed" : "You are now logged in"));
  replace_all(&page, "$$SUPPORT_URL$$", html_escape(vesk::session_config::kSupportPageUrl));
  // The detail goes in last, so no text of the peer is ever searched for placeholders.
  const std::string detail = failed ? html_escape(failure_text) : std::string();
  const size_t at = page.find("$$STATUS_DETAIL$$");
  if (at != std::string::npos) page.replace(at, std::strlen("$$STATUS_DETAIL$$"), detail);
  if (std::strlen(kStatusLine) + page.size() > kResultPageMax) {
    VLOG_E(ld, "Failed to prepare full HTML response, sending fallback");
    return std::string(kStatusLine) + kFallbackPage;
  }
  return std::string(kStatusLine) + page;
}

listener_request http_listener_read_request(std::string_view data, bool complete,
                                            std::string* answer) {
  const size_t headers_end = find_end_of_headers(data);
  if (headers_end == std::string_view::npos) {
    if (data.size() >= kListenerRequestMax) return listener_request::kBad;
    if (!complete) return listener_request::kIncomplete;
  } else if (headers_end > kListenerRequestMax) {
    return listener_request::kBad;
  }
  // The request line: method, target, protocol version.
  std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  const size_t version = line.rfind(" HTTP/1");
  if (version == std::string_view::npos) return listener_request::kBad;
  line = line.substr(0, version);
  std::string decoded(line.size() + 1, '\0');
  if (url_decode(decoded.data(), line.data(), line.size()) != 0) return listener_request::kBad;
  decoded.resize(std::strlen(decoded.c_str()));
  const size_t status = decoded.find("status=");
  if (status == std::string::npos) return listener_request::kNoAnswer;
  if (answer != nullptr) *answer = decoded.substr(status + std::strlen("status="));
  return listener_request::kAnswer;
}

void set_socket_nonblocking(int fd, const char* name) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    VLOG_W(ld, "fcntl(F_GETFL) failed for %s (%d)", name, errno);
    return;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    VLOG_W(ld, "fcntl(F_SETFL) failed for %s (%d)", name, errno);
  }
}

int http_listener_start() {
  std::lock_guard<std::mutex> lock(g_listener_lock);
  if (g_listener && g_listener->listening) {
    VLOG_I(ld, "Already started");
    g_listener->stop();
  }
  auto listener = std::make_shared<ListenerSocket>();
  g_listener = listener;
  for (int failures = 0;; ++failures) {
    vesk::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      VLOG_E(ld, "socket failed");
      return g_port;
    }
    set_socket_nonblocking(fd.get(), "http listener");
    // SO_REUSEADDR lets the port be bound again while an earlier sign-in's connection lingers
    // in TIME_WAIT, and, unlike SO_REUSEPORT, never lets a second socket share the port.
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      VLOG_E(ld, "setsockopt");
      return g_port;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      VLOG_E(ld, "bind failed: %d", errno);
    } else if (listen(fd.get(), 3) != 0) {
      VLOG_E(ld, "listener: %d", errno);
    } else {
      VLOG_I(ld, "Done: %d", g_port);
      VLOG_D(ld, "socket: %d", fd.get());
      listener->listening = std::move(fd);
      listener->running.store(true);
      return g_port;
    }
    if (failures >= kListenerPortRetries) {
      listener->running.store(false);
      return g_port;
    }
    // Past the last port the search starts again at the first.
    g_port = g_port >= 65535 ? kListenerFirstPort : g_port + 1;
  }
}

bool http_listener_is_listening() {
  std::shared_ptr<ListenerSocket> listener = current_listener();
  return listener && listener->running.load() && listener->listening;
}

int http_listener_port() {
  std::lock_guard<std::mutex> lock(g_listener_lock);
  return g_port;
}

namespace {

// The browser's connection, or (fd -1) the result the callback ends with: 0 when the listener
// stopped, 1 when accepting failed (the listener then stops).
struct accepted_browser {
  int fd = -1;
  int result = 0;
};

// Whether the connection was made by a user the sign-in link was sent to, as the kernel names
// the owner of the connecting socket. Anyone else's connection is closed unread: the port is
// no secret (every local user can list it), and an answer read from it would sign this
// machine in as whoever wrote it. A refusal names the user once per sign-in, never what was
// sent.
bool from_link_user(ListenerSocket& listener, int fd) {
  const tcp_peer_owner owner = tcp_peer_owner_of(fd);
  if (owner.status == tcp_owner_status::kNoOwner) {
    // Closed before it was looked at (a connect-and-close, or a request sent and let go).
    if (!std::exchange(listener.warned_unowned, true)) {
      VLOG_W(ld, "refused a connection to the sign-in listener that no process holds any more");
    }
    return false;
  }
  if (owner.status != tcp_owner_status::kOwned) {
    if (!std::exchange(listener.warned_unasked, true)) {
      VLOG_W(ld, "refused a connection to the sign-in listener: its owner is unknown (%s)",
             std::strerror(owner.error));
    }
    return false;
  }
  const auto sees_link = session_service().sees_signin_link;
  if (sees_link == nullptr) {
    if (!std::exchange(listener.warned_unasked, true)) {
      VLOG_E(ld, "no service names the users of the sign-in link: every answer is refused");
    }
    return false;
  }
  if (sees_link(owner.uid)) {
    VLOG_D(ld, "sign-in listener: a connection of uid %u", static_cast<unsigned>(owner.uid));
    return true;
  }
  std::vector<uid_t>& named = listener.refused_users;
  if (std::find(named.begin(), named.end(), owner.uid) != named.end()) {
    VLOG_D(ld, "refused again: uid %u", static_cast<unsigned>(owner.uid));
  } else if (named.size() < kRefusedUsersNamed) {
    named.push_back(owner.uid);
    VLOG_W(ld,
           "refused a connection to the sign-in listener from uid %u: the sign-in link was not "
           "sent to that user",
           static_cast<unsigned>(owner.uid));
  } else {
    VLOG_D(ld, "refused: uid %u", static_cast<unsigned>(owner.uid));
  }
  return false;
}

accepted_browser accept_browser(ListenerSocket& listener) {
  const int listening = listener.listening.get();
  while (listener.running.load()) {
    if (!wait_for_socket_event(listener, listening, "accept")) return {};
    vesk::UniqueFd accepted(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted) {
      if (!from_link_user(listener, accepted.get())) continue;
      const int fd = accepted.get();
      set_socket_nonblocking(fd, "http client socket");
      std::lock_guard<std::mutex> lock(listener.browser_lock);
      listener.browser = std::move(accepted);
      listener.page_sent = false;
      return {fd, 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    if (!listener.running.load()) return {};
    VLOG_E(ld, "accept error (%d)", errno);
    listener.stop();
    return {-1, 1};
  }
  return {};
}

// The browser's request as read to its end, or the result the callback ends with before it.
struct browser_request {
  listener_request kind = listener_request::kIncomplete;
  std::string request;
  std::string answer;
  std::optional<int> early_result;
  bool empty = false;  // the connection ended without a byte: the listener waits on
};

browser_request read_browser_request(ListenerSocket& listener, int browser) {
  browser_request read;
  bool complete = false;
  char chunk[kReadChunk];
  while (read.kind == listener_request::kIncomplete) {
    if (!wait_for_socket_event(listener, browser, "read")) {
      read.early_result = 0;
      return read;
    }
    ssize_t n = ::read(browser, chunk, sizeof(chunk));
    if (!listener.running.load()) {
      read.early_result = 0;
      return read;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET && read.request.empty()) {
        VLOG_W(ld, "peer reset auth callback connection");
        read.empty = true;
        return read;
      }
      VLOG_E(ld, "read error (%d)", errno);
      read.early_result = 1;
      return read;
    }
    if (n == 0) {
      if (read.request.empty()) {
        // A browser may open a connection it never uses; its request comes on another one.
        VLOG_W(ld, "peer closed auth callback connection");
        read.empty = true;
        return read;
      }
      complete = true;
    }
    read.request.append(chunk, static_cast<size_t>(n));
    read.kind = http_listener_read_request(read.request, complete, &read.answer);
  }
  return read;
}

// The answer to the sign-in, or the failure page for a request without one.
int take_browser_request(void* context, const browser_request& read) {
  switch (read.kind) {
    case listener_request::kAnswer:
      VLOG_I(ld, "read: [%ld] bytes", static_cast<long>(read.request.size()));
      handle_auth_server_answer(context, read.answer.c_str());
      return 0;
    case listener_request::kNoAnswer:
      VLOG_W(ld, "Cannot found \"status=\" in read buffer");
      VLOG_I(ld, "Send html: %s", kListenerRequestFailureText);
      http_listener_send_html_response(kListenerRequestFailureText);
      return 1;
    default:
      VLOG_E(ld, "Bad HTTP body response");
      return 1;
  }
}

}  // namespace

int http_listener_callback(void* context) {
  std::shared_ptr<ListenerSocket> listener;
  {
    std::lock_guard<std::mutex> lock(g_listener_lock);
    listener = g_listener;
    g_serving = listener;
  }
  if (!listener) return 0;
  listener->served.store(true);
  // The page goes to this listener's connection until the thread is done with it.
  struct Release {
    ~Release() {
      std::lock_guard<std::mutex> lock(g_listener_lock);
      g_serving.reset();
    }
  } release;
  for (;;) {
    const accepted_browser browser = accept_browser(*listener);
    if (browser.fd < 0) return browser.result;
    const browser_request read = read_browser_request(*listener, browser.fd);
    if (read.empty) {
      std::lock_guard<std::mutex> lock(listener->browser_lock);
      listener->browser.reset();
      continue;
    }
    if (read.early_result) return *read.early_result;
    return take_browser_request(context, read);
  }
}

void http_listener_send_html_response(const char* failure_text) {
  std::shared_ptr<ListenerSocket> listener;
  {
    std::lock_guard<std::mutex> lock(g_listener_lock);
    listener = g_serving;
  }
  std::unique_lock<std::mutex> lock;
  if (listener) lock = std::unique_lock<std::mutex>(listener->browser_lock);
  if (!listener || !listener->browser || listener->page_sent) {
    VLOG_W(ld, "Failed to send HTML response - no web_socket");
    return;
  }
  const std::string page = http_listener_result_page(failure_text);
  ssize_t sent = send(listener->browser.get(), page.data(), page.size(), MSG_NOSIGNAL);
  if (sent <= 0) {
    VLOG_E(ld, "Failed to send HTML response (%d)", errno);
  } else {
    VLOG_I(ld, "sent html: %ld", static_cast<long>(sent));
  }
  // The answer thread may still be reading this descriptor, so it is shut down here and closed
  // when the listener goes.
  shutdown(listener->browser.get(), SHUT_RDWR);
  listener->page_sent = true;
}

void http_listener_close() {
  std::lock_guard<std::mutex> lock(g_listener_lock);
  if (!g_listener) return;
  g_listener->stop();
  g_listener.reset();
}

int requestExternalBrowser(void* context, const char* url, const char* error_text, int result) {
  if (context == nullptr) {
    VLOG_E(ld, "empty context");
    return -ERR_UNKNOWN;
  }
  if (url == nullptr || !vesk_is_valid_auth_url(url)) {
    VLOG_W(ld, "Invalid URL for external browser: [%s]",
           url_for_log(url != nullptr ? url : "").c_str());
    session_send_cmd(IPC__COMMAND__ID__Status, 63,
                     "Invalid URL for external browser. Please contact your adminitrator");
    return 63;
  }
  std::shared_ptr<ListenerSocket> listener = current_listener();
  if (!listener || !listener->running.load()) {
    VLOG_E(ld, "the sign-in listener is not listening, the browser sign-in cannot complete");
    return -ERR_NOT_SUPPORTED;
  }
  std::string suffix;
  if (error_text != nullptr && error_text[0] != '\0') {
    suffix = error_suffix(error_text);
  } else if (result != 0 && session_library().login_error_text != nullptr) {
    char text[kErrorSuffixMax + 1] = {};
    session_library().login_error_text(result, text, sizeof(text), true);
    suffix = text;
  }
  session_state& s = session_run_state();
  std::string full(url);
  if (s.reauthentication.load()) {
    VLOG_I(ld, "Adding suffix to URL");
    full += "&reauth=true";
  }
  full += suffix;
  if (full.size() > kBrowserUrlMax) full.resize(kBrowserUrlMax);
  VLOG_I(ld, "requestExternalBrowser: [%s]", url_for_log(full).c_str());

  // One answer thread per listener: a thread still serving an earlier, stopped listener ends
  // within one poll slice and is joined first.
  if (vesk_thread_is_running(&s.browser_thread) && listener->served.load()) {
    VLOG_D(ld, "the answer thread already serves this sign-in");
  } else {
    vesk_close_thread(&s.browser_thread, 0);
    if (vesk_start_thread(&s.browser_thread, browser_answer_thread, context,
                          "unauth_answer_thread") != 0) {
      return -ERR_NOT_SUPPORTED;
    }
  }
  session_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, full.c_str());
  VLOG_W(ld,
         "Please add your credentials on your external browser to connect (make sure a web "
         "browser is available)");
  CurrentContext current;
  vesk_on_unauth_login_via_browser(context);
  return 0;
}
